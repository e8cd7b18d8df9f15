// The event log: one JSON object a line for every datagram and decision of
// the process, opt-in (ZAVIK_EVENTS=FILE or zavik_set_event_log), in the
// manner of QUIC's qlog.  docs/events.md is its schema.
//
// The core writes the process's, being the lower layer; the engine tells it
// what only the engine knows (states, calls, deliveries, what a send is).
// Each line is stamped and written in one step, under its output's lock, so
// that the file holds its lines in the order of their times, whichever thread
// wrote them; the reception thread's lines of one datagram leave together,
// in one write (datagram_lines).  The process's clock is the one the first socket gives: the
// engine's world::now_usec, which the real world reads from the core's
// monotonic clock.  A log of one's own (class log) has its own output,
// role and clock: a simulator gives each side one, on its virtual time.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "zavik.h"

namespace zavik::event_log {

// What the engine says of the datagram it is about to send; the header alone
// cannot tell a connection ACK from a data ACK, nor a copy from a resend.
enum class pdu_kind : std::uint8_t { from_header, conn_ack };
enum class copy : std::uint8_t { none, first, second, resend };
// With several messages in flight (session mode's window): a data PDU's
// place in the window and the messages then in flight; an ACK's kind.
enum class ack_kind : std::uint8_t { none, cumulative, selective };
struct send_note {
    pdu_kind kind = pdu_kind::from_header;
    copy which = copy::none;
    std::int32_t window_place = -1;  // from 0, the oldest unacknowledged; -1: no window
    std::int32_t in_flight = 0;
    ack_kind acknowledges = ack_kind::none;
};

// fd: the descriptor the call names; zavik_socket names none (no_descriptor).
inline constexpr int no_descriptor = -2147483647 - 1;

// Microseconds that never go back.
using clock_function = std::function<std::uint64_t()>;

// Where lines go: a file (each line appended in one write) or a function of
// the caller's (each line handed over whole, newline included).  Every log
// on one output shares its lock, held from a line's stamp to its write (and
// for the whole of a step), so that lines of two threads or of two logs
// never mix and the output runs forward in time.
//
// A thread may gather its lines (gathering): they are kept, each stamped as
// ever, and leave together in one write when it stops, a datagram's lines in
// one piece.  A line of another thread meanwhile comes after them in time:
// it takes them with it, in the same write, so that the output holds the
// same lines in the same order as without gathering.
class output {
   public:
    using line_function = void (*)(void* user, const char* line, std::size_t size);
    explicit output(int fd = -1) : fd_(fd), kind_(fd >= 0 ? platform_kind_of(fd) : 0) {}
    output(line_function to, void* user) : to_(to), user_(user) {}
    output(const output&) = delete;
    output& operator=(const output&) = delete;

    bool open() const { return fd_ >= 0 || to_ != nullptr; }
    int fd() const { return fd_; }
    void use_fd(int fd) {
        fd_ = fd;
        kind_ = fd >= 0 ? platform_kind_of(fd) : 0;
    }
    // A whole line, the lock held.
    void write(const char* text, std::size_t size);

    // For its life, the lines this thread writes to the output are kept,
    // then written at once.
    class gathering {
       public:
        explicit gathering(output& into);
        ~gathering();
        gathering(const gathering&) = delete;
        gathering& operator=(const gathering&) = delete;

       private:
        output& into_;
        output* before_;
    };

    std::recursive_mutex lock;
    // The step the lock's holder is in, if any, and the time it began.
    int steps_held = 0;
    std::uint64_t step_usec = 0;

   private:
    // The platform's file_kind, which this header does not see.
    static std::uint8_t platform_kind_of(int fd);
    void hand_over(const char* text, std::size_t size);
    void write_kept();
    // At most PIPE_BUF, so that one write to a pipe lands whole; a step's
    // lines that came to more would leave in several writes.
    static constexpr std::size_t kept_capacity = 4096;
    char kept_[kept_capacity] = {};
    std::size_t kept_size_ = 0;
    int fd_ = -1;
    std::uint8_t kind_ = 0;  // a regular file, a pipe or FIFO (whose reader may go), another
    line_function to_ = nullptr;
    void* user_ = nullptr;
};

// One side's log: its lines name its role, carry its clock's time since its
// origin, and go to its output.  The process has one (the functions below);
// an engine of one's own, or each side of a simulation, may have its own.
class log {
   public:
    // Times count from origin_usec on the clock (logs of one story share it).
    log(output& to, start_mode role, clock_function clock, std::uint64_t origin_usec);
    ~log();
    log(const log&) = delete;
    log& operator=(const log&) = delete;

    // The first line: the role's log_started, with its clock's reading then.
    void start(std::uint64_t at_usec);
    void start() { start(clock_()); }
    std::uint64_t now() const { return clock_(); }
    std::uint64_t origin() const { return origin_usec_; }

    // The datagram core's (or a simulator's) lines.  Each datagram sent or
    // dropped gets the next number of the log, from 1, which these return;
    // a simulator that knows a received datagram's number at its sender
    // gives it (0: unknown).
    std::uint64_t datagram_sent(const zavik_header& header, std::int32_t payload_size, send_note note, int result);
    std::uint64_t datagram_dropped(const zavik_header& header, std::int32_t payload_size, send_note note);
    void datagram_received(const zavik_header& header, std::int32_t payload_size, std::uint64_t number = 0);
    // A simulator's network: what became of the log's datagram of that
    // number, lost, cut by a partition, or arriving once or twice (a copy)
    // at those times of this log's clock, late when it was held back.
    struct fate {
        const char* what;  // "lost", "cut", "arrives"
        int arrivals = 0;
        std::uint64_t arrival_usec[2] = {};
        bool late = false;
    };
    void datagram_fate(std::uint64_t number, const fate& f);
    // A simulator's verdict broken at this step: reason in its words, which
    // may quote a payload (escaped here, and cut to fit the line).
    void verdict_broken(const char* reason);
    // reason: "short" or "foreign"; size: the bytes received.
    void datagram_refused(const char* reason, const sockaddr_in& from, long size);
    // The engine's.
    void message_queued(int fd, std::int32_t size, bool refused);
    void message_taken(int fd, int size);
    void state_changed(int fd, protocol_state from, protocol_state to);
    void call_entered(const char* name, int fd);
    void call_returned(const char* name, int fd, int result);

    // One step whose line tells its outcome but must carry the time it
    // began: a send (the peer may log its arrival before sendto returns), a
    // message put in the application buffer (the reader may take it at
    // once).  For the life of the step the output is held and every line
    // written there by this thread carries the step's time; the lines of
    // other threads wait, so that what the step causes is logged after it.
    class step {
       public:
        explicit step(log& held);
        ~step();
        step(const step&) = delete;
        step& operator=(const step&) = delete;

       private:
        output& out_;
    };

    // The process's log only: set once, when it begins.
    void begin(start_mode role, clock_function clock);

   private:
    friend class line;
    struct refusal_record;
    std::uint64_t stamp() const;
    refusal_record& refusal_record_of(const sockaddr_in& from, const char* reason, std::uint64_t now);

    output* out_;
    std::uint64_t datagrams_out_ = 0;  // sent or dropped, under the output's lock
    const char* role_name_;
    clock_function clock_;
    std::uint64_t origin_usec_;
    std::unique_ptr<refusal_record[]> refusals_;
    std::unique_ptr<refusal_record> other_senders_;
};

// ---- The process's log

// Set once the log is open and its origin known; read before any formatting.
extern std::atomic<bool> on;
inline bool enabled() { return on.load(std::memory_order_acquire); }

// Starts the process's log, once, at the first zavik_socket (or when the core
// is started without one): the role, the clock of every line (microseconds
// that never go back) and its origin now, and ZAVIK_EVENTS unless
// zavik_set_event_log chose a file.  Later calls do nothing.
void begin(start_mode role, std::uint64_t (*clock)());

// For the benchmark that measures the log's cost, never for programs: opens
// path as the log at any moment, started or not (false when it cannot), and
// turns an open log on and off, so that runs with and without it alternate.
bool open_anytime(const char* path);
void switch_for_benchmark(bool log_on);

// A step of the process's log (log::step).  Nothing at all when the log is off.
class step {
   public:
    step();
    ~step();
    step(const step&) = delete;
    step& operator=(const step&) = delete;

   private:
    bool held_ = false;
};

// The lines of one datagram that the reception thread takes: kept from its
// receive to the end of the engine's step on it, then written in one write
// (output::gathering on the process's log).  Nothing at all when the log is
// off.
class datagram_lines {
   public:
    datagram_lines();
    ~datagram_lines();
    datagram_lines(const datagram_lines&) = delete;
    datagram_lines& operator=(const datagram_lines&) = delete;

   private:
    std::optional<output::gathering> gathered_;
};

// The process's log itself, which the datagram core and the engine write
// (only once enabled()).
log& process();

// The names the log gives, also the trace's for states.
const char* state_name(const protocol_state& state);

}  // namespace zavik::event_log
