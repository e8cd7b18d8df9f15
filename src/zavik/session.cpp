// Session mode: the handlers of incoming PDUs in the order a connection
// lives (opening, data, closing, resets), then the session halves of
// connect, send and close.  See session.h for the PDUs.
#include "session.h"

#include "api/zavik_core.h"
#include "options.h"
#include "trace.h"
#include "world.h"

namespace zavik::engine::session {

namespace {

namespace trace = zavik::trace;

// A random initial number; never 0, which marks a peer without the mode.
std::uint32_t initial_number() {
    std::uint32_t isn = 0;
    while (isn == 0) isn = zavik::world::random_u32();
    return isn;
}

void send_to_peer(enhanced_socket& entry, const pdu_fields& fields) {
    zavik::world::send_pdu(build_pdu(entry, fields), entry.dist_addr);
}
void acknowledge(enhanced_socket& entry) { send_to_peer(entry, {.ack_num = entry.next_expected, .ack = 1}); }
void reset_answer(enhanced_socket& entry, const zavik_header& h) {
    trace::reset_sent();
    send_to_peer(entry, {.ack_num = h.seq_num + 1, .syn = 1, .fin = 1});
}

bool is_syn(const zavik_header& h) { return h.syn == 1 && h.ack == 0 && h.fin == 0; }
bool is_syn_ack(const zavik_header& h) { return h.syn == 1 && h.ack == 1 && h.fin == 0; }
bool is_ack(const zavik_header& h) { return h.syn == 0 && h.ack == 1 && h.fin == 0; }
bool is_data(const zavik_header& h) { return h.syn == 0 && h.ack == 0 && h.fin == 0; }
bool is_fin(const zavik_header& h) { return h.syn == 0 && h.ack == 0 && h.fin == 1; }
bool is_fin_ack(const zavik_header& h) { return h.syn == 0 && h.ack == 1 && h.fin == 1; }
bool is_reset(const zavik_header& h) { return h.syn == 1 && h.ack == 0 && h.fin == 1; }

// A socket merely bound is WAITING too, but has no peer's number.
bool on_a_connection(const enhanced_socket& entry, protocol_state state) {
    const bool connected_state = state == SYN_RECEIVED || state == ESTABLISHED || state == WAITING || state == CLOSING;
    return connected_state && entry.peer_isn != 0;
}

// ---- Opening ---------------------------------------------------------------

bool handshake_over(protocol_state state) { return state != SYN_RECEIVED; }
constexpr resend_rule until_connection_ack{handshake_over, SYN_RECEIVED, nullptr, trace::syn_ack_sent};

// A SYN with a number not yet seen: a first connection, or the peer
// restarted and this one replaces the one it had.
void on_new_syn(enhanced_socket& entry, const zavik_header& h, const zavik_sock_addr& addr) {
    store_state(entry, SYN_RECEIVED);
    entry.dist_addr = addr;
    entry.peer_isn = h.seq_num;
    entry.own_isn = initial_number();
    entry.next_expected = h.seq_num + 1;
    entry.next_to_send = entry.own_isn + 1;
    store_state(entry, SYN_RECEIVED);  // publishes the numbers
    trace::syn_received(entry.dist_addr);
    const zavik_pdu syn_ack =
        build_pdu(entry, {.seq_num = entry.own_isn, .ack_num = entry.next_expected, .syn = 1, .ack = 1});
    zavik::world::send_pdu(syn_ack, entry.dist_addr);
    trace::syn_ack_sent();
    zavik::world::run_beside([&entry, syn_ack] { resend_until_answered(entry, syn_ack, until_connection_ack); });
}

void on_syn(enhanced_socket& entry, const zavik_header& h, const zavik_sock_addr& addr, protocol_state state) {
    if (h.seq_num == 0) return trace::peer_without_session();
    if (state == ACCEPTING) return on_new_syn(entry, h, addr);
    if (!on_a_connection(entry, state) || h.seq_num == entry.peer_isn) return;  // a copy of the current SYN
    trace::connection_replaced();
    on_new_syn(entry, h, addr);
}

void on_syn_ack(enhanced_socket& entry, const zavik_header& h, protocol_state state) {
    if (h.ack_num != entry.own_isn + 1) {
        // A default peer answers 0; any other number is a SYN-ACK of another SYN.
        if (h.ack_num == 0 && state == SYN_SENT) trace::peer_without_session();
        return;
    }
    if (state == SYN_SENT) {
        trace::syn_ack_received();
        entry.peer_isn = h.seq_num;
        entry.next_expected = h.seq_num + 1;
        store_state(entry, ESTABLISHED);
    } else if (state == ESTABLISHED && h.seq_num == entry.peer_isn) {
        trace::syn_ack_received_again();
    } else {
        return;
    }
    send_to_peer(entry, {.ack_num = entry.peer_isn + 1, .ack = 1});
    if (state == SYN_SENT) trace::connection_ack_sent();
}

void complete_handshake(enhanced_socket& entry) {
    trace::connection_ack_received();
    store_state(entry, ESTABLISHED);
}

// ---- Data --------------------------------------------------------------------

void take_data(enhanced_socket& entry, const zavik_pdu& pdu) {
    if (app_buffer_full() != 0) return trace::data_refused_buffer_full();
    trace::data_received();
    entry.next_expected = pdu.header.seq_num + 1;
    acknowledge(entry);
    app_buffer_put(pdu.payload);
    trace::data_delivered();
}

// The next number is taken; the last one taken is a copy, acknowledged again;
// any other is a late datagram, of this connection or an earlier one, and
// is dropped without a reply.
void on_data(enhanced_socket& entry, const zavik_pdu& pdu, protocol_state state) {
    const std::uint32_t seq = pdu.header.seq_num;
    if (state == CLOSING) return;  // the peer's last data while this side closes
    if (!on_a_connection(entry, state)) return reset_answer(entry, pdu.header);
    if (seq == entry.next_expected && state == SYN_RECEIVED) {
        complete_handshake(entry);  // the connection ACK was lost
        state = ESTABLISHED;
    }
    if (seq == entry.next_expected && state == ESTABLISHED) return take_data(entry, pdu);
    if (seq == entry.next_expected - 1 && state != SYN_RECEIVED) {
        trace::data_received();
        trace::copy_acknowledged_again();
        return acknowledge(entry);
    }
    trace::data_out_of_sequence();
}

void on_ack(enhanced_socket& entry, const zavik_header& h, protocol_state state) {
    if (state == SYN_RECEIVED && h.ack_num == entry.own_isn + 1) return complete_handshake(entry);
    if (state == WAITING && h.ack_num == entry.next_to_send + 1) {
        entry.next_to_send = h.ack_num;  // written before ESTABLISHED publishes it
        store_state(entry, ESTABLISHED);
    }
}

// ---- Closing -----------------------------------------------------------------

// The peer's socket waits for the next client, as a socket that never had one.
void accept_again(enhanced_socket& entry) {
    entry.peer_isn = 0;
    store_state(entry, ACCEPTING);
}

// Every FIN is answered, so that a lost answer cannot hold the closing side:
// the connection's own closes it, any other gets a reset, which the closing
// side takes as the end of its close too.
void on_fin(enhanced_socket& entry, const zavik_header& h, protocol_state state) {
    if (!on_a_connection(entry, state) || h.seq_num != entry.next_expected) return reset_answer(entry, h);
    trace::fin_received();
    send_to_peer(entry, {.ack_num = h.seq_num + 1, .ack = 1, .fin = 1});
    // A bound socket is a passive one: the connecting side is never bound.
    if (entry.socket.addr.port != 0) return accept_again(entry);
    store_state(entry, CLOSED);
}

void on_fin_ack(enhanced_socket& entry, const zavik_header& h, protocol_state state) {
    if (state != CLOSING || h.ack_num != entry.next_to_send + 1) return;
    trace::fin_ack_received();
    store_state(entry, CLOSED);
}

// A reset ends only the wait of the PDU it answers.
void on_reset(enhanced_socket& entry, const zavik_header& h, protocol_state state) {
    if ((state != WAITING && state != CLOSING) || h.ack_num != entry.next_to_send + 1) return;
    trace::reset_received();
    if (state == CLOSING) return store_state(entry, CLOSED);
    entry.peer_isn = 0;  // read by the sender once CLOSED
    store_state(entry, CLOSED);
}

// ---- The socket calls' halves ------------------------------------------------

bool connected(protocol_state state) { return state == ESTABLISHED; }
constexpr resend_rule until_syn_ack{connected, SYN_SENT, trace::connect_look, nullptr};

bool no_longer_waiting(protocol_state state) { return state != WAITING; }
constexpr resend_rule until_ack{no_longer_waiting, WAITING, nullptr, nullptr};

bool closed(protocol_state state) { return state != CLOSING; }
constexpr resend_rule until_fin_ack{closed, CLOSING, nullptr, nullptr};

}  // namespace

void process(enhanced_socket& entry, const zavik_pdu& pdu, const zavik_sock_addr& addr) {
    const zavik_header& h = pdu.header;
    const protocol_state state = load_state(entry);
    if (is_syn(h)) return on_syn(entry, h, addr, state);
    if (is_syn_ack(h)) return on_syn_ack(entry, h, state);
    if (is_data(h)) return on_data(entry, pdu, state);
    if (is_ack(h)) return on_ack(entry, h, state);
    if (is_fin(h)) return on_fin(entry, h, state);
    if (is_fin_ack(h)) return on_fin_ack(entry, h, state);
    if (is_reset(h)) return on_reset(entry, h, state);
}

int connect(enhanced_socket& entry, const zavik_sock_addr& addr) {
    entry.dist_addr = addr;
    entry.own_isn = initial_number();
    entry.next_to_send = entry.own_isn + 1;
    entry.peer_isn = 0;
    const zavik_pdu syn = build_pdu(entry, {.seq_num = entry.own_isn, .syn = 1});
    trace::connect_started(entry, syn, addr);
    store_state(entry, SYN_SENT);
    zavik::world::send_pdu(syn, addr);
    if (resend_until_answered(entry, syn, until_syn_ack)) return 0;
    if (!move_state(entry, SYN_SENT, IDLE)) return 0;
    trace::gave_up("SYN ACK", zavik::options::current().retries);
    return -1;
}

int send(enhanced_socket& entry, char* mesg, int mesg_size) {
    const std::uint32_t connection = entry.peer_isn;
    const zavik_pdu data = build_pdu(entry, {.seq_num = entry.next_to_send}, {mesg, mesg_size});
    zavik::world::send_pdu(data, entry.dist_addr);
    store_state(entry, WAITING);
    zavik::world::send_pdu(data, entry.dist_addr);
    const bool answered = resend_until_answered(entry, data, until_ack);
    if (!answered && move_state(entry, WAITING, CLOSED)) {
        trace::gave_up("ACK", zavik::options::current().retries);
        return -1;
    }
    const protocol_state state = load_state(entry);
    if (state == ESTABLISHED && entry.peer_isn == connection) return mesg_size;
    // Reset by the peer, or replaced by a new connection of the peer.
    trace::send_failed_connection_lost();
    return -1;
}

int close(enhanced_socket& entry) {
    const zavik_pdu fin = build_pdu(entry, {.seq_num = entry.next_to_send, .fin = 1});
    store_state(entry, CLOSING);
    trace::fin_sent();
    zavik::world::send_pdu(fin, entry.dist_addr);
    if (!resend_until_answered(entry, fin, until_fin_ack)) {
        trace::gave_up("ACK de FIN", zavik::options::current().retries);
        store_state(entry, CLOSED);
    }
    return 0;
}

}  // namespace zavik::engine::session
