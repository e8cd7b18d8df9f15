// Session mode: the handlers of incoming PDUs in the order a connection
// lives (opening, data, closing, resets), then the session halves of
// connect, send and close.  Each handler follows the rows of
// model/session.md's tables for its PDU; see session.h for the PDUs.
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

// ---- Numbers and roles ---------------------------------------------------------

// Written by the sending thread while the reception thread may answer with it.
std::uint32_t own_next(enhanced_socket& entry) { return load_number(entry.next_to_send); }

// A number this side has used on the connection, from its initial number to
// its next one, modulo 2^32: what a reset must answer to end it.
bool in_window(enhanced_socket& entry, std::uint32_t n) { return n - entry.own_isn <= own_next(entry) - entry.own_isn; }

// A bound socket is a passive one: the connecting side is never bound.
bool passive(enhanced_socket& entry) { return load_port(entry) != 0; }

// The states in which the socket holds a connection.  A passive socket
// merely bound is WAITING too, but has no peer's number (never 0).
bool on_a_connection(enhanced_socket& entry, protocol_state state) {
    if (!passive(entry)) return state == ESTABLISHED || state == WAITING || state == CLOSING;
    const bool connected = state == SYN_RECEIVED || state == ESTABLISHED || state == WAITING || state == CLOSING;
    return connected && entry.peer_isn != 0;
}

// What an active socket with no connection answers with a reset: the
// restarted client's answer to the passive side's challenge.
bool active_without_connection(enhanced_socket& entry, protocol_state state) {
    return !passive(entry) && (state == SYN_SENT || state == CLOSED);
}

// ---- Kinds, by the exact value of all three flags ---------------------------------

bool is_syn(const zavik_header& h) { return h.syn == 1 && h.ack == 0 && h.fin == 0; }
bool is_syn_ack(const zavik_header& h) { return h.syn == 1 && h.ack == 1 && h.fin == 0; }
bool is_ack(const zavik_header& h) { return h.syn == 0 && h.ack == 1 && h.fin == 0; }
bool is_data(const zavik_header& h) { return h.syn == 0 && h.ack == 0 && h.fin == 0; }
bool is_fin(const zavik_header& h) { return h.syn == 0 && h.ack == 0 && h.fin == 1; }
bool is_fin_ack(const zavik_header& h) { return h.syn == 0 && h.ack == 1 && h.fin == 1; }
bool is_reset(const zavik_header& h) { return h.syn == 1 && h.ack == 0 && h.fin == 1; }

// A session SYN carries its initial number and 0; a default client's is
// numbered 0 and carries no number.
bool is_session_syn(const zavik_header& h) { return h.seq_num != 0 && h.ack_num == 0; }
bool is_default_syn(const zavik_header& h) { return h.seq_num == 0 && h.ack_num == no_number; }

// ---- Replies -------------------------------------------------------------------

void send_to_peer(enhanced_socket& entry, const pdu_fields& fields) {
    zavik::world::send_pdu(build_pdu(entry, fields), entry.dist_addr);
}
void acknowledge(enhanced_socket& entry) {
    send_to_peer(entry, {.seq_num = own_next(entry), .ack_num = entry.next_expected, .ack = 1});
}
zavik_pdu syn_ack_of(enhanced_socket& entry) {
    return build_pdu(entry, {.seq_num = entry.own_isn, .ack_num = entry.next_expected, .syn = 1, .ack = 1});
}
// Names the PDU it answers, so that only the connection that sent it ends.
void reset_answer(enhanced_socket& entry, const zavik_header& h) {
    trace::reset_sent();
    send_to_peer(entry, {.ack_num = h.seq_num, .syn = 1, .fin = 1});
}
void fin_ack_answer(enhanced_socket& entry, const zavik_header& h) {
    send_to_peer(entry, {.ack_num = h.seq_num + 1, .ack = 1, .fin = 1});
    trace::fin_ack_sent();
}

// ---- Opening, passive side -------------------------------------------------------

bool handshake_over(protocol_state state) { return state != SYN_RECEIVED; }
constexpr resend_rule until_connection_ack{handshake_over, SYN_RECEIVED, nullptr, trace::syn_ack_sent};

// Out of resends: the socket waits for the next client, unless its
// connection was completed, closed or replaced meanwhile.
void give_up_handshake(enhanced_socket& entry, std::uint32_t connection) {
    if (load_number(entry.connection) != connection || !move_state(entry, SYN_RECEIVED, ACCEPTING)) return;
    trace::gave_up_handshake(zavik::options::current().retries);
}

// The cycle belongs to this connection: it stops once another one opens.
void start_syn_ack_cycle(enhanced_socket& entry, const zavik_pdu& syn_ack, std::uint32_t connection) {
    const bool started = zavik::world::run_beside([&entry, syn_ack, connection] {
        if (!resend_until_answered(entry, syn_ack, until_connection_ack, connection))
            give_up_handshake(entry, connection);
    });
    if (!started) trace::syn_ack_cycle_not_started();
}

void open_connection(enhanced_socket& entry, const zavik_header& h, const zavik_sock_addr& addr) {
    const std::uint32_t connection = load_number(entry.connection) + 1;
    entry.dist_addr = addr;
    entry.own_isn = initial_number();
    store_number(entry.next_to_send, entry.own_isn + 1);
    store_number(entry.acknowledged, entry.own_isn + 1);
    entry.peer_isn = h.seq_num;
    entry.next_expected = h.seq_num + 1;
    store_number(entry.connection, connection);
    store_state(entry, SYN_RECEIVED);  // publishes the numbers
    trace::session_syn_received(entry.dist_addr, h.seq_num);
    const zavik_pdu syn_ack = syn_ack_of(entry);
    send_noted(syn_ack, entry.dist_addr, {.which = zavik::event_log::copy::first});
    trace::syn_ack_sent();
    start_syn_ack_cycle(entry, syn_ack, connection);
}

// A SYN with another number on a connection: the peer restarted, or the SYN
// is a late one of an earlier run.  Ask the old peer with the connection's
// own numbers; a restarted peer has no connection and answers with a reset.
void challenge(enhanced_socket& entry, protocol_state state) {
    trace::challenge_sent();
    if (state == SYN_RECEIVED) {
        send_noted(syn_ack_of(entry), entry.dist_addr, {.which = zavik::event_log::copy::resend});
        return trace::syn_ack_sent();
    }
    acknowledge(entry);
}

void on_syn(enhanced_socket& entry, const zavik_header& h, const zavik_sock_addr& addr, protocol_state state) {
    if (is_default_syn(h)) return trace::peer_without_session();
    if (!is_session_syn(h) || !passive(entry)) return;
    if (state == ACCEPTING) return open_connection(entry, h, addr);
    const bool may_challenge = state == SYN_RECEIVED || state == ESTABLISHED || state == WAITING;
    if (!may_challenge || !on_a_connection(entry, state) || h.seq_num == entry.peer_isn) return;  // a copy
    challenge(entry, state);
}

void complete_handshake(enhanced_socket& entry) {
    trace::connection_ack_received();
    store_state(entry, ESTABLISHED);
}

// ---- Opening, active side ------------------------------------------------------

void establish(enhanced_socket& entry, const zavik_header& h) {
    trace::syn_ack_received();
    entry.peer_isn = h.seq_num;
    entry.next_expected = h.seq_num + 1;
    store_state(entry, ESTABLISHED);  // publishes the numbers
    acknowledge(entry);
    trace::connection_ack_sent();
}

void on_syn_ack(enhanced_socket& entry, const zavik_header& h, protocol_state state) {
    if (passive(entry)) return;
    const bool answers_own_syn = h.ack_num == entry.own_isn + 1;
    if (state == SYN_SENT && answers_own_syn) return establish(entry, h);
    if (active_without_connection(entry, state)) return reset_answer(entry, h);
    if (!on_a_connection(entry, state) || h.seq_num != entry.peer_isn || !answers_own_syn) return;  // late
    trace::syn_ack_received_again();  // the connection ACK was lost
    acknowledge(entry);
}

// ---- Data ----------------------------------------------------------------------

void take_data(enhanced_socket& entry, const zavik_pdu& pdu) {
    if (app_buffer_full() != 0) {
        log_refused_message(entry, pdu.payload.size);
        return trace::data_refused_buffer_full();
    }
    trace::data_received();
    entry.next_expected = pdu.header.seq_num + 1;
    acknowledge(entry);
    queue_message(entry, pdu.payload);
    trace::data_delivered();
}

// The first data PDU completes the handshake only from a peer that holds
// this SYN-ACK (its ack_num); any other belongs to no connection here.
bool completes_handshake(enhanced_socket& entry, const zavik_header& h) {
    return h.seq_num == entry.next_expected && h.ack_num == entry.own_isn + 1;
}

// The next number is taken; the last one taken is a copy, acknowledged again;
// any other is a late datagram, of this connection or an earlier one, and
// is dropped without a reply.
void on_data(enhanced_socket& entry, const zavik_pdu& pdu, protocol_state state) {
    const zavik_header& h = pdu.header;
    const bool accepting = passive(entry) && state == ACCEPTING;
    if (accepting || active_without_connection(entry, state)) return reset_answer(entry, h);
    if (passive(entry) && state == SYN_RECEIVED) {
        if (!completes_handshake(entry, h)) return reset_answer(entry, h);
        complete_handshake(entry);  // the connection ACK was lost
        state = ESTABLISHED;
    }
    if (!on_a_connection(entry, state)) return;
    if (h.seq_num == entry.next_expected && state == ESTABLISHED) return take_data(entry, pdu);
    if (h.seq_num == entry.next_expected - 1) {
        trace::data_received();
        trace::copy_acknowledged_again();
        return acknowledge(entry);
    }
    trace::data_out_of_window();
}

// Written before the state, which a sender reads first.
void note_acknowledged(enhanced_socket& entry, std::uint32_t ack_num) { store_number(entry.acknowledged, ack_num); }

void on_ack(enhanced_socket& entry, const zavik_header& h, protocol_state state) {
    if (passive(entry) && state == SYN_RECEIVED && h.ack_num == entry.own_isn + 1) return complete_handshake(entry);
    if (state == WAITING && on_a_connection(entry, state) && h.ack_num == own_next(entry)) {
        note_acknowledged(entry, h.ack_num);
        return store_state(entry, ESTABLISHED);
    }
    if (active_without_connection(entry, state)) reset_answer(entry, h);
}

// ---- Closing and resets ------------------------------------------------------------

// A passive socket waits for the next client, as one that never had one;
// its SYN-ACK cycle stops and a waiting send returns.
void end_connection(enhanced_socket& entry) {
    if (!passive(entry)) return store_state(entry, CLOSED);
    entry.peer_isn = 0;
    store_state(entry, ACCEPTING);
}

// The connection's own FIN closes it.  Any other FIN is acknowledged on a
// passive socket, changing nothing, so that a lost FIN-ACK cannot hold the
// closing side.
void on_fin(enhanced_socket& entry, const zavik_header& h, protocol_state state) {
    const bool closes = on_a_connection(entry, state) && state != CLOSING && h.seq_num == entry.next_expected;
    if (!closes) {
        if (passive(entry)) fin_ack_answer(entry, h);
        return;
    }
    trace::fin_received();
    // The FIN also acknowledges a message this side may be waiting on.
    if (h.ack_num == own_next(entry)) note_acknowledged(entry, h.ack_num);
    fin_ack_answer(entry, h);
    end_connection(entry);
}

void on_fin_ack(enhanced_socket& entry, const zavik_header& h, protocol_state state) {
    if (state != CLOSING || h.ack_num != own_next(entry) + 1) return;
    trace::fin_ack_received();
    store_state(entry, CLOSED);
}

// A reset ends the connection only if it answers one of the numbers this
// side used on it: a late reset meant for an earlier connection is ignored.
void on_reset(enhanced_socket& entry, const zavik_header& h, protocol_state state) {
    if (!on_a_connection(entry, state) || !in_window(entry, h.ack_num)) return;
    trace::reset_received();
    if (state == CLOSING) return store_state(entry, CLOSED);
    end_connection(entry);
}

// ---- The socket calls' halves ------------------------------------------------------

bool syn_answered(protocol_state state) { return state != SYN_SENT; }
constexpr resend_rule until_syn_ack{syn_answered, SYN_SENT, trace::connect_look, nullptr};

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
    const std::uint32_t connection = load_number(entry.connection) + 1;
    entry.dist_addr = addr;
    entry.own_isn = initial_number();
    store_number(entry.next_to_send, entry.own_isn + 1);
    store_number(entry.acknowledged, entry.own_isn + 1);
    entry.peer_isn = 0;
    store_number(entry.connection, connection);
    const zavik_pdu syn = build_pdu(entry, {.seq_num = entry.own_isn, .ack_num = 0, .syn = 1});
    trace::connect_started(entry, syn, addr);
    store_state(entry, SYN_SENT);
    send_noted(syn, addr, {.which = zavik::event_log::copy::first});
    // Answered: connected, or already reset or closed again, which the next
    // send tells.
    if (resend_until_answered(entry, syn, until_syn_ack, connection)) return 0;
    if (!move_state(entry, SYN_SENT, IDLE)) return 0;
    trace::gave_up("SYN ACK", zavik::options::current().retries);
    return -1;
}

int send(enhanced_socket& entry, char* mesg, int mesg_size) {
    const std::uint32_t connection = load_number(entry.connection);
    const std::uint32_t number = own_next(entry);
    const zavik_pdu data = build_pdu(entry, {.seq_num = number, .ack_num = entry.next_expected}, {mesg, mesg_size});
    store_number(entry.next_to_send, number + 1);  // before WAITING publishes it to the ACK test
    // WAITING before the first copy leaves, so that its ACK is taken however
    // fast it comes back.  The reception thread may have ended the connection
    // since the call's look.
    if (!move_state(entry, ESTABLISHED, WAITING)) return send_without_connection();
    send_noted(data, entry.dist_addr, {.which = zavik::event_log::copy::first});
    send_noted(data, entry.dist_addr, {.which = zavik::event_log::copy::second});
    const bool answered = resend_until_answered(entry, data, until_ack, connection);
    if (!answered && move_state(entry, WAITING, CLOSED)) {
        trace::gave_up("ACK", zavik::options::current().retries);
        return -1;
    }
    // The state may have moved on since the answer (a FIN after the ACK):
    // the acknowledgment on this very connection decides.
    if (load_number(entry.connection) == connection && load_number(entry.acknowledged) == number + 1) return mesg_size;
    trace::send_failed_connection_lost();  // reset, closed or replaced by the peer
    return -1;
}

int close(enhanced_socket& entry) {
    const std::uint32_t connection = load_number(entry.connection);
    const zavik_pdu fin = build_pdu(entry, {.seq_num = own_next(entry), .ack_num = entry.next_expected, .fin = 1});
    // Reset meanwhile: the peer holds no connection, nothing to tell it.
    if (!move_state(entry, ESTABLISHED, CLOSING)) return 0;
    trace::fin_sent();
    send_noted(fin, entry.dist_addr, {.which = zavik::event_log::copy::first});
    if (resend_until_answered(entry, fin, until_fin_ack, connection)) return 0;
    trace::gave_up("FIN ACK", zavik::options::current().retries);
    return -1;
}

bool connection_lost(enhanced_socket& entry) {
    return load_number(entry.connection) != 0 && load_state(entry) != ESTABLISHED;
}

int send_without_connection() {
    trace::send_without_connection();
    return -1;
}

}  // namespace zavik::engine::session
