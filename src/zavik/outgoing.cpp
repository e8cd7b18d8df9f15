// What the engine sends: one builder of PDU headers and one retransmission
// loop, shared by the handshake's two sides and the data transfer; and what it
// hands the application buffer, with the event log's line for each.
#include "api/zavik_core.h"
#include "engine.h"
#include "options.h"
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
    pdu.header.fin = fields.fin;
    pdu.payload = payload;
    return pdu;
}

void log_refused_message(enhanced_socket& entry, std::int32_t size) {
    if (event_log::enabled()) event_log::message_queued(descriptor_of(entry), size, true);
}

// Stamped before the put and written in the same step: once queued, the
// message may be taken at once, and the reader's line comes after this one.
void queue_message(enhanced_socket& entry, const zavik_payload& payload) {
    const event_log::step putting;
    const bool queued = app_buffer_put(payload) == 0;
    if (event_log::enabled()) event_log::message_queued(descriptor_of(entry), payload.size, !queued);
}

int send_noted(const zavik_pdu& pdu, const zavik_sock_addr& to, event_log::send_note note) {
    event_log::note_next_send(note);
    return world::send_pdu(pdu, to);
}

namespace {

// The wait is over: its answer came, or its connection was replaced.
bool wait_over(enhanced_socket& entry, const resend_rule& rule, std::uint32_t connection) {
    const protocol_state state = load_state(entry);
    return rule.answered(state) || load_number(entry.connection) != connection;
}

// One period, or less with prompt returns: whether the answer ended it early,
// in which case no look happens.
bool answered_early(enhanced_socket& entry, const resend_rule& rule, std::uint32_t connection) {
    if (!options::current().prompt) {
        world::wait_one_period();
        return false;
    }
    return world::wait_period_or_answer([&entry, &rule, connection] { return wait_over(entry, rule, connection); });
}

bool out_of_resends(int resent) {
    const int retries = options::current().retries;
    return retries >= 0 && resent >= retries;
}

}  // namespace

bool resend_until_answered(enhanced_socket& entry, const zavik_pdu& pdu, const resend_rule& rule,
                           std::uint32_t connection) {
    for (int resent = 0;;) {
        if (answered_early(entry, rule, connection)) return true;
        if (rule.before_look != nullptr) rule.before_look();
        const protocol_state state = load_state(entry);
        if (rule.answered(state) || load_number(entry.connection) != connection) return true;
        if (out_of_resends(resent)) return false;
        if (state == rule.resend_while) {
            send_noted(pdu, entry.dist_addr, {.which = event_log::copy::resend});
            ++resent;
        }
        if (rule.still_waiting != nullptr) rule.still_waiting();
    }
}

}  // namespace zavik::engine
