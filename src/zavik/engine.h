// The protocol engine's socket table and its shared helpers.  Internal.
#pragma once

#include <atomic>
#include <cstdint>

#include "event_log.h"
#include "world.h"
#include "zavik.h"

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
} enhanced_socket;

// Seconds that every waiting loop sleeps between two looks at a state.
extern int timeout;

int valid_socket(int socket);
int bound_socket(int socket);
int same_addr(zavik_sock_addr* addr1, zavik_sock_addr* addr2);

void display_zavik_pdu(zavik_pdu pdu, const char* prefix);
void display_enhanced_socket(enhanced_socket sock, const char* prefix);
void display_zavik_sock_addr(zavik_sock_addr addr, const char* prefix);

}  // extern "C"

namespace zavik::engine {

inline constexpr int table_size = 1024;
// Largest payload the peer's reception thread takes whole.
inline constexpr int max_message_size = 1485;

extern enhanced_socket tab_sockets[table_size];
extern std::atomic<int> socket_desc;

// The descriptor of a table entry, for the event log: its place in the
// table, which never changes, where socket.fd is cleared by a close that may
// run while the other thread logs.
inline int descriptor_of(const enhanced_socket& entry) { return static_cast<int>(&entry - tab_sockets); }

// The state is shared with the other thread without a lock: a write
// publishes the addresses and numbers written before it, a read sees them.
inline protocol_state load_state(enhanced_socket& entry) {
    zavik::world::at_shared_state();
    return std::atomic_ref<protocol_state>(entry.socket.state).load(std::memory_order_acquire);
}
inline void store_state(enhanced_socket& entry, protocol_state state) {
    zavik::world::at_shared_state();
    std::atomic_ref<protocol_state> shared(entry.socket.state);
    if (!event_log::enabled()) {
        shared.store(state, std::memory_order_release);
    } else {
        // Exchanged, so that the state left is the one this store replaced.
        const protocol_state left = shared.exchange(state, std::memory_order_acq_rel);
        if (left != state) event_log::state_changed(descriptor_of(entry), left, state);
    }
    zavik::world::state_changed();
}
// Moves from one state to another only if the other thread has not moved it
// meanwhile; whether it moved.
inline bool move_state(enhanced_socket& entry, protocol_state from, protocol_state to) {
    zavik::world::at_shared_state();
    const protocol_state expected = from;
    const bool moved = std::atomic_ref<protocol_state>(entry.socket.state)
                           .compare_exchange_strong(from, to, std::memory_order_acq_rel, std::memory_order_acquire);
    if (moved) zavik::world::state_changed();
    if (moved && event_log::enabled()) event_log::state_changed(descriptor_of(entry), expected, to);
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

// Whether the descriptor names an entry handed out so far (open or closed).
inline bool handed_out(int socket) { return socket >= 0 && socket < socket_desc.load(std::memory_order_acquire); }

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

// A socket call between its two lines of the event log.
template <class Body>
int logged_call(const char* name, int socket, Body body) {
    if (!event_log::enabled()) return body();
    event_log::call_entered(name, socket);
    const int result = body();
    event_log::call_returned(name, socket, result);
    return result;
}

// A delivered message into the application buffer, and a message the full
// buffer refused, each with its line in the event log.
void queue_message(enhanced_socket& entry, const zavik_payload& payload);
void log_refused_message(enhanced_socket& entry, std::int32_t size);

// Every send of the engine: the PDU to the peer, with what the log should
// call it (a first copy, a resend, a connection ACK...).
int send_noted(const zavik_pdu& pdu, const zavik_sock_addr& to, event_log::send_note note);

// Every PDU the engine sends: from the socket's bound port to its peer's.
zavik_pdu build_pdu(enhanced_socket& entry, const pdu_fields& fields, zavik_payload payload = {});

// How a wait for an answer goes: which state the peer's answer ends, in which
// state the PDU is resent, and what the trace says at each look.
struct resend_rule {
    bool (*answered)(protocol_state state);
    protocol_state resend_while;
    void (*before_look)();    // printed after each period, before the look (or null)
    void (*still_waiting)();  // printed after each look that goes on (or null)
};

// Waits one period, looks at the socket's state and resends the PDU, until
// the rule's answer has come or the socket is no longer on the connection
// the wait belongs to (only session mode opens another).  The one
// retransmission loop of the engine.  False when the resend limit (option
// retries) ran out first.
bool resend_until_answered(enhanced_socket& entry, const zavik_pdu& pdu, const resend_rule& rule,
                           std::uint32_t connection);
inline bool resend_until_answered(enhanced_socket& entry, const zavik_pdu& pdu, const resend_rule& rule) {
    return resend_until_answered(entry, pdu, rule, load_number(entry.connection));
}

}  // namespace zavik::engine
