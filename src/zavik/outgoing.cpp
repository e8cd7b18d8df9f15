// What the engine sends: one builder of PDU headers and one retransmission
// loop, shared by the handshake's two sides and the data transfer.
#include "engine.h"
#include "world.h"

namespace zavik::engine {

zavik_pdu build_pdu(enhanced_socket& entry, const pdu_fields& fields, zavik_payload payload) {
    zavik_pdu pdu{};
    pdu.header.source_port = load_port(entry);
    pdu.header.dest_port = entry.dist_addr.port;
    pdu.header.seq_num = fields.seq_num;
    pdu.header.ack_num = fields.ack_num;
    pdu.header.syn = fields.syn;
    pdu.header.ack = fields.ack;
    pdu.payload = payload;
    return pdu;
}

int send_noted(const zavik_pdu& pdu, const zavik_sock_addr& to, event_log::send_note note) {
    event_log::note_next_send(note);
    return world::send_pdu(pdu, to);
}

void resend_until_answered(enhanced_socket& entry, const zavik_pdu& pdu, const resend_rule& rule) {
    for (;;) {
        world::wait_one_period();
        if (rule.before_look != nullptr) rule.before_look();
        const protocol_state state = load_state(entry);
        if (rule.answered(state)) return;
        if (state == rule.resend_while) send_noted(pdu, entry.dist_addr, {.which = event_log::copy::resend});
        if (rule.still_waiting != nullptr) rule.still_waiting();
    }
}

}  // namespace zavik::engine
