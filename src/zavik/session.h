// Session mode (option session=1): connections that late datagrams and
// restarts cannot fool.  32-bit numbers from a random initial number on each
// side, a FIN on close, and a reset for a PDU that belongs to no connection.
// Internal; the default mode never comes here.
//
// The PDUs, beside the default's (seq_num, ack_num, flags):
//   SYN       ISN_a (never 0), none, syn          the 0 of a default SYN marks a peer without the mode
//   SYN-ACK   ISN_p, ISN_a + 1, syn ack
//   conn ACK  none, ISN_p + 1, ack
//   data      n (from ISN + 1), none
//   ACK       none, n + 1 (the next number expected), ack
//   FIN       n, none, fin
//   FIN-ACK   none, n + 1, ack fin
//   reset     none, n + 1, syn fin                 answers a data PDU or FIN of no connection
#pragma once

#include "engine.h"

namespace zavik::engine::session {

// The incoming PDU on its socket, in session mode.
void process(enhanced_socket& entry, const zavik_pdu& pdu, const zavik_sock_addr& addr);

// The socket calls' session halves: same results as the calls.
int connect(enhanced_socket& entry, const zavik_sock_addr& addr);
int send(enhanced_socket& entry, char* mesg, int mesg_size);
int close(enhanced_socket& entry);

}  // namespace zavik::engine::session
