// Session numbering (numbering.h): 32-bit numbers from a random initial
// number on each side, read by the exact value of all three flags; the
// replies only session mode sends; the close with its FIN.  Each step follows
// the rows of model/session.md's tables for its PDU.
#include "session.h"

#include "numbering.h"
#include "window.h"

namespace zavik::engine::session {

namespace {

// A random initial number; never 0, which marks a peer without the mode.
std::uint32_t initial_number(enhanced_socket& entry) {
    std::uint32_t isn = 0;
    while (isn == 0) isn = owner_of(entry).world().random_u32() & settings_of(entry).number_mask();
    return isn;
}

// The states in which the socket holds a connection.  A passive socket
// merely bound is WAITING too, but has no peer's number (never 0).
bool holds_connection(enhanced_socket& entry, protocol_state state) {
    if (!passive(entry)) return state == ESTABLISHED || state == WAITING || state == CLOSING;
    const bool connected = state == SYN_RECEIVED || state == ESTABLISHED || state == WAITING || state == CLOSING;
    return connected && entry.peer_isn != 0;
}

// What an active socket with no connection answers with a reset: the
// restarted client's answer to the passive side's challenge.
bool active_without_connection(enhanced_socket& entry, protocol_state state) {
    return !passive(entry) && (state == SYN_SENT || state == CLOSED);
}

// A session SYN carries its initial number and 0; a default client's is
// numbered 0 and carries no number.
bool is_session_syn(const zavik_header& h) { return h.seq_num != 0 && h.ack_num == 0; }
bool is_default_syn(const zavik_header& h) { return h.seq_num == 0 && h.ack_num == no_number; }

void send_to_peer(enhanced_socket& entry, const pdu_fields& fields) { send_noted(entry, build_pdu(entry, fields), {}); }
pdu_fields ack_fields(enhanced_socket& entry) {
    return {.seq_num = own_next(entry), .ack_num = entry.next_expected, .ack = 1};
}
zavik_pdu syn_ack_of(enhanced_socket& entry) {
    return build_pdu(entry, {.seq_num = entry.own_isn, .ack_num = entry.next_expected, .syn = 1, .ack = 1});
}

// ---- The waits --------------------------------------------------------------------

bool handshake_over(protocol_state state) { return state != SYN_RECEIVED; }
constexpr resend_rule until_connection_ack{by_state<handshake_over>, SYN_RECEIVED, step::none, step::syn_ack_sent};

bool syn_answered(protocol_state state) { return state != SYN_SENT; }
constexpr resend_rule until_syn_ack{by_state<syn_answered>, SYN_SENT, step::connect_look, step::none};

bool no_longer_waiting(protocol_state state) { return state != WAITING; }
constexpr resend_rule until_ack{by_state<no_longer_waiting>, WAITING, step::none, step::none};

bool closed(protocol_state state) { return state != CLOSING; }
constexpr resend_rule until_fin_ack{by_state<closed>, CLOSING, step::none, step::none};

// Out of resends: the socket waits for the next client, unless its
// connection was completed, closed or replaced meanwhile.
void give_up_handshake(enhanced_socket& entry, const answer_wait& cycle) {
    if (load_number(entry.connection) != cycle.connection || !move_state(entry, SYN_RECEIVED, ACCEPTING)) return;
    told(entry).gave_up_handshake(settings_of(entry).retries);
}

// A SYN with another number on a connection: the peer restarted, or the SYN
// is a late one of an earlier run.  Ask the old peer with the connection's
// own numbers; a restarted peer has no connection and answers with a reset.
void challenge(enhanced_socket& entry, protocol_state state) {
    told(entry).step_taken(step::challenge_sent);
    if (state == SYN_RECEIVED) {
        send_noted(entry, syn_ack_of(entry), {.which = zavik::event_log::copy::resend});
        return told(entry).step_taken(step::syn_ack_sent);
    }
    send_to_peer(entry, ack_fields(entry));
}

class session_numbering : public numbering {
   public:
    pdu_kind kind_of(const zavik_header& h, protocol_state /*state*/) const override { return wire::kind_of(h); }

    bool takes_syn(enhanced_socket& entry, const zavik_header& h) const override {
        if (is_default_syn(h)) {
            told(entry).step_taken(step::peer_without_session);
            return false;
        }
        return is_session_syn(h) && passive(entry);
    }
    zavik_pdu take_syn(enhanced_socket& entry, const zavik_header& h) const override {
        const std::uint32_t connection = load_number(entry.connection) + 1;
        entry.own_isn = initial_number(entry);
        store_number(entry.next_to_send, after(entry, entry.own_isn));
        store_number(entry.acknowledged, after(entry, entry.own_isn));
        entry.peer_isn = h.seq_num;
        entry.next_expected = after(entry, h.seq_num);
        store_number(entry.connection, connection);
        return syn_ack_of(entry);
    }
    void trace_syn_received(enhanced_socket& entry, const zavik_header& h) const override {
        told(entry).session_syn_taken(entry.dist_addr, h.seq_num);
    }
    void syn_on_a_connection(enhanced_socket& entry, const zavik_header& h, protocol_state state) const override {
        const bool may_challenge = state == SYN_RECEIVED || state == ESTABLISHED || state == WAITING;
        if (!may_challenge || !holds_connection(entry, state) || h.seq_num == entry.peer_isn) return;  // a copy
        challenge(entry, state);
    }
    const resend_rule& cycle_rule() const override { return until_connection_ack; }
    cycle_give_up cycle_end() const override { return give_up_handshake; }
    bool half_open(enhanced_socket& entry, protocol_state state) const override {
        return passive(entry) && state == SYN_RECEIVED;
    }
    bool completes(enhanced_socket& entry, const zavik_header& h) const override {
        return passive(entry) && h.ack_num == after(entry, entry.own_isn);
    }
    // The first data PDU completes the handshake only from a peer that holds
    // this SYN-ACK (its ack_num); any other belongs to no connection here.
    bool completes_with_data(enhanced_socket& entry, const zavik_header& h) const override {
        return h.seq_num == entry.next_expected && h.ack_num == after(entry, entry.own_isn);
    }

    zavik_pdu open(enhanced_socket& entry, const zavik_sock_addr& addr) const override {
        const std::uint32_t connection = load_number(entry.connection) + 1;
        entry.dist_addr = addr;
        entry.own_isn = initial_number(entry);
        store_number(entry.next_to_send, after(entry, entry.own_isn));
        store_number(entry.acknowledged, after(entry, entry.own_isn));
        entry.peer_isn = 0;
        store_number(entry.connection, connection);
        return build_pdu(entry, {.seq_num = entry.own_isn, .ack_num = 0, .syn = 1});
    }
    // Answered: connected, or already reset or closed again, which the next
    // send tells.
    const resend_rule& syn_rule() const override { return until_syn_ack; }
    bool answers_own_syn(enhanced_socket& entry, const zavik_header& h) const override {
        return !passive(entry) && h.ack_num == after(entry, entry.own_isn);
    }
    void take_syn_ack(enhanced_socket& entry, const zavik_header& h) const override {
        entry.peer_isn = h.seq_num;
        entry.next_expected = after(entry, h.seq_num);
    }
    // Only the connection's own SYN-ACK, answering this side's SYN: any
    // other is a late one.
    bool syn_ack_again(enhanced_socket& entry, const zavik_header& h, protocol_state state) const override {
        return !passive(entry) && holds_connection(entry, state) && h.seq_num == entry.peer_isn &&
               answers_own_syn(entry, h);
    }
    event_log::send_note connection_ack_note() const override { return {.kind = event_log::pdu_kind::conn_ack}; }

    bool on_a_connection(enhanced_socket& entry, protocol_state state) const override {
        return holds_connection(entry, state);
    }
    bool expected(enhanced_socket& entry, const zavik_header& h) const override {
        return h.seq_num == entry.next_expected;
    }
    bool copy_of_last(enhanced_socket& entry, const zavik_header& h) const override {
        return after(entry, h.seq_num) == entry.next_expected;
    }
    void take(enhanced_socket& entry, const zavik_header& h) const override {
        entry.next_expected = after(entry, h.seq_num);
    }
    // A late datagram, of this connection or an earlier one.
    void out_of_window(enhanced_socket& entry) const override { told(entry).step_taken(step::data_out_of_window); }
    pdu_fields ack(enhanced_socket& entry, const zavik_header* /*answering*/) const override {
        return ack_fields(entry);
    }
    bool acknowledges_current(enhanced_socket& entry, const zavik_header& h) const override {
        return h.ack_num == own_next(entry);
    }
    // Written before the state, which a sender reads first.
    void note_acknowledged(enhanced_socket& entry, const zavik_header& h) const override {
        store_number(entry.acknowledged, h.ack_num);
    }

    zavik_pdu next_data(enhanced_socket& entry, char* mesg, int mesg_size) const override {
        const std::uint32_t number = own_next(entry);
        const zavik_pdu data = build_pdu(entry, {.seq_num = number, .ack_num = entry.next_expected}, {mesg, mesg_size});
        store_number(entry.next_to_send, after(entry, number));  // before WAITING publishes it to the ACK test
        return data;
    }
    // The reception side may have ended the connection since the call's look.
    bool announce_waiting(enhanced_socket& entry) const override { return move_state(entry, ESTABLISHED, WAITING); }
    const resend_rule& ack_rule() const override { return until_ack; }
    call_kind send_call() const override { return call_kind::session_send; }

    bool resets_data(enhanced_socket& entry, protocol_state state) const override {
        return (passive(entry) && state == ACCEPTING) || active_without_connection(entry, state);
    }
    bool resets_answers(enhanced_socket& entry, protocol_state state) const override {
        return active_without_connection(entry, state);
    }
};

// Several messages in flight (window.h): session mode's handshake, close and
// replies, with the window's rows for data and acknowledgements.
class window_numbering final : public session_numbering {
   public:
    zavik_pdu take_syn(enhanced_socket& entry, const zavik_header& h) const override {
        const zavik_pdu syn_ack = session_numbering::take_syn(entry, h);
        window::open(entry);
        return syn_ack;
    }
    zavik_pdu open(enhanced_socket& entry, const zavik_sock_addr& addr) const override {
        const zavik_pdu syn = session_numbering::open(entry, addr);
        window::open(entry);
        return syn;
    }

    // With several in flight the first to arrive may be any of the window's.
    bool completes_with_data(enhanced_socket& entry, const zavik_header& h) const override {
        return h.ack_num == after(entry, entry.own_isn) && window::within(entry, h);
    }

    bool expected(enhanced_socket& entry, const zavik_header& h) const override { return window::expected(entry, h); }
    bool copy_of_last(enhanced_socket& entry, const zavik_header& h) const override { return window::copy(entry, h); }
    bool room_for(enhanced_socket& entry, const zavik_header& h) const override { return window::room_for(entry, h); }
    void take(enhanced_socket& entry, const zavik_header& h) const override { window::take(entry, h); }
    void deliver(enhanced_socket& entry, const zavik_pdu& pdu) const override { window::deliver(entry, pdu); }
    pdu_fields ack(enhanced_socket& entry, const zavik_header* answering) const override {
        return window::ack(entry, answering);
    }
    event_log::send_note ack_note(enhanced_socket& entry) const override {
        return {.acknowledges =
                    settings_of(entry).selective ? event_log::ack_kind::selective : event_log::ack_kind::cumulative};
    }

    // The socket stays ESTABLISHED with messages in flight.
    bool awaits_acks(enhanced_socket& /*entry*/, protocol_state state) const override { return state == ESTABLISHED; }
    bool acknowledges_current(enhanced_socket& entry, const zavik_header& h) const override {
        return window::acknowledges(entry, h);
    }
    void note_acknowledged(enhanced_socket& entry, const zavik_header& h) const override {
        window::take_cumulative(entry, h);
    }
    void take_ack(enhanced_socket& entry, const zavik_header& h) const override { window::take_ack(entry, h); }
};

}  // namespace

// Written by the sending side while the reception side may answer with it.
std::uint32_t own_next(enhanced_socket& entry) { return load_number(entry.next_to_send); }

bool in_window(enhanced_socket& entry, std::uint32_t n) {
    const std::uint32_t mask = settings_of(entry).number_mask();
    return ((n - entry.own_isn) & mask) <= ((own_next(entry) - entry.own_isn) & mask);
}

std::uint32_t after(enhanced_socket& entry, std::uint32_t n) { return (n + 1) & settings_of(entry).number_mask(); }

bool passive(enhanced_socket& entry) { return load_port(entry) != 0; }

void reset_answer(enhanced_socket& entry, const zavik_header& h) {
    told(entry).step_taken(step::reset_sent);
    send_to_peer(entry, {.ack_num = h.seq_num, .syn = 1, .fin = 1});
}

void fin_ack_answer(enhanced_socket& entry, const zavik_header& h) {
    send_to_peer(entry, {.ack_num = after(entry, h.seq_num), .ack = 1, .fin = 1});
    told(entry).step_taken(step::fin_ack_sent);
}

// A passive socket goes back to ACCEPTING for the next client, unless its
// program is closing it (a window's close waits for the window to drain):
// the close would end on the next client's connection, closing it half-open.
void end_connection(enhanced_socket& entry) {
    const bool closed_by_program = settings_of(entry).windowed() && window::closing(entry);
    if (settings_of(entry).windowed()) window::connection_over(entry);
    if (!passive(entry) || closed_by_program) return store_state(entry, CLOSED);
    entry.peer_isn = 0;
    store_state(entry, ACCEPTING);
}

// From the SYN's number (a reset of the SYN, the SYN-ACK's own_isn + 1) to
// one past the last number sent (a FIN-ACK).
bool answers_connection_of(enhanced_socket& entry, const zavik_header& h) {
    const bool syn = session_numbers().kind_of(h, IDLE) == pdu_kind::syn;
    if (load_number(entry.connection) == 0 || syn) return false;
    const std::uint32_t mask = settings_of(entry).number_mask();
    return ((h.ack_num - entry.own_isn) & mask) <= ((own_next(entry) - entry.own_isn) & mask) + 1;
}

zavik_pdu fin_of(enhanced_socket& entry) {
    return build_pdu(entry, {.seq_num = own_next(entry), .ack_num = entry.next_expected, .fin = 1});
}

call_start close(enhanced_socket& entry) {
    const zavik_pdu fin = fin_of(entry);
    // Reset meanwhile: the peer holds no connection, nothing to tell it.
    if (!move_state(entry, ESTABLISHED, CLOSING)) return {call_start::done, 0};
    told(entry).step_taken(step::fin_sent);
    send_noted(entry, fin, {.which = zavik::event_log::copy::first});
    return call_waiting(entry, fin, until_fin_ack, call_kind::session_close);
}

int finish_close(enhanced_socket& entry, look_outcome outcome) {
    if (outcome == look_outcome::answered) return 0;
    told(entry).gave_up("FIN ACK", settings_of(entry).retries);
    return -1;
}

int finish_send(enhanced_socket& entry, const answer_wait& wait, look_outcome outcome) {
    if (outcome == look_outcome::closed) return send_ended_by_close(entry);
    // Out of resends, the connection is over: a passive socket accepts the
    // next client, as its SYN-ACK cycle's give-up does, where CLOSED would
    // ignore every SYN to come.
    const bool passive_side = passive(entry);
    if (outcome != look_outcome::answered && move_state(entry, WAITING, passive_side ? ACCEPTING : CLOSED)) {
        if (passive_side) entry.peer_isn = 0;
        told(entry).gave_up("ACK", settings_of(entry).retries);
        return -1;
    }
    // The state may have moved on since the answer (a FIN after the ACK):
    // the acknowledgment on this very connection decides.
    // Acknowledged at or past the message: another thread's later message
    // may have been acknowledged since.
    const std::uint32_t past_it = after(entry, wait.pdu.header.seq_num);
    const std::uint32_t mask = settings_of(entry).number_mask();
    const std::uint32_t acknowledged_beyond = (load_number(entry.acknowledged) - past_it) & mask;
    if (load_number(entry.connection) == wait.connection && acknowledged_beyond <= ((own_next(entry) - past_it) & mask))
        return wait.size;
    told(entry).step_taken(step::send_failed_connection_lost);  // reset, closed or replaced by the peer
    return -1;
}

bool connection_lost(enhanced_socket& entry) {
    return load_number(entry.connection) != 0 && load_state(entry) != ESTABLISHED;
}

bool send_in_flight(enhanced_socket& entry) {
    return !settings_of(entry).windowed() && load_state(entry) == WAITING && holds_connection(entry, WAITING);
}

int send_while_sending(enhanced_socket& entry) {
    told(entry).step_taken(step::send_while_sending);
    return -1;
}

int send_without_connection(enhanced_socket& entry) {
    told(entry).step_taken(step::send_without_connection);
    return -1;
}

}  // namespace zavik::engine::session

namespace zavik::engine {

const numbering& window_numbers() {
    static const session::window_numbering& the_numbering = *new session::window_numbering;
    return the_numbering;
}

const numbering& session_numbers() {
    // Never destroyed: the reception thread may still read it at exit.
    static const session::session_numbering& the_numbering = *new session::session_numbering;
    return the_numbering;
}

}  // namespace zavik::engine
