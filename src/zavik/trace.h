// The narrated trace: every fixed line the engine prints, by name, and the
// printers of PDU, socket and address blocks.  Internal.
#pragma once

#include <cstdint>
#include <cstdio>

#include "engine.h"

namespace zavik::trace {

// Precision and text for "%.*s" of a text with its size: at most size
// bytes, stopping at a NUL; nothing for a negative size or an absent text.
inline int bounded(std::int32_t size, const char* text) { return (size < 0 || text == nullptr) ? 0 : size; }
inline const char* text_or_empty(const char* text) { return text == nullptr ? "" : text; }

// A copy of an entry for the trace, its state read atomically.
enhanced_socket snapshot(enhanced_socket& entry);

// The blocks: a PDU, a socket, an address, each under its heading.
void print_pdu(std::FILE* out, const zavik_pdu& pdu, const char* prefix);
void print_socket(std::FILE* out, const enhanced_socket& sock, const char* prefix);
void print_address(std::FILE* out, const zavik_sock_addr& addr, const char* prefix);

// Every line below goes to out, or nowhere when it is null.
// "[ZAVIK] Appel de la fonction: <call>", first line of every socket call.
void call(std::FILE* out, const char* name);
// The close's own variant of that line.
void close_call(std::FILE* out);

// Socket calls.
void socket_state(std::FILE* out, enhanced_socket& entry);  // the block headed "état du socket"
void bound_socket(std::FILE* out, enhanced_socket& entry);  // the block with an empty heading
void connect_started(std::FILE* out, enhanced_socket& entry, const zavik_pdu& syn, const zavik_sock_addr& addr);
void connect_look(std::FILE* out);  // "timeout", at each look of a connecting socket
void not_connected(std::FILE* out);
void gave_up(std::FILE* out, const char* awaited, int resends);
// Session mode.
void session_syn_received(std::FILE* out, const zavik_sock_addr& peer, std::uint32_t isn);
void peer_without_session(std::FILE* out);
void challenge_sent(std::FILE* out);
void data_out_of_window(std::FILE* out);
void fin_sent(std::FILE* out);
void fin_received(std::FILE* out);
void fin_ack_sent(std::FILE* out);
void fin_ack_received(std::FILE* out);
void reset_sent(std::FILE* out);
void reset_received(std::FILE* out);
void send_failed_connection_lost(std::FILE* out);
void send_without_connection(std::FILE* out);
void gave_up_handshake(std::FILE* out, int resends);
void send_while_sending(std::FILE* out);
void send_ended_by_close(std::FILE* out);
void recv_takes(std::FILE* out);
void recv_took(std::FILE* out);
// Several messages in flight.
void window_full(std::FILE* out);
void window_resent(std::FILE* out);
void data_held(std::FILE* out);
void message_lost(std::FILE* out, bool on_standard_error, std::uint64_t order, std::uint32_t number);

// Incoming PDUs.
void pdu_received(std::FILE* out, const zavik_pdu& pdu);
void socket_not_found(std::FILE* out);
void syn_received(std::FILE* out, const zavik_sock_addr& peer);
void syn_ack_sent(std::FILE* out);
void syn_ack_cycle_not_started(std::FILE* out);  // on standard error: the thread could not start
void syn_ack_received(std::FILE* out);
void connection_ack_sent(std::FILE* out);
void syn_ack_received_again(std::FILE* out);
void connection_ack_received(std::FILE* out);
void data_received(std::FILE* out);
void copy_acknowledged_again(std::FILE* out);
void data_delivered(std::FILE* out);
void data_refused_buffer_full(std::FILE* out);

}  // namespace zavik::trace
