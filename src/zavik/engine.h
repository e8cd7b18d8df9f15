// The protocol engine's socket table and its shared helpers.  Internal.
#pragma once

#include <atomic>
#include <cstdint>

#include "zavik.h"

extern "C" {

// One entry of the socket table.
typedef struct enhanced_socket {
    zavik_sock socket;
    zavik_sock_addr dist_addr;  // the peer: destination of every PDU the socket sends
    signed char NoSeqLoc;       // local sequence number
    signed char NoSeqDist;      // peer's sequence number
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

// The state is shared with the other thread without a lock: a write
// publishes the addresses and numbers written before it, a read sees them.
inline protocol_state load_state(enhanced_socket& entry) {
    return std::atomic_ref<protocol_state>(entry.socket.state).load(std::memory_order_acquire);
}
inline void store_state(enhanced_socket& entry, protocol_state state) {
    std::atomic_ref<protocol_state>(entry.socket.state).store(state, std::memory_order_release);
}

// The bound port is read by the reception thread's scan while the
// application may be binding another entry.
inline std::uint16_t load_port(enhanced_socket& entry) {
    return std::atomic_ref<std::uint16_t>(entry.socket.addr.port).load(std::memory_order_relaxed);
}
inline void store_port(enhanced_socket& entry, std::uint16_t port) {
    std::atomic_ref<std::uint16_t>(entry.socket.addr.port).store(port, std::memory_order_relaxed);
}

// A copy of an entry for the trace, its state read atomically.
enhanced_socket snapshot(enhanced_socket& entry);

// Whether the descriptor names an entry handed out so far (open or closed).
inline bool handed_out(int socket) { return socket >= 0 && socket < socket_desc.load(std::memory_order_acquire); }

// Counters travel sign-extended in the 32-bit header fields.
inline std::uint32_t widen(signed char counter) {
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(counter));
}
inline signed char narrow(std::uint32_t field) {
    return static_cast<signed char>(static_cast<std::uint8_t>(field & 0xFF));
}

// Runs the SYN-ACK retransmission cycle of a half-open passive socket beside
// the reception thread.  A detached thread per SYN unless replaced: the fuzz
// target drives the processing of PDUs with no thread of its own.
using syn_ack_cycle_runner = void (*)(enhanced_socket* entry, zavik_pdu syn_ack);
extern syn_ack_cycle_runner run_syn_ack_cycle;

// Precision and text for "%.*s" of a text with its size: at most size
// bytes, stopping at a NUL; nothing for a negative size or an absent text.
inline int bounded(std::int32_t size, const char* text) { return (size < 0 || text == nullptr) ? 0 : size; }
inline const char* text_or_empty(const char* text) { return text == nullptr ? "" : text; }

// Whole-second pause of the polling loops.
void sleep_one_period();

}  // namespace zavik::engine
