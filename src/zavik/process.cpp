// Processing of every incoming PDU, on the reception thread: find the socket
// by port, then one branch by flags and state, tested in a fixed order.
//
// Sequence numbers follow an alternating bit.  A sender's data PDU carries
// its NoSeqLoc, which flips after the first copy; the receiver expects
// NoSeqDist's low bit (the active side's -1 expects the passive side's 1).
// The expected number is taken, delivered once and acknowledged with the
// flipped NoSeqDist; the other number is a copy of the message already taken
// and is acknowledged again without delivery.  An ACK ends a wait when its
// ack_num equals the sender's NoSeqLoc, the number the receiver expects next.
#include "api/zavik_core.h"
#include "engine.h"
#include "options.h"
#include "session.h"
#include "trace.h"
#include "world.h"

using namespace zavik::engine;
namespace trace = zavik::trace;

namespace {

enhanced_socket* find_socket(std::uint16_t dest_port) {
    const int count = socket_desc.load(std::memory_order_acquire);
    for (int index = 0; index < count; ++index) {
        if (load_port(tab_sockets[index]) == dest_port) return &tab_sockets[index];
    }
    return nullptr;
}

zavik_pdu build_reply(enhanced_socket& entry, std::uint8_t syn, signed char ack_counter) {
    return build_pdu(entry, {.ack_num = widen(ack_counter), .syn = syn, .ack = 1});
}

using zavik::event_log::send_note;
constexpr send_note data_ack{};
constexpr send_note connection_ack{.kind = zavik::event_log::pdu_kind::conn_ack};

void reply(enhanced_socket& entry, std::uint8_t syn, signed char ack_counter, send_note note) {
    send_noted(build_reply(entry, syn, ack_counter), entry.dist_addr, note);
}

// The retransmission ends once the handshake is known to be over: a socket
// that has moved on from ESTABLISHED (sending, or closed) completed it too,
// and a cycle that only stopped on ESTABLISHED could miss that state and run
// for ever.
bool handshake_over(protocol_state state) { return state == ESTABLISHED || state == WAITING || state == CLOSED; }

constexpr resend_rule until_connection_ack{handshake_over, SYN_RECEIVED, nullptr, trace::syn_ack_sent};

// The peer never completed the handshake: the socket waits for a new SYN,
// with the numbers of a socket that never had a connection.  Held in
// CLOSING, which no PDU acts on, while the numbers are reset, so that a
// handshake completed at the last moment is kept and a new SYN finds them
// reset.
void accept_again(enhanced_socket& entry) {
    if (!move_state(entry, SYN_RECEIVED, CLOSING)) return;
    entry.NoSeqLoc = 0;
    entry.NoSeqDist = 0;
    trace::gave_up_handshake(zavik::options::current().retries);
    store_state(entry, ACCEPTING);
}

void start_syn_ack_cycle(enhanced_socket& entry, const zavik_pdu& syn_ack) {
    trace::syn_ack_sent();
    // Without the cycle a lost SYN-ACK is still made good: the peer's resent
    // SYNs are ignored, but its first data PDU completes the handshake.
    const bool started = zavik::world::run_beside([&entry, syn_ack] {
        if (!resend_until_answered(entry, syn_ack, until_connection_ack)) accept_again(entry);
    });
    if (!started) trace::syn_ack_cycle_not_started();
}

void on_syn(enhanced_socket& entry, const zavik_header& header, const zavik_sock_addr& addr) {
    store_state(entry, SYN_RECEIVED);
    entry.dist_addr = addr;
    const zavik_pdu syn_ack = build_reply(entry, 1, entry.NoSeqDist);
    trace::syn_received(entry.dist_addr);
    send_noted(syn_ack, entry.dist_addr, {.which = zavik::event_log::copy::first});
    entry.NoSeqLoc = static_cast<signed char>((entry.NoSeqLoc + 1) % 2);
    entry.NoSeqDist = narrow(header.seq_num);
    store_state(entry, SYN_RECEIVED);  // publishes the peer's address and numbers
    start_syn_ack_cycle(entry, syn_ack);
}

void on_syn_ack(enhanced_socket& entry, const zavik_header& header) {
    trace::syn_ack_received();
    // The number is stored before ESTABLISHED announces the connection.
    entry.NoSeqDist = narrow(header.seq_num);
    store_state(entry, ESTABLISHED);
    reply(entry, 0, entry.NoSeqDist, connection_ack);
    trace::connection_ack_sent();
}

void on_repeated_syn_ack(enhanced_socket& entry) {
    trace::syn_ack_received_again();
    reply(entry, 0, entry.NoSeqDist, connection_ack);
}

void complete_handshake(enhanced_socket& entry) {
    trace::connection_ack_received();
    store_state(entry, ESTABLISHED);
}

// A copy of the message already taken: acknowledged again, not delivered.
void acknowledge_copy(enhanced_socket& entry) {
    trace::data_received();
    trace::copy_acknowledged_again();
    reply(entry, 0, entry.NoSeqDist, data_ack);
}

void on_data(enhanced_socket& entry, const zavik_pdu& pdu) {
    const signed char expected = static_cast<signed char>(entry.NoSeqDist & 1);
    const signed char copy_of_last = static_cast<signed char>(expected ^ 1);
    if (pdu.header.seq_num == widen(expected)) {
        if (app_buffer_full() != 0) {
            log_refused_message(entry, pdu.payload.size);
            return trace::data_refused_buffer_full();
        }
        trace::data_received();
        entry.NoSeqDist = copy_of_last;
        reply(entry, 0, entry.NoSeqDist, data_ack);
        queue_message(entry, pdu.payload);
        trace::data_delivered();
    } else if (pdu.header.seq_num == widen(copy_of_last)) {
        acknowledge_copy(entry);
    }
    // Any other number is neither the next message nor the last one: no reply.
}

// A socket that answers (WAITING on its own message) may still receive
// copies of the peer's last message, when its ACK was lost.  Unanswered, the
// peer would resend for ever while refusing this socket's data: acknowledge
// the copy again, deliver nothing.  New data stays refused here, since a
// connection carries one message at a time.
void on_copy_while_waiting(enhanced_socket& entry, const zavik_pdu& pdu) {
    const signed char copy_of_last = static_cast<signed char>((entry.NoSeqDist & 1) ^ 1);
    if (pdu.header.seq_num == widen(copy_of_last)) acknowledge_copy(entry);
}

// Only a socket on a connection has a peer; a socket that is merely bound
// (also WAITING) has none and answers nothing.
bool has_peer(const enhanced_socket& entry) { return entry.dist_addr.ip_addr != nullptr; }

void on_ack(enhanced_socket& entry) {
    // NoSeqLoc already names the next message; the ACK only ends the wait.
    store_state(entry, ESTABLISHED);
}

// The active side opens with sequence number 0 and nothing else; a SYN with
// another number, taken as the peer's counter, would make its first message
// pass for a copy and never be delivered.
bool is_opening_syn(const zavik_header& h) { return h.seq_num == 0; }

bool is_data(const zavik_header& h) { return h.ack == 0 && h.syn == 0; }
bool is_plain_ack(const zavik_header& h) { return h.ack == 1 && h.syn == 0; }

}  // namespace

extern "C" void process_received_PDU(zavik_pdu pdu, zavik_sock_addr addr) {
    trace::pdu_received(pdu);
    enhanced_socket* found = find_socket(pdu.header.dest_port);
    if (found == nullptr) {
        trace::socket_not_found();
        return;
    }
    enhanced_socket& entry = *found;
    if (zavik::options::current().session) return zavik::engine::session::process(entry, pdu, addr);
    const zavik_header& h = pdu.header;
    protocol_state state = load_state(entry);

    if (h.syn == 1 && state == ACCEPTING && is_opening_syn(h)) return on_syn(entry, h, addr);
    if (h.ack == 1 && h.syn != 0 && state == SYN_SENT) return on_syn_ack(entry, h);
    if (h.ack == 1 && h.syn == 1 && state == ESTABLISHED) return on_repeated_syn_ack(entry);
    if (is_plain_ack(h) && state == SYN_RECEIVED) return complete_handshake(entry);
    // Data on a half-open passive socket proves the peer holds the SYN-ACK:
    // the connection ACK was lost.  Complete, then take the data.
    if (is_data(h) && state == SYN_RECEIVED) {
        complete_handshake(entry);
        state = ESTABLISHED;
    }
    if (is_data(h) && state == ESTABLISHED) return on_data(entry, pdu);
    if (is_plain_ack(h) && state == WAITING && has_peer(entry) && h.ack_num == widen(entry.NoSeqLoc)) {
        return on_ack(entry);
    }
    if (is_data(h) && state == WAITING && has_peer(entry)) return on_copy_while_waiting(entry, pdu);
}
