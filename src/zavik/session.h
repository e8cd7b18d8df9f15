// Session mode (option session=1): connections that late datagrams and
// restarts cannot fool.  32-bit numbers from a random initial number on each
// side, a FIN on close, a reset for a PDU that belongs to no connection, and
// a question to the old peer before a new SYN replaces its connection.
// model/session.md gives the design and its tables; model/zavik_session.pml
// checks it.  Internal; the default mode never comes here.
//
// The PDUs (syn ack fin, seq_num, ack_num); own_next is the number of this
// side's next data PDU or FIN, expected the next number from the peer:
//   SYN       1 0 0  own_isn (never 0)   0: the session marker (a default SYN is 0, 0xFFFFFFFF)
//   SYN-ACK   1 1 0  own_isn             the SYN's number + 1
//   ACK       0 1 0  own_next            expected (the connection ACK too: the SYN-ACK's number + 1)
//   data      0 0 0  own_next            expected
//   FIN       0 0 1  own_next            expected
//   FIN-ACK   0 1 1  0xFFFFFFFF          the FIN's number + 1
//   reset     1 0 1  0xFFFFFFFF          the number of the PDU it answers
#pragma once

#include "engine.h"

namespace zavik::engine::session {

// The incoming PDU on its socket, in session mode.
void process(enhanced_socket& entry, const zavik_pdu& pdu, const zavik_sock_addr& addr);

// Whether the PDU answers a number this socket sent on its latest
// connection (its ack_num, the one number every kind of PDU but the SYN
// names of the side it goes to): which of the sockets sharing a port it is for.
bool answers_connection_of(enhanced_socket& entry, const zavik_header& h);

// The socket calls' session halves: each starts as the call does, and once
// its wait is over ends with the call's result.
call_start connect(enhanced_socket& entry, const zavik_sock_addr& addr);
int finish_connect(enhanced_socket& entry, look_outcome outcome);
call_start send(enhanced_socket& entry, char* mesg, int mesg_size);
int finish_send(enhanced_socket& entry, look_outcome outcome);
call_start close(enhanced_socket& entry);
int finish_close(enhanced_socket& entry, look_outcome outcome);

// Whether the socket had a connection that is gone (reset, closed or
// replaced by the peer): zavik_send then returns -1 instead of ending the
// process as it does on a socket never connected.
bool connection_lost(enhanced_socket& entry);
// zavik_send's answer on such a socket: -1, with the reason on the trace.
int send_without_connection();

}  // namespace zavik::engine::session
