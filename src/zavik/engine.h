// The protocol engine: an object that owns a socket table and everything on
// it, driven by events (the application's calls, a datagram, a timer's
// expiry) and never waiting itself.  Internal.
//
// An engine neither sleeps nor starts threads nor touches a socket: it hands
// every PDU it sends, and asks the time, of its host.  It owns every wait:
// a call that waits for an answer (connect, send, and close in session mode)
// starts a timer of its socket, looked at once a period until its answer
// comes or its resends run out, when the engine finishes the call and tells
// its host the result (host::call_finished); two calls on one socket each
// keep their own.  The passive side's SYN-ACK cycle is a timer of its
// connection too.  next_deadline gives the earliest of them all, and
// on_deadline fires those due: ngtcp2's get_expiry and handle_expiry.  A host
// whose threads share the waits (the blocking calls of zavik.h, driver.h)
// fires a call's timer on the caller's thread (on_call_deadline) and the
// cycles on its timer service (fire_due_cycles).  The calls of zavik.h are a
// facade over one process-wide engine (default_engine) and that driver.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "event_log.h"
#include "observer.h"
#include "options.h"
#include "zavik.h"

namespace zavik::engine {
class engine;
namespace window {
struct socket_window;
}
}  // namespace zavik::engine

extern "C" {

// One entry of the socket table.
typedef struct enhanced_socket {
    zavik_sock socket;
    zavik_sock_addr dist_addr;  // the peer: destination of every PDU the socket sends
    signed char NoSeqLoc;       // local sequence number
    signed char NoSeqDist;      // peer's sequence number
    // With the option session=1 only, in place of the two above: 32-bit
    // numbers from a random initial number on each side.
    uint32_t own_isn;        // this side's initial number
    uint32_t peer_isn;       // the peer's, from its SYN or SYN-ACK; 0: no connection
    uint32_t next_to_send;   // number of this side's next data PDU or FIN
    uint32_t next_expected;  // number of the peer's next data PDU or FIN
    // Session mode: which connection the socket is on, one more at each
    // opening, so that a SYN-ACK cycle or a send of an earlier connection
    // stops instead of acting on the new one; and the number the peer last
    // acknowledged, which a send reads once the state has moved on.
    uint32_t connection;
    uint32_t acknowledged;
    // The engine whose table holds the entry: what its handlers act through.
    zavik::engine::engine* owner;
} enhanced_socket;

int valid_socket(int socket);
int bound_socket(int socket);
int same_addr(zavik_sock_addr* addr1, zavik_sock_addr* addr2);

void display_zavik_pdu(zavik_pdu pdu, const char* prefix);
void display_enhanced_socket(enhanced_socket sock, const char* prefix);
void display_zavik_sock_addr(zavik_sock_addr addr, const char* prefix);

}  // extern "C"

namespace zavik::engine {

// The process's table: the facade's sockets.  An engine of one's own may
// hold fewer (or more).
inline constexpr int table_size = 1024;
// Largest payload the peer's reception thread takes whole.
inline constexpr int max_message_size = 1485;
// Seconds between two looks of every wait, unless the option period_ms sets
// another period.
inline constexpr int period_seconds = 1;

// What an engine asks of whoever runs it: KCP's output callback, ngtcp2's
// clock and random callbacks.  The process's engine has the real world's
// (world.h); a test or a simulator gives its own.
class host {
   public:
    virtual ~host() = default;
    // One PDU to the peer, with what the engine says it is (a first copy, a
    // resend, a connection ACK...): the payload bytes handed over, or -1.
    virtual int send_pdu(const zavik_pdu& pdu, const zavik_sock_addr& addr, const event_log::send_note& note) = 0;
    // Microseconds on a clock that never goes back.
    virtual std::uint64_t now_usec() = 0;
    // A random number for a session's initial number.
    virtual std::uint32_t random_u32() = 0;
    // After every change of a socket's state: wakes a driver waiting on it.
    virtual void state_changed() = 0;
    // A SYN-ACK cycle has started on the socket (cycle: its number, never
    // used again); from now on the host calls fire_due_cycles when one is
    // due.  False when it cannot (no timer service).
    virtual bool cycle_started(int descriptor, std::uint64_t cycle) = 0;
    // A call that waited has finished, with its result: its timer's last
    // look, or with prompt returns the step that answered it, has ended it.
    virtual void call_finished(int /*descriptor*/, std::uint64_t /*call*/, int /*result*/) {}
    // The application buffer the engine delivers into (a message for the
    // socket with that descriptor).
    virtual bool buffer_full() = 0;
    virtual bool buffer_put(int descriptor, const zavik_payload& message) = 0;
    // How many more messages the buffer takes: what a window may take ahead
    // of the next message (at least 1 unless full, when the host cannot tell).
    virtual std::size_t buffer_room() { return buffer_full() ? 0 : 1; }
    // Where a simulator may pass control to another thread: before every
    // read and write of a socket's state.
    virtual void at_shared_state() {}
};

struct answer_wait;

// How a wait for an answer goes: which state the peer's answer ends, in which
// state the PDU is resent, and what the trace says at each look.  A window's
// waits read more than the state (window.h): whether their message was
// acknowledged or placed, and they may resend more than one PDU.
struct resend_rule {
    bool (*answered)(enhanced_socket& entry, const answer_wait& wait, protocol_state state);
    protocol_state resend_while;
    step before_look;    // told after each period, before the look
    step still_waiting;  // told after each look that goes on
    // Null: the wait's PDU is resent; else every PDU it stands for (a go-back).
    void (*resend)(enhanced_socket& entry, answer_wait& wait) = nullptr;
    // False for a wait that resends nothing (a send for its place in a
    // window): it never runs out of resends.
    bool gives_up = true;
};

// A rule's answer read from the state alone, as every stop-and-wait wait's.
template <bool (*on_state)(protocol_state)>
bool by_state(enhanced_socket& /*entry*/, const answer_wait& /*wait*/, protocol_state state) {
    return on_state(state);
}

// closed: the application closed the socket while the call waited.
enum class look_outcome : std::uint8_t { answered, out_of_resends, waiting, closed };

// What a waiting call does once its wait is over.
enum class call_kind : std::uint8_t { none, connect, send, session_send, session_close, window_send, window_close };

// A wait for an answer, looked at once a period: a call's, or a SYN-ACK
// cycle.  A timer of its connection.
struct answer_wait {
    bool running = false;
    std::uint64_t number = 0;  // a cycle's, to tell it from one that replaced it
    std::uint64_t due_usec = 0;
    zavik_pdu pdu{};  // resent at each look in rule.resend_while
    const resend_rule* rule = nullptr;
    std::uint32_t connection = 0;  // the connection the wait belongs to
    int resent = 0;
    // A cycle's end when the resends run out; a call's kind and size.
    void (*give_up)(enhanced_socket& entry, const answer_wait& wait) = nullptr;
    call_kind call = call_kind::none;
    int size = 0;
    std::uint64_t message = 0;  // in a window: the message's place in the connection's order
};

// A PDU a call's step has decided to send, held until its driver lets go of
// the engine's lock (engine::hold_sends).
struct held_send {
    zavik_pdu pdu;
    zavik_sock_addr to;
    event_log::send_note note;
};

// How a call that may wait has started: done with its result, or waiting
// for its answer, the engine's call of that number (its result then comes
// with host::call_finished, or from call_result).
struct call_start {
    enum kind : std::uint8_t { done, waiting, not_connected } how;
    int result = 0;
    std::uint64_t call = 0;
};

// A call waiting for its answer, as its engine holds it: its socket's timer.
struct pending_call {
    std::uint64_t number = 0;  // never used again; 0: a free place
    int socket = -1;
    answer_wait wait{};
    bool answered = false;      // with prompt returns: a step answered it; it ends at its next turn
    std::optional<int> result;  // once finished, until its caller takes it
};

class engine {
   public:
    // With the process's options in force (the process-wide engine, made
    // before the options are read), or with settings of its own; telling
    // the process's trace and event log, or another observer.
    explicit engine(host& world, observer& watcher = process_observer());
    engine(host& world, const options::settings& own, observer& watcher = process_observer(),
           int table_entries = table_size);
    engine(const engine&) = delete;
    engine& operator=(const engine&) = delete;
    ~engine();

    // Back to a new engine's state, as after a restart: no socket, no timer.
    void forget_everything();

    host& world() const { return *world_; }
    observer& told() const { return *watcher_; }
    const options::settings& settings() const { return own_ ? *own_ : options::current(); }
    std::uint64_t period_usec() const;

    // ---- The application's calls (socket_table.cpp, connect.cpp, transfer.cpp)
    int open_socket();  // zavik_socket before the endpoint starts: a descriptor or -1
    int bind(int socket, zavik_sock_addr addr);
    int accept(int socket);
    call_start connect(int socket, zavik_sock_addr addr);
    call_start send(int socket, char* mesg, int mesg_size);
    call_start close(int socket);
    // zavik_recv's two halves around the application buffer's wait: whether
    // the call may take a message; then what it took (its size, or -1).
    bool recv_starts(int socket, char* mesg, int max_mesg_size);
    int recv_ends(int socket, int delivered_size);

    // ---- Every wait: the calls' timers and the SYN-ACK cycles (outgoing.cpp)
    // The earliest look due of all, and every look due at now.
    std::optional<std::uint64_t> next_deadline() const;
    void on_deadline(std::uint64_t now_usec);
    // One waiting call's: its next look, if it still waits; the look if due.
    std::optional<std::uint64_t> call_deadline(std::uint64_t call) const;
    void on_call_deadline(std::uint64_t call, std::uint64_t now_usec);
    // A finished call's result, taken once: nothing while it still waits.
    std::optional<int> call_result(std::uint64_t call);
    bool call_finished(std::uint64_t call) const;
    // With prompt returns a step that changes a socket's state answers the
    // calls waiting on it, which end at their own next turn: a call's own
    // (finish_answered, the waiting thread's), or every one's
    // (finish_answered_calls, a host in one thread; on_deadline too).
    bool call_answered(std::uint64_t call) const;  // answered or finished
    void finish_answered(std::uint64_t call);
    void finish_answered_calls();
    // A new call's wait, its first look a period from now.
    call_start start_call(int socket, const answer_wait& wait);

    // ---- A datagram from the network (process.cpp)
    void receive(const zavik_pdu& pdu, const zavik_sock_addr& from);

    // ---- The SYN-ACK cycles' timers (outgoing.cpp)
    std::optional<std::uint64_t> next_cycle_due() const;
    void fire_due_cycles(std::uint64_t now_usec);
    std::uint64_t cycle_due(int descriptor) const { return cycles[descriptor].due_usec; }
    // Whether the socket's cycle of that number still runs.
    bool cycle_running(int descriptor, std::uint64_t cycle) const;

    // While on, the PDUs the engine sends are held (a call's step, whose sends
    // are its last act), to be sent by its driver once the lock is let go of:
    // the reception thread then never waits for the lock while a call's
    // datagrams leave.  The held sends, in order, and the hold ended.
    void hold_sends() { holding_sends_ = true; }
    std::vector<held_send> release_sends();
    bool holding_sends() const { return holding_sends_; }
    void hold(const held_send& send) { held_.push_back(send); }
    // Sends what release_sends gave, as the step would have.
    void send_now(const held_send& send);

    bool handed_out(int socket) const { return socket >= 0 && socket < count.load(std::memory_order_acquire); }
    int descriptor_of(const enhanced_socket& entry) const { return static_cast<int>(&entry - sockets.data()); }
    int table_entries() const { return static_cast<int>(sockets.size()); }

    // Sized once, when the engine is made: the entries never move.
    std::vector<enhanced_socket> sockets;
    std::atomic<int> count{0};  // entries handed out so far
    std::vector<answer_wait> cycles;
    std::uint64_t cycles_started = 0;
    // A socket's windows (window.h), made at its first windowed connection.
    window::socket_window& window_of(int descriptor);
    bool has_window(int descriptor) const {
        return descriptor < static_cast<int>(windows_.size()) && windows_[descriptor] != nullptr;
    }

   private:
    host* world_;
    observer* watcher_;
    std::optional<options::settings> own_;
    bool holding_sends_ = false;
    std::vector<held_send> held_;

    friend void state_announced(enhanced_socket& entry);
    std::size_t index_of(std::uint64_t call) const;
    const pending_call* find_call(std::uint64_t call) const;
    void look_at_pending(std::size_t index, std::uint64_t now_usec);
    void finish_pending(std::size_t index, look_outcome outcome);
    int finish_call(int socket, answer_wait& wait, look_outcome outcome);
    // zavik_close while the socket's send waits for its ACK: that send ends
    // with -1; whether the socket had a send waiting.
    bool end_waiting_sends(int socket);
    int reuse_closed_entry();
    std::vector<pending_call> calls_;
    std::uint64_t calls_started_ = 0;
    std::vector<std::unique_ptr<window::socket_window>> windows_;
    bool calls_answered_ = false;
};

// The period under these settings, in microseconds: period_ms, or the
// engine's own whole seconds.
std::uint64_t period_usec_of(const options::settings& settings);

// The process's engine, behind the calls of zavik.h, on the real world's
// host (or the one a test or the laboratory links in its place).
engine& default_engine();

// The process-wide engine's table, for the facade's C helpers and the tests
// that read or set an entry by hand.
inline enhanced_socket* const tab_sockets = default_engine().sockets.data();
inline std::atomic<int>& socket_desc = default_engine().count;

inline engine& owner_of(const enhanced_socket& entry) { return *entry.owner; }
// The observer of the socket's engine: what the handlers tell.
inline observer& told(const enhanced_socket& entry) { return entry.owner->told(); }
inline const options::settings& settings_of(const enhanced_socket& entry) { return entry.owner->settings(); }
// The descriptor of a table entry, for the event log: its place in the
// table, which never changes, where socket.fd is cleared by a close that may
// run while the other thread logs.
inline int descriptor_of(const enhanced_socket& entry) { return entry.owner->descriptor_of(entry); }

// After every change of a socket's state: wakes the driver's prompt waits
// and ends a SYN-ACK cycle that the change answered (outgoing.cpp).
void state_announced(enhanced_socket& entry);

// The state is shared with the other thread without a lock: a write
// publishes the addresses and numbers written before it, a read sees them.
inline protocol_state load_state(enhanced_socket& entry) {
    if (entry.owner != nullptr) entry.owner->world().at_shared_state();
    return std::atomic_ref<protocol_state>(entry.socket.state).load(std::memory_order_acquire);
}
inline void store_state(enhanced_socket& entry, protocol_state state) {
    entry.owner->world().at_shared_state();
    std::atomic_ref<protocol_state> shared(entry.socket.state);
    observer& watcher = told(entry);
    if (!watcher.records()) {
        shared.store(state, std::memory_order_release);
    } else {
        // Exchanged, so that the state left is the one this store replaced.
        const protocol_state left = shared.exchange(state, std::memory_order_acq_rel);
        if (left != state) watcher.state_changed(descriptor_of(entry), left, state);
    }
    state_announced(entry);
}
// Moves from one state to another only if the other thread has not moved it
// meanwhile; whether it moved.
inline bool move_state(enhanced_socket& entry, protocol_state from, protocol_state to) {
    entry.owner->world().at_shared_state();
    const protocol_state expected = from;
    const bool moved = std::atomic_ref<protocol_state>(entry.socket.state)
                           .compare_exchange_strong(from, to, std::memory_order_acq_rel, std::memory_order_acquire);
    if (moved) state_announced(entry);
    if (moved && told(entry).records()) told(entry).state_changed(descriptor_of(entry), expected, to);
    return moved;
}

// Numbers that one thread writes while another may read them (session
// mode); ordered by the state written after them, as the others.
inline std::uint32_t load_number(std::uint32_t& field) {
    return std::atomic_ref<std::uint32_t>(field).load(std::memory_order_relaxed);
}
inline void store_number(std::uint32_t& field, std::uint32_t value) {
    std::atomic_ref<std::uint32_t>(field).store(value, std::memory_order_relaxed);
}

// The bound port is read by the reception thread's scan while the
// application may be binding another entry.
inline std::uint16_t load_port(enhanced_socket& entry) {
    return std::atomic_ref<std::uint16_t>(entry.socket.addr.port).load(std::memory_order_relaxed);
}
inline void store_port(enhanced_socket& entry, std::uint16_t port) {
    std::atomic_ref<std::uint16_t>(entry.socket.addr.port).store(port, std::memory_order_relaxed);
}

// Whether the descriptor names an entry of the process's engine handed out
// so far (open or closed).
inline bool handed_out(int socket) { return default_engine().handed_out(socket); }

// Counters travel sign-extended in the 32-bit header fields.
inline std::uint32_t widen(signed char counter) {
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(counter));
}
inline signed char narrow(std::uint32_t field) {
    return static_cast<signed char>(static_cast<std::uint8_t>(field & 0xFF));
}

// Sequence and acknowledgment fields of a PDU that carries no number.
inline constexpr std::uint32_t no_number = 0xFFFFFFFFu;

// The header fields that differ between the PDUs the engine sends; the
// ports come from the socket.
struct pdu_fields {
    std::uint32_t seq_num = no_number;
    std::uint32_t ack_num = no_number;
    std::uint8_t syn = 0;
    std::uint8_t ack = 0;
    std::uint8_t fin = 0;
};

// A delivered message into the application buffer, and a message the full
// buffer refused, each with its line in the event log.
void queue_message(enhanced_socket& entry, const zavik_payload& payload);
void log_refused_message(enhanced_socket& entry, std::int32_t size);

// Every send of the engine: the PDU to the socket's peer, with what the log
// should call it (a first copy, a resend, a connection ACK...).
int send_noted(enhanced_socket& entry, const zavik_pdu& pdu, event_log::send_note note);

// Every PDU the engine sends: from the socket's bound port to its peer's.
zavik_pdu build_pdu(enhanced_socket& entry, const pdu_fields& fields, zavik_payload payload = {});

// A call now waiting for the peer's answer to pdu under rule, on the
// connection it belongs to (only session mode opens another); its first look
// a period from now.
call_start call_waiting(enhanced_socket& entry, const zavik_pdu& pdu, const resend_rule& rule, call_kind call,
                        int size = 0);

// The ends of connect and of a default-mode send, once their wait is over
// (connect.cpp, transfer.cpp).
int finish_connect(enhanced_socket& entry, look_outcome outcome);
int finish_send(enhanced_socket& entry, const answer_wait& wait, look_outcome outcome);
int send_ended_by_close(enhanced_socket& entry);

// The passive side's SYN-ACK cycle: the same looks and resends as a call's
// wait, a period apart, as a timer of the connection that the host's one
// timer service fires, never a thread of its own.  A new cycle on the socket
// replaces the one before (which a new connection would have stopped at its
// next look).  give_up runs when the resends run out.  False when the host
// could not start its timer service: no cycle then.
using cycle_give_up = void (*)(enhanced_socket& entry, const answer_wait& wait);
bool start_syn_ack_cycle(enhanced_socket& entry, const zavik_pdu& syn_ack, const resend_rule& rule,
                         std::uint32_t connection, cycle_give_up give_up);

}  // namespace zavik::engine
