// Processing of every incoming PDU: find the socket by port, read the PDU's
// kind, then one handler a kind, in the order a connection lives (opening,
// data, acknowledgements, closing, resets).  One state machine for both
// numberings: what differs between them is asked of the socket's numbering
// (numbering.h); FIN, FIN-ACK and the reset are the session rows, since only
// session numbering reads those kinds.
#include "driver.h"
#include "engine.h"
#include "numbering.h"
#include "session.h"

using namespace zavik::engine;
namespace event_log = zavik::event_log;

namespace {

// The socket bound to the PDU's port.  In session mode, sockets that share a
// port (every connecting socket has port 0) are told apart by their numbers:
// the PDU goes to the socket whose connection it answers, a SYN, which
// answers none, to the first socket the application has not closed (a
// server that closed its socket and opened another on the port takes the
// next client there), and any other PDU to the first, which then answers as
// a socket without that connection does.
enhanced_socket* find_socket(engine& e, const zavik_header& h) {
    const bool session = e.settings().session;
    enhanced_socket* first = nullptr;
    enhanced_socket* first_open = nullptr;
    const int count = e.count.load(std::memory_order_acquire);
    for (int index = 0; index < count; ++index) {
        enhanced_socket& entry = e.sockets[index];
        if (load_port(entry) != h.dest_port) continue;
        if (!session) return &entry;
        if (first == nullptr) first = &entry;
        if (first_open == nullptr && entry.socket.fd != -1) first_open = &entry;
        if (session::answers_connection_of(entry, h)) return &entry;
    }
    const bool syn = session_numbers().kind_of(h, IDLE) == pdu_kind::syn;
    return syn && first_open != nullptr ? first_open : first;
}

// answering: the data PDU the ACK answers, null for a connection ACK.
void acknowledge(enhanced_socket& entry, const zavik_header* answering, event_log::send_note note = {}) {
    const numbering& numbers = numbering_of(entry);
    if (answering != nullptr) note = numbers.ack_note(entry);
    send_noted(entry, build_pdu(entry, numbers.ack(entry, answering)), note);
}

// ---- Opening, passive side ------------------------------------------------------

void open_connection(enhanced_socket& entry, const zavik_header& h, const zavik_sock_addr& addr) {
    const numbering& numbers = numbering_of(entry);
    entry.dist_addr = addr;
    const zavik_pdu syn_ack = numbers.take_syn(entry, h);
    store_state(entry, SYN_RECEIVED);  // publishes the peer's address and numbers
    numbers.trace_syn_received(entry, h);
    send_noted(entry, syn_ack, {.which = event_log::copy::first});
    told(entry).step_taken(step::syn_ack_sent);
    // Without the cycle a lost SYN-ACK is still made good: the peer's resent
    // SYNs are ignored, but its first data PDU completes the handshake.  The
    // cycle belongs to this connection: it stops once another one opens.
    if (!start_syn_ack_cycle(entry, syn_ack, numbers.cycle_rule(), load_number(entry.connection), numbers.cycle_end()))
        told(entry).step_taken(step::syn_ack_cycle_not_started);
}

void on_syn(enhanced_socket& entry, const zavik_header& h, const zavik_sock_addr& addr, protocol_state state) {
    const numbering& numbers = numbering_of(entry);
    if (!numbers.takes_syn(entry, h)) return;
    if (state == ACCEPTING) return open_connection(entry, h, addr);
    numbers.syn_on_a_connection(entry, h, state);
}

void complete_handshake(enhanced_socket& entry) {
    told(entry).step_taken(step::connection_ack_received);
    store_state(entry, ESTABLISHED);
}

// ---- Opening, active side --------------------------------------------------------

void establish(enhanced_socket& entry, const zavik_header& h) {
    const numbering& numbers = numbering_of(entry);
    told(entry).step_taken(step::syn_ack_received);
    numbers.take_syn_ack(entry, h);
    store_state(entry, ESTABLISHED);  // publishes the numbers
    acknowledge(entry, nullptr, numbers.connection_ack_note());
    told(entry).step_taken(step::connection_ack_sent);
}

void on_syn_ack(enhanced_socket& entry, const zavik_header& h, protocol_state state) {
    const numbering& numbers = numbering_of(entry);
    if (state == SYN_SENT && numbers.answers_own_syn(entry, h)) return establish(entry, h);
    if (numbers.syn_ack_again(entry, h, state)) {
        told(entry).step_taken(step::syn_ack_received_again);  // the connection ACK was lost
        return acknowledge(entry, nullptr, numbers.connection_ack_note());
    }
    if (numbers.resets_answers(entry, state)) session::reset_answer(entry, h);
}

// ---- Data ------------------------------------------------------------------------

void take_data(enhanced_socket& entry, const zavik_pdu& pdu) {
    const numbering& numbers = numbering_of(entry);
    if (!numbers.room_for(entry, pdu.header)) {
        log_refused_message(entry, pdu.payload.size);
        return told(entry).step_taken(step::data_refused_buffer_full);
    }
    told(entry).step_taken(step::data_received);
    numbers.take(entry, pdu.header);
    acknowledge(entry, &pdu.header);
    numbers.deliver(entry, pdu);
}

// A copy of a message already taken: acknowledged again, not delivered.
void acknowledge_copy(enhanced_socket& entry, const zavik_header& h) {
    told(entry).step_taken(step::data_received);
    told(entry).step_taken(step::copy_acknowledged_again);
    acknowledge(entry, &h);
}

// Data on a half-open passive socket proves the peer holds the SYN-ACK: the
// connection ACK was lost.  Complete, then take the data.  A socket that
// answers (WAITING on its own message) may still receive copies of the
// peer's last message, when its ACK was lost: unanswered, the peer would
// resend for ever while refusing this socket's data, so the copy is
// acknowledged again.  New data stays refused there, since a connection
// carries one message at a time.
void on_data(enhanced_socket& entry, const zavik_pdu& pdu, protocol_state state) {
    const numbering& numbers = numbering_of(entry);
    const zavik_header& h = pdu.header;
    if (numbers.resets_data(entry, state)) return session::reset_answer(entry, h);
    if (numbers.half_open(entry, state)) {
        if (!numbers.completes_with_data(entry, h)) return session::reset_answer(entry, h);
        complete_handshake(entry);
        state = ESTABLISHED;
    }
    if (!numbers.on_a_connection(entry, state)) return;
    if (state == ESTABLISHED && numbers.expected(entry, h)) return take_data(entry, pdu);
    if (numbers.copy_of_last(entry, h)) return acknowledge_copy(entry, h);
    numbers.out_of_window(entry);
}

// ---- Acknowledgements ------------------------------------------------------------

void on_ack(enhanced_socket& entry, const zavik_header& h, protocol_state state) {
    const numbering& numbers = numbering_of(entry);
    if (state == SYN_RECEIVED && numbers.completes(entry, h)) return complete_handshake(entry);
    if (numbers.awaits_acks(entry, state) && numbers.on_a_connection(entry, state) &&
        numbers.acknowledges_current(entry, h))
        return numbers.take_ack(entry, h);
    if (numbers.resets_answers(entry, state)) session::reset_answer(entry, h);
}

// ---- Closing and resets: session rows ------------------------------------------------

// The connection's own FIN closes it.  Any other FIN is acknowledged,
// changing nothing, so that a lost FIN-ACK cannot hold the closing side: on a
// socket that closes itself (both sides close at once), and on one that no
// longer holds the connection (the peer's FIN-ACK was lost, and its FIN came
// again), on either side.
void on_fin(enhanced_socket& entry, const zavik_header& h, protocol_state state) {
    const numbering& numbers = numbering_of(entry);
    const bool closes = numbers.on_a_connection(entry, state) && state != CLOSING && h.seq_num == entry.next_expected;
    if (!closes) return session::fin_ack_answer(entry, h);
    told(entry).step_taken(step::fin_received);
    // The FIN also acknowledges a message this side may be waiting on.
    if (numbers.acknowledges_current(entry, h)) numbers.note_acknowledged(entry, h);
    session::fin_ack_answer(entry, h);
    session::end_connection(entry);
}

void on_fin_ack(enhanced_socket& entry, const zavik_header& h, protocol_state state) {
    if (state != CLOSING || h.ack_num != session::after(entry, session::own_next(entry))) return;
    told(entry).step_taken(step::fin_ack_received);
    store_state(entry, CLOSED);
}

// A reset ends the connection only if it answers one of the numbers this
// side used on it: a late reset meant for an earlier connection is ignored.
void on_reset(enhanced_socket& entry, const zavik_header& h, protocol_state state) {
    if (!numbering_of(entry).on_a_connection(entry, state) || !session::in_window(entry, h.ack_num)) return;
    told(entry).step_taken(step::reset_received);
    if (state == CLOSING) return store_state(entry, CLOSED);
    session::end_connection(entry);
}

}  // namespace

namespace zavik::engine {

void engine::receive(const zavik_pdu& pdu, const zavik_sock_addr& addr) {
    told().pdu_arrived(pdu);
    enhanced_socket* found = find_socket(*this, pdu.header);
    if (found == nullptr) return told().step_taken(step::socket_not_found);
    enhanced_socket& entry = *found;
    const protocol_state state = load_state(entry);
    switch (numbering_of(entry).kind_of(pdu.header, state)) {
        case pdu_kind::syn:
            return on_syn(entry, pdu.header, addr, state);
        case pdu_kind::syn_ack:
            return on_syn_ack(entry, pdu.header, state);
        case pdu_kind::data:
            return on_data(entry, pdu, state);
        case pdu_kind::ack:
            return on_ack(entry, pdu.header, state);
        case pdu_kind::fin:
            return on_fin(entry, pdu.header, state);
        case pdu_kind::fin_ack:
            return on_fin_ack(entry, pdu.header, state);
        case pdu_kind::rst:
            return on_reset(entry, pdu.header, state);
        case pdu_kind::other:
            return;
    }
}

}  // namespace zavik::engine

extern "C" ZAVIK_API void process_received_PDU(zavik_pdu pdu, zavik_sock_addr addr) {
    const zavik::driver::one_step step;
    zavik::engine::default_engine().receive(pdu, addr);
}
