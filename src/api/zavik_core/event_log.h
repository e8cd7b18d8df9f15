// The event log: one JSON object a line for every datagram and decision of
// the process, opt-in (ZAVIK_EVENTS=FILE or zavik_set_event_log), in the
// manner of QUIC's qlog.  docs/events.md is its schema.
//
// The core writes it, being the lower layer; the engine calls it for what
// only the engine knows (states, calls, deliveries, what a send is).  Every
// writer takes the time on the monotonic clock: the core reads
// platform::monotonic_usec(), the engine world::now_usec(), which the real
// world reads from the same clock and a simulated one from its own.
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
// is started without one): the role, the time origin, and ZAVIK_EVENTS unless
// zavik_set_event_log chose a file.  Later calls do nothing.
void begin(start_mode role, std::uint64_t now_usec);

// For the benchmark that measures the log's cost, never for programs: opens
// path as the log at any moment, started or not (false when it cannot), and
// turns an open log on and off, so that runs with and without it alternate.
bool open_anytime(const char* path);
void switch_for_benchmark(bool log_on);

// Between these two calls the calling thread's lines are kept, then written
// in one piece: the reception thread's lines of one datagram (received, the
// reply sent, the message queued) cost one write instead of three, and the
// file still only ever holds whole lines.  Nothing is kept while the thread
// waits for the next datagram.
void hold_lines();
void write_held_lines();

// What the engine says of the datagram it is about to send; the header alone
// cannot tell a connection ACK from a data ACK, nor a copy from a resend.
enum class pdu_kind : std::uint8_t { from_header, conn_ack };
enum class copy : std::uint8_t { none, first, second, resend };
struct send_note {
    pdu_kind kind = pdu_kind::from_header;
    copy which = copy::none;
};

// Kept for the next send of the calling thread, which takes it (a send
// without a note is described by its header alone).
void note_next_send(send_note note);
send_note take_send_note();

// The datagram core.
void datagram_sent(std::uint64_t now_usec, const zavik_header& header, std::int32_t payload_size, send_note note,
                   int result);
void datagram_dropped(std::uint64_t now_usec, const zavik_header& header, std::int32_t payload_size, send_note note);
void datagram_received(std::uint64_t now_usec, const zavik_header& header, std::int32_t payload_size);
// reason: "short" or "foreign"; size: the bytes received.
void datagram_refused(std::uint64_t now_usec, const char* reason, const sockaddr_in& from, long size);

// The engine.
void message_queued(std::uint64_t now_usec, int fd, std::int32_t size, bool refused);
void message_taken(std::uint64_t now_usec, int fd, int size);
void state_changed(std::uint64_t now_usec, int fd, protocol_state from, protocol_state to);
// fd: the descriptor the call names; zavik_socket names none (no_descriptor).
inline constexpr int no_descriptor = -2147483647 - 1;
void call_entered(std::uint64_t now_usec, const char* name, int fd);
void call_returned(std::uint64_t now_usec, const char* name, int fd, int result);

// The names the log gives, also the trace's for states.
const char* state_name(const protocol_state& state);

}  // namespace zavik::event_log
