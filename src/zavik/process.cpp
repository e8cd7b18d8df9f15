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
#include <cstdio>
#include <system_error>
#include <thread>

#include "api/zavik_core.h"
#include "engine.h"

using namespace zavik::engine;

namespace {

enhanced_socket* find_socket(std::uint16_t dest_port) {
    const int count = socket_desc.load(std::memory_order_acquire);
    for (int index = 0; index < count; ++index) {
        if (load_port(tab_sockets[index]) == dest_port) return &tab_sockets[index];
    }
    return nullptr;
}

zavik_pdu build_reply(enhanced_socket& entry, std::uint8_t syn, signed char ack_counter) {
    zavik_pdu reply{};
    reply.header.source_port = load_port(entry);
    reply.header.dest_port = entry.dist_addr.port;
    reply.header.seq_num = 0xFFFFFFFFu;
    reply.header.ack_num = widen(ack_counter);
    reply.header.syn = syn;
    reply.header.ack = 1;
    return reply;
}

// The retransmission ends once the handshake is known to be over: a socket
// that has moved on from ESTABLISHED (sending, or closed) completed it too,
// and a cycle that only stopped on ESTABLISHED could miss that state and run
// for ever.
bool handshake_over(protocol_state state) { return state == ESTABLISHED || state == WAITING || state == CLOSED; }

void resend_syn_ack_until_established(enhanced_socket* entry, zavik_pdu syn_ack) {
    for (;;) {
        sleep_one_period();
        const protocol_state state = load_state(*entry);
        if (handshake_over(state)) return;
        if (state == SYN_RECEIVED) IP_send(syn_ack, entry->dist_addr);
        std::puts("PDU SYN ACK envoyé");
    }
}

void run_on_own_thread(enhanced_socket* entry, zavik_pdu syn_ack) {
    try {
        std::thread(resend_syn_ack_until_established, entry, syn_ack).detach();
    } catch (const std::system_error&) {
        // Without the cycle a lost SYN-ACK is still made good: the peer's
        // resent SYNs are ignored, but its first data PDU completes the
        // handshake.
    }
}

void start_syn_ack_cycle(enhanced_socket& entry, const zavik_pdu& syn_ack) {
    std::puts("PDU SYN ACK envoyé");
    run_syn_ack_cycle(&entry, syn_ack);
}

void on_syn(enhanced_socket& entry, const zavik_header& header, const zavik_sock_addr& addr) {
    std::puts("PDU SYN recu");
    store_state(entry, SYN_RECEIVED);
    entry.dist_addr = addr;
    const zavik_pdu syn_ack = build_reply(entry, 1, entry.NoSeqDist);
    display_zavik_sock_addr(entry.dist_addr, "à l'adresse:");
    IP_send(syn_ack, entry.dist_addr);
    entry.NoSeqLoc = static_cast<signed char>((entry.NoSeqLoc + 1) % 2);
    entry.NoSeqDist = narrow(header.seq_num);
    store_state(entry, SYN_RECEIVED);  // publishes the peer's address and numbers
    start_syn_ack_cycle(entry, syn_ack);
}

void on_syn_ack(enhanced_socket& entry, const zavik_header& header) {
    std::puts("PDU SYN ACK recu");
    // The number is stored before ESTABLISHED announces the connection.
    entry.NoSeqDist = narrow(header.seq_num);
    store_state(entry, ESTABLISHED);
    IP_send(build_reply(entry, 0, entry.NoSeqDist), entry.dist_addr);
    std::puts("PDU ACK de connexion envoyé");
}

void on_repeated_syn_ack(enhanced_socket& entry) {
    std::puts("PDU SYN ACK recu a nouveau");
    IP_send(build_reply(entry, 0, entry.NoSeqDist), entry.dist_addr);
}

void complete_handshake(enhanced_socket& entry) {
    std::puts("PDU ACK de connexion recu, connexion etablie");
    store_state(entry, ESTABLISHED);
}

// A copy of the message already taken: acknowledged again, not delivered.
void acknowledge_copy(enhanced_socket& entry) {
    std::puts("PDU dat recu ");
    std::puts("copie deja recue, acquittee a nouveau sans livraison");
    IP_send(build_reply(entry, 0, entry.NoSeqDist), entry.dist_addr);
}

void on_data(enhanced_socket& entry, const zavik_pdu& pdu) {
    const signed char expected = static_cast<signed char>(entry.NoSeqDist & 1);
    const signed char copy_of_last = static_cast<signed char>(expected ^ 1);
    if (pdu.header.seq_num == widen(expected)) {
        std::puts("PDU dat recu ");
        entry.NoSeqDist = copy_of_last;
        IP_send(build_reply(entry, 0, entry.NoSeqDist), entry.dist_addr);
        app_buffer_put(pdu.payload);
        std::puts("data in the buffer");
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

bool is_data(const zavik_header& h) { return h.ack == 0 && h.syn == 0; }
bool is_plain_ack(const zavik_header& h) { return h.ack == 1 && h.syn == 0; }

}  // namespace

namespace zavik::engine {
syn_ack_cycle_runner run_syn_ack_cycle = run_on_own_thread;
}

extern "C" void process_received_PDU(zavik_pdu pdu, zavik_sock_addr addr) {
    display_zavik_pdu(pdu, "pdu reçu");
    enhanced_socket* found = find_socket(pdu.header.dest_port);
    if (found == nullptr) {
        std::puts("socket non trouvé");
        return;
    }
    enhanced_socket& entry = *found;
    const zavik_header& h = pdu.header;
    protocol_state state = load_state(entry);

    if (h.syn == 1 && state == ACCEPTING) return on_syn(entry, h, addr);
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
    if (is_plain_ack(h) && state == WAITING && h.ack_num == widen(entry.NoSeqLoc)) return on_ack(entry);
    if (is_data(h) && state == WAITING && has_peer(entry)) return on_copy_while_waiting(entry, pdu);
}
