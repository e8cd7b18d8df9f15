// The narrated trace: every fixed line the engine prints, by name, and the
// printers of PDU, socket and address blocks.  Internal.
#pragma once

#include <cstdint>

#include "engine.h"

namespace zavik::trace {

// Precision and text for "%.*s" of a text with its size: at most size
// bytes, stopping at a NUL; nothing for a negative size or an absent text.
inline int bounded(std::int32_t size, const char* text) { return (size < 0 || text == nullptr) ? 0 : size; }
inline const char* text_or_empty(const char* text) { return text == nullptr ? "" : text; }

// A copy of an entry for the trace, its state read atomically.
enhanced_socket snapshot(enhanced_socket& entry);

// "[ZAVIK] Appel de la fonction: <call>", first line of every socket call.
void call(const char* name);
// The close's own variant of that line.
void close_call();

// Socket calls.
void socket_state(enhanced_socket& entry);  // the block headed "état du socket"
void bound_socket(enhanced_socket& entry);  // the block with an empty heading
void connect_started(enhanced_socket& entry, const zavik_pdu& syn, const zavik_sock_addr& addr);
void connect_look();  // "timeout", at each look of a connecting socket
void not_connected();
void gave_up(const char* awaited, int resends);
// Session mode.
void session_syn_received(const zavik_sock_addr& peer, std::uint32_t isn);
void peer_without_session();
void challenge_sent();
void data_out_of_window();
void fin_sent();
void fin_received();
void fin_ack_sent();
void fin_ack_received();
void reset_sent();
void reset_received();
void send_failed_connection_lost();
void send_without_connection();
void gave_up_handshake(int resends);
void recv_takes();
void recv_took();

// Incoming PDUs.
void pdu_received(const zavik_pdu& pdu);
void socket_not_found();
void syn_received(const zavik_sock_addr& peer);
void syn_ack_sent();
void syn_ack_cycle_not_started();  // on standard error: the thread could not start
void syn_ack_received();
void connection_ack_sent();
void syn_ack_received_again();
void connection_ack_received();
void data_received();
void copy_acknowledged_again();
void data_delivered();
void data_refused_buffer_full();

}  // namespace zavik::trace
