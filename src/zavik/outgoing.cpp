// What the engine sends: one builder of PDU headers and one retransmission
// loop, shared by the handshake's two sides and the data transfer; and what it
// hands the application buffer, with the event log's line for each.
#include <optional>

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
    if (event_log::enabled()) event_log::message_queued(world::now_usec(), descriptor_of(entry), size, true);
}

// The time is read before the put: once queued, the message may be taken
// (and logged) by the reader before this thread writes its line.
void queue_message(enhanced_socket& entry, const zavik_payload& payload) {
    const std::uint64_t when = event_log::enabled() ? world::now_usec() : 0;
    const bool queued = app_buffer_put(payload) == 0;
    if (event_log::enabled()) event_log::message_queued(when, descriptor_of(entry), payload.size, !queued);
}

int send_noted(const zavik_pdu& pdu, const zavik_sock_addr& to, event_log::send_note note) {
    event_log::note_next_send(note);
    return world::send_pdu(pdu, to);
}

std::uint64_t period_usec() {
    const int period_ms = options::current().period_ms;
    return period_ms > 0 ? static_cast<std::uint64_t>(period_ms) * 1000u
                         : static_cast<std::uint64_t>(period_seconds) * 1000000u;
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

enum class look_outcome : std::uint8_t { answered, out_of_resends, waiting };

// One look of a wait, a period after the last: the answer, the end of the
// resends, or one more copy of the PDU.  The one retransmission step of the
// engine, for the calls' waits and the SYN-ACK cycles alike.
look_outcome look_once(enhanced_socket& entry, const zavik_pdu& pdu, const resend_rule& rule, std::uint32_t connection,
                       int& resent) {
    if (rule.before_look != nullptr) rule.before_look();
    const protocol_state state = load_state(entry);
    if (rule.answered(state) || load_number(entry.connection) != connection) return look_outcome::answered;
    if (out_of_resends(resent)) return look_outcome::out_of_resends;
    if (state == rule.resend_while) {
        send_noted(pdu, entry.dist_addr, {.which = event_log::copy::resend});
        ++resent;
    }
    if (rule.still_waiting != nullptr) rule.still_waiting();
    return look_outcome::waiting;
}

// ---- The SYN-ACK cycles: one timer a socket ----------------------------------

struct syn_ack_cycle {
    bool running = false;
    std::uint64_t number = 0;
    std::uint64_t due_usec = 0;
    zavik_pdu syn_ack{};  // no payload
    const resend_rule* rule = nullptr;
    std::uint32_t connection = 0;
    int resent = 0;
    cycle_give_up give_up = nullptr;
};

syn_ack_cycle cycles[table_size];
std::uint64_t cycles_started = 0;

syn_ack_cycle& cycle_of(const enhanced_socket& entry) { return cycles[descriptor_of(entry)]; }

void look_now(enhanced_socket& entry, syn_ack_cycle& cycle) {
    switch (look_once(entry, cycle.syn_ack, *cycle.rule, cycle.connection, cycle.resent)) {
        case look_outcome::answered:
            cycle.running = false;
            return;
        case look_outcome::out_of_resends:
            cycle.running = false;
            return cycle.give_up(entry, cycle.connection);
        case look_outcome::waiting:
            cycle.due_usec = world::now_usec() + period_usec();
            return;
    }
}

}  // namespace

bool resend_until_answered(enhanced_socket& entry, const zavik_pdu& pdu, const resend_rule& rule,
                           std::uint32_t connection) {
    for (int resent = 0;;) {
        if (answered_early(entry, rule, connection)) return true;
        switch (look_once(entry, pdu, rule, connection, resent)) {
            case look_outcome::answered:
                return true;
            case look_outcome::out_of_resends:
                return false;
            case look_outcome::waiting:
                break;
        }
    }
}

bool start_syn_ack_cycle(enhanced_socket& entry, const zavik_pdu& syn_ack, const resend_rule& rule,
                         std::uint32_t connection, cycle_give_up give_up) {
    syn_ack_cycle& cycle = cycle_of(entry);
    cycle = {.running = true,
             .number = ++cycles_started,
             .due_usec = world::now_usec() + period_usec(),
             .syn_ack = syn_ack,
             .rule = &rule,
             .connection = connection,
             .give_up = give_up};
    if (world::cycle_started(descriptor_of(entry), cycle.number)) return true;
    cycle.running = false;
    return false;
}

std::optional<std::uint64_t> next_cycle_due() {
    std::optional<std::uint64_t> earliest;
    const int count = socket_desc.load(std::memory_order_acquire);
    for (int index = 0; index < count; ++index) {
        const syn_ack_cycle& cycle = cycles[index];
        if (cycle.running && (!earliest || cycle.due_usec < *earliest)) earliest = cycle.due_usec;
    }
    return earliest;
}

void fire_due_cycles(std::uint64_t now_usec) {
    const int count = socket_desc.load(std::memory_order_acquire);
    for (int index = 0; index < count; ++index) {
        syn_ack_cycle& cycle = cycles[index];
        if (cycle.running && cycle.due_usec <= now_usec) look_now(tab_sockets[index], cycle);
    }
}

bool cycle_running(const enhanced_socket& entry, std::uint64_t cycle) {
    const syn_ack_cycle& current = cycle_of(entry);
    return current.running && current.number == cycle;
}

void look_at_cycle(enhanced_socket& entry) {
    syn_ack_cycle& cycle = cycle_of(entry);
    if (cycle.running) look_now(entry, cycle);
}

// With prompt returns a wait ends as soon as its answer comes, with no look:
// so does a cycle, at the change that answers it.
void state_announced(enhanced_socket& entry) {
    world::state_changed();
    if (!options::current().prompt) return;
    syn_ack_cycle& cycle = cycle_of(entry);
    if (!cycle.running) return;
    // Read without the preemption point of load_state: this is the same step.
    const protocol_state state = std::atomic_ref<protocol_state>(entry.socket.state).load(std::memory_order_acquire);
    if (cycle.rule->answered(state) || load_number(entry.connection) != cycle.connection) cycle.running = false;
}

}  // namespace zavik::engine
