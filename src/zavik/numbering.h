// The two ways a connection numbers its PDUs, under the one state machine
// (process.cpp for incoming PDUs, connect.cpp, transfer.cpp and
// socket_table.cpp for the calls): what the machine asks of the numbers at
// each step.  Internal.
//
// The alternating bit (the default): the 8-bit counters NoSeqLoc and
// NoSeqDist.  A sender's data PDU carries its NoSeqLoc, which flips after
// the first copy; the receiver expects NoSeqDist's low bit (the active side's
// -1 expects the passive side's 1).  The expected number is taken, delivered
// once and acknowledged with the flipped NoSeqDist; the other number is a
// copy of the message already taken and is acknowledged again without
// delivery.  An ACK ends a wait when its ack_num equals the sender's
// NoSeqLoc, the number the receiver expects next.
//
// Session numbers (option session=1): connections that late datagrams and
// restarts cannot fool.  32-bit numbers from a random initial number on each
// side, a FIN on close, a reset for a PDU that belongs to no connection, and
// a question to the old peer before a new SYN replaces its connection.
// model/session.md gives the design and its tables; model/zavik_session.pml
// checks it.  The PDUs (syn ack fin, seq_num, ack_num); own_next is the
// number of this side's next data PDU or FIN, expected the next number from
// the peer:
//   SYN       1 0 0  own_isn (never 0)   0: the session marker (a default SYN is 0, 0xFFFFFFFF)
//   SYN-ACK   1 1 0  own_isn             the SYN's number + 1
//   ACK       0 1 0  own_next            expected (the connection ACK too: the SYN-ACK's number + 1)
//   data      0 0 0  own_next            expected
//   FIN       0 0 1  own_next            expected
//   FIN-ACK   0 1 1  0xFFFFFFFF          the FIN's number + 1
//   reset     1 0 1  0xFFFFFFFF          the number of the PDU it answers
#pragma once

#include "engine.h"
#include "wire.h"

namespace zavik::engine {

// A PDU's kind, as the numbering reads its flags: session mode reads the
// codec's kind of all three (wire::kind_of), the default mode its own loose
// reading of SYN and ACK, by the socket's state (alternating_bit.cpp).  FIN,
// FIN-ACK and reset only exist in session mode.  A PDU the numbering does
// not take is other, and dropped.
using pdu_kind = wire::kind;

class numbering {
   public:
    virtual ~numbering() = default;

    virtual pdu_kind kind_of(const zavik_header& h, protocol_state state) const = 0;

    // ---- Opening, passive side
    // Whether the SYN may open a connection (or, on one, be asked about).
    virtual bool takes_syn(enhanced_socket& entry, const zavik_header& h) const = 0;
    // Takes the SYN's numbers; the SYN-ACK to answer with.  The peer's
    // address is in place; the state is SYN_RECEIVED once this returns.
    virtual zavik_pdu take_syn(enhanced_socket& entry, const zavik_header& h) const = 0;
    virtual void trace_syn_received(enhanced_socket& entry, const zavik_header& h) const = 0;
    // A SYN on a socket that holds a connection: the challenge.
    virtual void syn_on_a_connection(enhanced_socket& entry, const zavik_header& h, protocol_state state) const = 0;
    // The SYN-ACK cycle: when it ends, and what it does out of resends.
    virtual const resend_rule& cycle_rule() const = 0;
    virtual cycle_give_up cycle_end() const = 0;
    // Whether the socket is half-open: a passive socket in SYN_RECEIVED.
    virtual bool half_open(enhanced_socket& entry, protocol_state state) const = 0;
    // The connection ACK completes the handshake, or data does.
    virtual bool completes(enhanced_socket& entry, const zavik_header& h) const = 0;
    virtual bool completes_with_data(enhanced_socket& entry, const zavik_header& h) const = 0;

    // ---- Opening, active side
    // Resets the numbers for a new connection; the SYN to send.
    virtual zavik_pdu open(enhanced_socket& entry, const zavik_sock_addr& addr) const = 0;
    virtual const resend_rule& syn_rule() const = 0;
    virtual bool answers_own_syn(enhanced_socket& entry, const zavik_header& h) const = 0;
    virtual void take_syn_ack(enhanced_socket& entry, const zavik_header& h) const = 0;
    // A SYN-ACK again on the connection: its connection ACK was lost.
    virtual bool syn_ack_again(enhanced_socket& entry, const zavik_header& h, protocol_state state) const = 0;
    virtual event_log::send_note connection_ack_note() const = 0;

    // ---- Data and acknowledgements
    // Whether the socket holds a connection that takes data or ACKs.
    virtual bool on_a_connection(enhanced_socket& entry, protocol_state state) const = 0;
    virtual bool expected(enhanced_socket& entry, const zavik_header& h) const = 0;
    virtual bool copy_of_last(enhanced_socket& entry, const zavik_header& h) const = 0;
    virtual void take(enhanced_socket& entry, const zavik_header& h) const = 0;
    // Neither the next number nor the last: dropped without a reply.
    virtual void out_of_window(enhanced_socket& entry) const = 0;
    // Whether the socket may take the data PDU: room in the application
    // buffer for it (and, in a window, for the messages it waits behind).
    virtual bool room_for(enhanced_socket& entry, const zavik_header& /*h*/) const {
        return !owner_of(entry).world().buffer_full();
    }
    // Hands a message taken to the application buffer (a window's may hold
    // it until the messages before it have come).
    virtual void deliver(enhanced_socket& entry, const zavik_pdu& pdu) const {
        queue_message(entry, pdu.payload);
        told(entry).step_taken(step::data_delivered);
    }
    // The ACK of what the socket has taken, the connection ACK included;
    // answering: the data PDU it answers, or null.
    virtual pdu_fields ack(enhanced_socket& entry, const zavik_header* answering) const = 0;
    // What the event log says of a data PDU's ACK: a window's, its kind.
    virtual event_log::send_note ack_note(enhanced_socket& /*entry*/) const { return {}; }
    // Whether the socket waits for ACKs in that state: a message in flight.
    virtual bool awaits_acks(enhanced_socket& /*entry*/, protocol_state state) const { return state == WAITING; }
    // Whether the PDU acknowledges the message in flight (an ACK, or a FIN).
    virtual bool acknowledges_current(enhanced_socket& entry, const zavik_header& h) const = 0;
    virtual void note_acknowledged(enhanced_socket& entry, const zavik_header& h) const = 0;
    // An ACK that acknowledges: the numbers already name the next message;
    // the wait ends.
    virtual void take_ack(enhanced_socket& entry, const zavik_header& h) const {
        note_acknowledged(entry, h);
        store_state(entry, ESTABLISHED);
    }

    // ---- Sending
    // The next data PDU, its number taken; WAITING announced (false: the
    // connection is gone meanwhile, the send returns -1).
    virtual zavik_pdu next_data(enhanced_socket& entry, char* mesg, int mesg_size) const = 0;
    virtual bool announce_waiting(enhanced_socket& entry) const = 0;
    virtual const resend_rule& ack_rule() const = 0;
    virtual call_kind send_call() const = 0;

    // ---- PDUs that belong to no connection here
    // Whether the socket answers them with a reset (session mode): a passive
    // socket still accepting, an active one without a connection.
    virtual bool resets_data(enhanced_socket& entry, protocol_state state) const = 0;
    virtual bool resets_answers(enhanced_socket& entry, protocol_state state) const = 0;
};

const numbering& alternating_bit();
const numbering& session_numbers();
const numbering& window_numbers();
inline const numbering& numbering_of(const enhanced_socket& entry) {
    const options::settings& settings = settings_of(entry);
    if (!settings.session) return alternating_bit();
    return settings.windowed() ? window_numbers() : session_numbers();
}

}  // namespace zavik::engine
