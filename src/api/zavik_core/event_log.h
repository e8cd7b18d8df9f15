// The event log: one JSON object a line for every datagram and decision of
// the process, opt-in (ZAVIK_EVENTS=FILE or zavik_set_event_log), in the
// manner of QUIC's qlog.  docs/events.md is its schema.
//
// The core writes it, being the lower layer; the engine calls it for what
// only the engine knows (states, calls, deliveries, what a send is).  Each
// line is stamped and written in one step, under one lock, so that the file
// holds its lines in the order of their times, whichever thread wrote them.
// The clock is the one the first socket gives: the engine's world::now_usec,
// which the real world reads from the core's monotonic clock and a simulated
// one from its own.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>

#include "zavik.h"

namespace zavik::event_log {

// Set once the log is open and its origin known; read before any formatting.
extern std::atomic<bool> on;
inline bool enabled() { return on.load(std::memory_order_acquire); }

// Starts the process's log, once, at the first zavik_socket (or when the core
// is started without one): the role, the clock of every line (microseconds
// that never go back) and its origin now, and ZAVIK_EVENTS unless
// zavik_set_event_log chose a file.  Later calls do nothing.
using clock_function = std::uint64_t (*)();
void begin(start_mode role, clock_function clock);

// For a simulator that runs a client and a server in one thread of one
// process, the log begun: the role the lines name from now on, the first
// line of a role that had not spoken yet its log_started.
void speak_as(start_mode role);

// For the benchmark that measures the log's cost, never for programs: opens
// path as the log at any moment, started or not (false when it cannot), and
// turns an open log on and off, so that runs with and without it alternate.
bool open_anytime(const char* path);
void switch_for_benchmark(bool log_on);

// One step whose line tells its outcome but must carry the time it began:
// a send (the peer may log its arrival before sendto returns), a message put
// in the application buffer (the reader may take it at once).  For the life
// of the step the log is held and every line of this thread carries the
// step's time; the lines of other threads wait, so that what the step causes
// is logged after it.  Nothing at all when the log is off.
class step {
   public:
    step();
    ~step();
    step(const step&) = delete;
    step& operator=(const step&) = delete;

   private:
    bool held_ = false;
};

// What the engine says of the datagram it is about to send; the header alone
// cannot tell a connection ACK from a data ACK, nor a copy from a resend.
enum class pdu_kind : std::uint8_t { from_header, conn_ack };
enum class copy : std::uint8_t { none, first, second, resend };
struct send_note {
    pdu_kind kind = pdu_kind::from_header;
    copy which = copy::none;
};

// The datagram core.
void datagram_sent(const zavik_header& header, std::int32_t payload_size, send_note note, int result);
void datagram_dropped(const zavik_header& header, std::int32_t payload_size, send_note note);
void datagram_received(const zavik_header& header, std::int32_t payload_size);
// reason: "short" or "foreign"; size: the bytes received.
void datagram_refused(const char* reason, const sockaddr_in& from, long size);

// The engine.
void message_queued(int fd, std::int32_t size, bool refused);
void message_taken(int fd, int size);
void state_changed(int fd, protocol_state from, protocol_state to);
// fd: the descriptor the call names; zavik_socket names none (no_descriptor).
inline constexpr int no_descriptor = -2147483647 - 1;
void call_entered(const char* name, int fd);
void call_returned(const char* name, int fd, int result);

// The names the log gives, also the trace's for states.
const char* state_name(const protocol_state& state);

}  // namespace zavik::event_log
