// The default numbering: the alternating bit of NoSeqLoc and NoSeqDist
// (numbering.h), with the default mode's reading of the flags.
#include "numbering.h"

namespace zavik::engine {

namespace {

// The retransmission ends once the handshake is known to be over: a socket
// that has moved on from ESTABLISHED (sending, or closed) completed it too,
// and a cycle that only stopped on ESTABLISHED could miss that state and run
// for ever.
bool handshake_over(protocol_state state) { return state == ESTABLISHED || state == WAITING || state == CLOSED; }
constexpr resend_rule until_connection_ack{by_state<handshake_over>, SYN_RECEIVED, step::none, step::syn_ack_sent};

bool connected(protocol_state state) { return state == ESTABLISHED; }
constexpr resend_rule until_syn_ack{by_state<connected>, SYN_SENT, step::connect_look, step::none};

bool acknowledged(protocol_state state) { return state == ESTABLISHED; }
constexpr resend_rule until_ack{by_state<acknowledged>, WAITING, step::none, step::none};

// The peer never completed the handshake: the socket waits for a new SYN,
// with the numbers of a socket that never had a connection.  Held in
// CLOSING, which no PDU acts on, while the numbers are reset, so that a
// handshake completed at the last moment is kept and a new SYN finds them
// reset.
void accept_again(enhanced_socket& entry, const answer_wait& /*cycle: one connection a socket*/) {
    if (!move_state(entry, SYN_RECEIVED, CLOSING)) return;
    entry.NoSeqLoc = 0;
    entry.NoSeqDist = 0;
    told(entry).gave_up_handshake(settings_of(entry).retries);
    store_state(entry, ACCEPTING);
}

// Only a socket on a connection has a peer; a socket that is merely bound
// (also WAITING) has none and answers nothing.
bool has_peer(const enhanced_socket& entry) { return entry.dist_addr.ip_addr != nullptr; }

signed char expected_number(const enhanced_socket& entry) { return static_cast<signed char>(entry.NoSeqDist & 1); }
signed char last_number(const enhanced_socket& entry) { return static_cast<signed char>(expected_number(entry) ^ 1); }

class alternating final : public numbering {
   public:
    // The flags read loosely, as the default mode always has: a SYN of 1 on
    // an accepting socket opens, whatever its other flags; otherwise FIN is
    // not read and any SYN value but 0 counts as set, so that the codec's
    // kind of what is left gives a SYN-ACK, an ACK or data, and a SYN (not
    // on an accepting socket) or an ACK flag past 1 is other.
    pdu_kind kind_of(const zavik_header& h, protocol_state state) const override {
        if (h.syn == 1 && state == ACCEPTING) return pdu_kind::syn;
        const pdu_kind read = wire::kind_of(h.syn != 0 ? 1 : 0, h.ack, 0);
        return read == pdu_kind::syn ? pdu_kind::other : read;
    }

    // The active side opens with sequence number 0 and nothing else; a SYN
    // with another number, taken as the peer's counter, would make its first
    // message pass for a copy and never be delivered.
    bool takes_syn(enhanced_socket& /*entry*/, const zavik_header& h) const override { return h.seq_num == 0; }
    // The SYN-ACK carries the counter the socket had before the SYN.
    zavik_pdu take_syn(enhanced_socket& entry, const zavik_header& h) const override {
        const zavik_pdu syn_ack = build_pdu(entry, {.ack_num = widen(entry.NoSeqDist), .syn = 1, .ack = 1});
        entry.NoSeqLoc = static_cast<signed char>((entry.NoSeqLoc + 1) % 2);
        entry.NoSeqDist = narrow(h.seq_num);
        return syn_ack;
    }
    void trace_syn_received(enhanced_socket& entry, const zavik_header& /*h*/) const override {
        told(entry).syn_taken(entry.dist_addr);
    }
    // Never met: a SYN is read as one only on an accepting socket.
    void syn_on_a_connection(enhanced_socket& /*entry*/, const zavik_header& /*h*/,
                             protocol_state /*state*/) const override {}
    const resend_rule& cycle_rule() const override { return until_connection_ack; }
    cycle_give_up cycle_end() const override { return accept_again; }
    bool half_open(enhanced_socket& /*entry*/, protocol_state state) const override { return state == SYN_RECEIVED; }
    bool completes(enhanced_socket& /*entry*/, const zavik_header& /*h*/) const override { return true; }
    bool completes_with_data(enhanced_socket& /*entry*/, const zavik_header& /*h*/) const override { return true; }

    zavik_pdu open(enhanced_socket& entry, const zavik_sock_addr& addr) const override {
        entry.dist_addr = addr;
        entry.NoSeqLoc = 0;
        return build_pdu(entry, {.seq_num = widen(entry.NoSeqLoc), .syn = 1});
    }
    const resend_rule& syn_rule() const override { return until_syn_ack; }
    bool answers_own_syn(enhanced_socket& /*entry*/, const zavik_header& /*h*/) const override { return true; }
    // The number is stored before ESTABLISHED announces the connection.
    void take_syn_ack(enhanced_socket& entry, const zavik_header& h) const override {
        entry.NoSeqDist = narrow(h.seq_num);
    }
    bool syn_ack_again(enhanced_socket& /*entry*/, const zavik_header& h, protocol_state state) const override {
        return state == ESTABLISHED && h.syn == 1;
    }
    event_log::send_note connection_ack_note() const override { return {.kind = event_log::pdu_kind::conn_ack}; }

    bool on_a_connection(enhanced_socket& entry, protocol_state state) const override {
        return state == ESTABLISHED || (state == WAITING && has_peer(entry));
    }
    bool expected(enhanced_socket& entry, const zavik_header& h) const override {
        return h.seq_num == widen(expected_number(entry));
    }
    bool copy_of_last(enhanced_socket& entry, const zavik_header& h) const override {
        return h.seq_num == widen(last_number(entry));
    }
    void take(enhanced_socket& entry, const zavik_header& /*h*/) const override {
        entry.NoSeqDist = last_number(entry);
    }
    void out_of_window(enhanced_socket& /*entry*/) const override {}  // any other number: no reply
    pdu_fields ack(enhanced_socket& entry, const zavik_header* /*answering*/) const override {
        return {.ack_num = widen(entry.NoSeqDist), .ack = 1};
    }
    // NoSeqLoc already names the next message.
    bool acknowledges_current(enhanced_socket& entry, const zavik_header& h) const override {
        return h.ack_num == widen(entry.NoSeqLoc);
    }
    void note_acknowledged(enhanced_socket& /*entry*/, const zavik_header& /*h*/) const override {}

    // Alternating bit: the next message carries the other number.  Written
    // before WAITING, which publishes it to the ACK test, and both before the
    // first copy leaves: an ACK of that copy that came back before WAITING
    // would find the socket ESTABLISHED and be lost.
    zavik_pdu next_data(enhanced_socket& entry, char* mesg, int mesg_size) const override {
        const zavik_pdu data = build_pdu(entry, {.seq_num = widen(entry.NoSeqLoc)}, {mesg, mesg_size});
        entry.NoSeqLoc = static_cast<signed char>((entry.NoSeqLoc + 1) % 2);
        return data;
    }
    bool announce_waiting(enhanced_socket& entry) const override {
        store_state(entry, WAITING);
        return true;
    }
    const resend_rule& ack_rule() const override { return until_ack; }
    call_kind send_call() const override { return call_kind::send; }

    // The default mode answers nothing that belongs to no connection.
    bool resets_data(enhanced_socket& /*entry*/, protocol_state /*state*/) const override { return false; }
    bool resets_answers(enhanced_socket& /*entry*/, protocol_state /*state*/) const override { return false; }
};

}  // namespace

const numbering& alternating_bit() {
    // Never destroyed: the reception thread may still read it at exit.
    static const alternating& the_numbering = *new alternating;
    return the_numbering;
}

}  // namespace zavik::engine
