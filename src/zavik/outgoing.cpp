// What the engine sends: one builder of PDU headers and one retransmission
// step, shared by the calls' waits and the SYN-ACK cycles; and what it hands
// the application buffer, with the event log's line for each.
#include <optional>

#include "engine.h"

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
    if (told(entry).records()) told(entry).message_refused(descriptor_of(entry), size);
}

// Recorded as of the moment the put began: once queued, the message may be
// taken (and recorded) by the reader at once.
void queue_message(enhanced_socket& entry, const zavik_payload& payload) {
    host& world = owner_of(entry).world();
    observer& watcher = told(entry);
    if (!watcher.records()) {
        world.buffer_put(payload);
        return;
    }
    watcher.message_delivered(descriptor_of(entry), payload.size, [&] { return world.buffer_put(payload); });
}

int send_noted(enhanced_socket& entry, const zavik_pdu& pdu, event_log::send_note note) {
    engine& owner = owner_of(entry);
    if (owner.holding_sends()) {
        owner.hold({pdu, entry.dist_addr, note});
        return pdu.payload.size;
    }
    owner.told().about_to_send(note);
    return owner.world().send_pdu(pdu, entry.dist_addr);
}

std::vector<held_send> engine::release_sends() {
    holding_sends_ = false;
    std::vector<held_send> sends;
    sends.swap(held_);
    return sends;
}

void engine::send_now(const held_send& send) {
    told().about_to_send(send.note);
    world().send_pdu(send.pdu, send.to);
}

namespace {

bool out_of_resends(const enhanced_socket& entry, int resent) {
    const int retries = settings_of(entry).retries;
    return retries >= 0 && resent >= retries;
}

// The wait's answer has come, or its connection was replaced.
bool wait_over(protocol_state state, enhanced_socket& entry, const answer_wait& wait) {
    return wait.rule->answered(state) || load_number(entry.connection) != wait.connection;
}

// One look of a wait, a period after the last: the answer, the end of the
// resends, or one more copy of the PDU.  The one retransmission step of the
// engine, for the calls' waits and the SYN-ACK cycles alike.
look_outcome look_once(enhanced_socket& entry, answer_wait& wait) {
    const resend_rule& rule = *wait.rule;
    told(entry).step_taken(rule.before_look);
    const protocol_state state = load_state(entry);
    if (wait_over(state, entry, wait)) return look_outcome::answered;
    if (out_of_resends(entry, wait.resent)) return look_outcome::out_of_resends;
    if (state == rule.resend_while) {
        send_noted(entry, wait.pdu, {.which = event_log::copy::resend});
        ++wait.resent;
    }
    told(entry).step_taken(rule.still_waiting);
    return look_outcome::waiting;
}

// The wait's next look, a period after this one ended.
look_outcome look_and_rearm(enhanced_socket& entry, answer_wait& wait) {
    const look_outcome outcome = look_once(entry, wait);
    if (outcome == look_outcome::waiting) {
        wait.due_usec = owner_of(entry).world().now_usec() + owner_of(entry).period_usec();
    } else {
        wait.running = false;
    }
    return outcome;
}

void look_at_cycle_now(enhanced_socket& entry, answer_wait& cycle) {
    if (look_and_rearm(entry, cycle) == look_outcome::out_of_resends) cycle.give_up(entry, cycle.connection);
}

}  // namespace

// ---- The calls' waits ------------------------------------------------------------

call_start call_waiting(enhanced_socket& entry, const zavik_pdu& pdu, const resend_rule& rule, call_kind call,
                        int size) {
    return {.how = call_start::waiting,
            .wait = {.running = true,
                     .due_usec = owner_of(entry).world().now_usec() + owner_of(entry).period_usec(),
                     .pdu = pdu,
                     .rule = &rule,
                     .connection = load_number(entry.connection),
                     .call = call,
                     .size = size}};
}

look_outcome engine::look_at_call(int socket, answer_wait& wait) {
    if (!wait.running) return look_outcome::answered;
    return look_and_rearm(sockets[socket], wait);
}

bool engine::call_answered(int socket, const answer_wait& wait) {
    enhanced_socket& entry = sockets[socket];
    return !wait.running || wait_over(load_state(entry), entry, wait);
}

// ---- The SYN-ACK cycles: one timer a socket ----------------------------------

bool start_syn_ack_cycle(enhanced_socket& entry, const zavik_pdu& syn_ack, const resend_rule& rule,
                         std::uint32_t connection, cycle_give_up give_up) {
    engine& owner = owner_of(entry);
    answer_wait& cycle = owner.cycles[descriptor_of(entry)];
    cycle = {.running = true,
             .number = ++owner.cycles_started,
             .due_usec = owner.world().now_usec() + owner.period_usec(),
             .pdu = syn_ack,
             .rule = &rule,
             .connection = connection,
             .give_up = give_up};
    if (owner.world().cycle_started(descriptor_of(entry), cycle.number)) return true;
    cycle.running = false;
    return false;
}

std::optional<std::uint64_t> engine::next_cycle_due() const {
    std::optional<std::uint64_t> earliest;
    const int handed = count.load(std::memory_order_acquire);
    for (int index = 0; index < handed; ++index) {
        const answer_wait& cycle = cycles[index];
        if (cycle.running && (!earliest || cycle.due_usec < *earliest)) earliest = cycle.due_usec;
    }
    return earliest;
}

void engine::fire_due_cycles(std::uint64_t now_usec) {
    const int handed = count.load(std::memory_order_acquire);
    for (int index = 0; index < handed; ++index) {
        answer_wait& cycle = cycles[index];
        if (cycle.running && cycle.due_usec <= now_usec) look_at_cycle_now(sockets[index], cycle);
    }
}

bool engine::cycle_running(int descriptor, std::uint64_t cycle) const {
    const answer_wait& current = cycles[descriptor];
    return current.running && current.number == cycle;
}

void engine::look_at_cycle(int descriptor) {
    answer_wait& cycle = cycles[descriptor];
    if (cycle.running) look_at_cycle_now(sockets[descriptor], cycle);
}

// With prompt returns a wait ends as soon as its answer comes, with no look:
// so does a cycle, at the change that answers it.
void state_announced(enhanced_socket& entry) {
    engine& owner = owner_of(entry);
    owner.world().state_changed();
    if (!owner.settings().prompt) return;
    answer_wait& cycle = owner.cycles[descriptor_of(entry)];
    if (!cycle.running) return;
    // Read without the preemption point of load_state: this is the same step.
    const protocol_state state = std::atomic_ref<protocol_state>(entry.socket.state).load(std::memory_order_acquire);
    if (wait_over(state, entry, cycle)) cycle.running = false;
}

}  // namespace zavik::engine
