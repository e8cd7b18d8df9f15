// Session numbering's own parts (option session=1): the numbers and roles
// the session rows of the state machine read, the replies only session mode
// sends, and the close that sends a FIN.  numbering.h describes the PDUs;
// model/session.md gives the design.  Internal; the default mode never
// comes here.
#pragma once

#include "engine.h"

namespace zavik::engine::session {

// The number of this side's next data PDU or FIN.
std::uint32_t own_next(enhanced_socket& entry);
// A number this side has used on the connection, from its initial number to
// its next one, modulo 2^32: what a reset must answer to end it.
bool in_window(enhanced_socket& entry, std::uint32_t n);
// The number after n, modulo 2^seq_bits (2^32 but in a window of fewer bits).
std::uint32_t after(enhanced_socket& entry, std::uint32_t n);
// A bound socket is a passive one: the connecting side is never bound.
bool passive(enhanced_socket& entry);

// A reset naming the PDU it answers, so that only the connection that sent
// it ends; a FIN-ACK of the FIN.
void reset_answer(enhanced_socket& entry, const zavik_header& h);
void fin_ack_answer(enhanced_socket& entry, const zavik_header& h);
// The connection is over: a passive socket waits for the next client, as
// one that never had one; its SYN-ACK cycle stops and a waiting send returns.
void end_connection(enhanced_socket& entry);

// Whether the PDU answers a number this socket sent on its latest
// connection (its ack_num, the one number every kind of PDU but the SYN
// names of the side it goes to): which of the sockets sharing a port it is for.
bool answers_connection_of(enhanced_socket& entry, const zavik_header& h);

// The connection's FIN: this side's next number, the next one expected.
zavik_pdu fin_of(enhanced_socket& entry);
// The close's FIN, until answered; then the close's result.
call_start close(enhanced_socket& entry);
int finish_close(enhanced_socket& entry, look_outcome outcome);
// A send's result once its wait is over: the acknowledgement on this very
// connection decides.
int finish_send(enhanced_socket& entry, const answer_wait& wait, look_outcome outcome);

// Whether the socket had a connection that is gone (reset, closed or
// replaced by the peer): zavik_send then returns -1 instead of ending the
// process as it does on a socket never connected.
bool connection_lost(enhanced_socket& entry);
// zavik_send's answer on such a socket: -1, with the reason on the trace.
int send_without_connection(enhanced_socket& entry);
// Whether the socket's own send waits for its ACK (another thread's): a
// blocking send waits for its turn (driver.h); the engine's call returns -1
// with that reason.
bool send_in_flight(enhanced_socket& entry);
int send_while_sending(enhanced_socket& entry);

}  // namespace zavik::engine::session
