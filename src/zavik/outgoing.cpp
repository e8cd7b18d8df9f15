// What the engine sends: one builder of PDU headers and one retransmission
// step, shared by the calls' waits and the SYN-ACK cycles; and what it hands
// the application buffer, with the event log's line for each.
#include <optional>

#include "engine.h"
#include "window.h"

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
        world.buffer_put(descriptor_of(entry), payload);
        return;
    }
    const int descriptor = descriptor_of(entry);
    watcher.message_delivered(descriptor, payload.size, [&] { return world.buffer_put(descriptor, payload); });
}

int send_noted(enhanced_socket& entry, const zavik_pdu& pdu, event_log::send_note note) {
    engine& owner = owner_of(entry);
    if (owner.holding_sends()) {
        owner.hold({pdu, entry.dist_addr, note});
        return pdu.payload.size;
    }
    return owner.world().send_pdu(pdu, entry.dist_addr, note);
}

std::vector<held_send> engine::release_sends() {
    holding_sends_ = false;
    std::vector<held_send> sends;
    sends.swap(held_);
    return sends;
}

void engine::send_now(const held_send& send) { world().send_pdu(send.pdu, send.to, send.note); }

namespace {

bool out_of_resends(const enhanced_socket& entry, int resent) {
    const int retries = settings_of(entry).retries;
    return retries >= 0 && resent >= retries;
}

// The wait's answer has come, or its connection was replaced.
bool wait_over(protocol_state state, enhanced_socket& entry, const answer_wait& wait) {
    return wait.rule->answered(entry, wait, state) || load_number(entry.connection) != wait.connection;
}

// One look of a wait, a period after the last: the answer, the end of the
// resends, or one more copy of the PDU.  The one retransmission step of the
// engine, for the calls' waits and the SYN-ACK cycles alike.
look_outcome look_once(enhanced_socket& entry, answer_wait& wait) {
    const resend_rule& rule = *wait.rule;
    told(entry).step_taken(rule.before_look);
    const protocol_state state = load_state(entry);
    if (wait_over(state, entry, wait)) return look_outcome::answered;
    if (rule.gives_up && out_of_resends(entry, wait.resent)) return look_outcome::out_of_resends;
    if (state == rule.resend_while) {
        if (rule.resend != nullptr) {
            rule.resend(entry, wait);
        } else {
            send_noted(entry, wait.pdu, {.which = event_log::copy::resend});
        }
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
    if (look_and_rearm(entry, cycle) == look_outcome::out_of_resends) cycle.give_up(entry, cycle);
}

}  // namespace

// ---- The calls' waits: one timer a waiting call ----------------------------------

call_start call_waiting(enhanced_socket& entry, const zavik_pdu& pdu, const resend_rule& rule, call_kind call,
                        int size) {
    engine& owner = owner_of(entry);
    return owner.start_call(descriptor_of(entry), {.running = true,
                                                   .due_usec = owner.world().now_usec() + owner.period_usec(),
                                                   .pdu = pdu,
                                                   .rule = &rule,
                                                   .connection = load_number(entry.connection),
                                                   .call = call,
                                                   .size = size});
}

call_start engine::start_call(int socket, const answer_wait& wait) {
    // The places of calls whose results were taken are used again.
    std::erase_if(calls_, [](const pending_call& c) { return c.number == 0; });
    calls_.push_back({.number = ++calls_started_, .socket = socket, .wait = wait, .answered = false, .result = {}});
    pending_call& started = calls_.back();
    // With prompt returns an answer that came before the wait began (while
    // its PDU left) ends it at once, as a later one would.
    if (settings().prompt && wait_over(load_state(sockets[socket]), sockets[socket], started.wait)) {
        started.answered = true;
        calls_answered_ = true;
    }
    return {.how = call_start::waiting, .call = started.number};
}

// The call's place in calls_, or calls_.size(): by index, since finishing a
// call may tell a host that starts another, which moves the places.
std::size_t engine::index_of(std::uint64_t call) const {
    std::size_t index = 0;
    while (index < calls_.size() && (call == 0 || calls_[index].number != call)) ++index;
    return index;
}

const pending_call* engine::find_call(std::uint64_t call) const {
    const std::size_t index = index_of(call);
    return index < calls_.size() ? &calls_[index] : nullptr;
}

// The call's end: its result kept for its caller, and told to the host.
void engine::finish_pending(std::size_t index, look_outcome outcome) {
    pending_call& c = calls_[index];
    c.answered = false;
    const int result = finish_call(c.socket, c.wait, outcome);
    // Read again: finishing may have told observers that a host reenters by.
    pending_call& finished = calls_[index];
    finished.result = result;
    world().call_finished(finished.socket, finished.number, result);
}

void engine::look_at_pending(std::size_t index, std::uint64_t now_usec) {
    pending_call& c = calls_[index];
    if (c.result || !c.wait.running || c.wait.due_usec > now_usec) return;
    const look_outcome outcome = look_and_rearm(sockets[c.socket], c.wait);
    if (outcome != look_outcome::waiting) finish_pending(index, outcome);
}

void engine::finish_answered_calls() {
    if (!calls_answered_) return;
    calls_answered_ = false;
    for (std::size_t index = 0; index < calls_.size(); ++index) {
        if (calls_[index].answered && !calls_[index].result) finish_pending(index, look_outcome::answered);
    }
}

bool engine::end_waiting_sends(int socket) {
    bool ended = false;
    for (std::size_t index = 0; index < calls_.size(); ++index) {
        const pending_call& c = calls_[index];
        const bool a_send = c.wait.call == call_kind::send || c.wait.call == call_kind::session_send;
        if (c.number == 0 || c.socket != socket || c.result || !a_send) continue;
        finish_pending(index, look_outcome::closed);
        ended = true;
    }
    return ended;
}

bool engine::call_answered(std::uint64_t call) const {
    const pending_call* c = find_call(call);
    return c != nullptr && (c->answered || c->result.has_value());
}

void engine::finish_answered(std::uint64_t call) {
    const std::size_t index = index_of(call);
    if (index < calls_.size() && calls_[index].answered && !calls_[index].result)
        finish_pending(index, look_outcome::answered);
}

std::optional<std::uint64_t> engine::call_deadline(std::uint64_t call) const {
    const pending_call* c = find_call(call);
    if (c == nullptr || c->result || !c->wait.running) return std::nullopt;
    return c->wait.due_usec;
}

void engine::on_call_deadline(std::uint64_t call, std::uint64_t now_usec) {
    const std::size_t index = index_of(call);
    if (index < calls_.size()) look_at_pending(index, now_usec);
}

std::optional<int> engine::call_result(std::uint64_t call) {
    const std::size_t index = index_of(call);
    if (index == calls_.size() || !calls_[index].result) return std::nullopt;
    calls_[index].number = 0;  // taken: the place is free
    return calls_[index].result;
}

bool engine::call_finished(std::uint64_t call) const {
    const pending_call* c = find_call(call);
    return c != nullptr && c->result.has_value();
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

// A window's resend timers (window.h) are fired with the cycles, by the same
// timer service.
std::optional<std::uint64_t> engine::next_cycle_due() const {
    std::optional<std::uint64_t> earliest;
    const auto consider = [&earliest](std::optional<std::uint64_t> due) {
        if (due && (!earliest || *due < *earliest)) earliest = due;
    };
    const int handed = count.load(std::memory_order_acquire);
    for (int index = 0; index < handed; ++index) {
        const answer_wait& cycle = cycles[index];
        if (cycle.running) consider(cycle.due_usec);
        if (has_window(index)) consider(window::next_due(const_cast<engine&>(*this), index));
    }
    return earliest;
}

void engine::fire_due_cycles(std::uint64_t now_usec) {
    const int handed = count.load(std::memory_order_acquire);
    for (int index = 0; index < handed; ++index) {
        answer_wait& cycle = cycles[index];
        if (cycle.running && cycle.due_usec <= now_usec) look_at_cycle_now(sockets[index], cycle);
        const std::optional<std::uint64_t> window_due = window::next_due(*this, index);
        if (!window_due || *window_due > now_usec) continue;
        for (answer_wait& timer : window::timers(*this, index)) {
            if (timer.running && timer.due_usec <= now_usec) look_at_cycle_now(sockets[index], timer);
        }
        window::timers_moved(*this, index);
    }
}

// ---- Every wait ----------------------------------------------------------------------

std::optional<std::uint64_t> engine::next_deadline() const {
    std::optional<std::uint64_t> earliest = next_cycle_due();
    for (const pending_call& c : calls_) {
        if (c.number == 0 || c.result || !c.wait.running) continue;
        if (!earliest || c.wait.due_usec < *earliest) earliest = c.wait.due_usec;
    }
    return earliest;
}

// The calls that a step answered end, then the calls' looks come, then the
// cycles', as a process's waiting calls and its timer service would take them.
void engine::on_deadline(std::uint64_t now_usec) {
    finish_answered_calls();
    for (std::size_t index = 0; index < calls_.size(); ++index) look_at_pending(index, now_usec);
    fire_due_cycles(now_usec);
}

bool engine::cycle_running(int descriptor, std::uint64_t cycle) const {
    const answer_wait& current = cycles[descriptor];
    return current.running && current.number == cycle;
}

// With prompt returns a wait ends as soon as its answer comes, with no look:
// a cycle at the change that answers it, a call once that step is over.
void state_announced(enhanced_socket& entry) {
    engine& owner = owner_of(entry);
    owner.world().state_changed();
    if (!owner.settings().prompt) return;
    // Read without the preemption point of load_state: this is the same step.
    const protocol_state state = std::atomic_ref<protocol_state>(entry.socket.state).load(std::memory_order_acquire);
    const int descriptor = descriptor_of(entry);
    for (pending_call& c : owner.calls_) {
        if (c.socket != descriptor || c.result || c.answered || !c.wait.running) continue;
        if (wait_over(state, entry, c.wait)) {
            c.answered = true;
            owner.calls_answered_ = true;
        }
    }
    answer_wait& cycle = owner.cycles[descriptor];
    if (cycle.running && wait_over(state, entry, cycle)) cycle.running = false;
}

}  // namespace zavik::engine
