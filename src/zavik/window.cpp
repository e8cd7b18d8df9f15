// Several messages in flight (window.h): the sender's window, its resend
// timers, and the receiver's, in the order a message lives: placed, resent,
// acknowledged; taken, held, delivered.
#include "window.h"

#include <algorithm>
#include <cstring>

#include "session.h"

namespace zavik::engine::window {

namespace {

socket_window& of(enhanced_socket& entry) { return owner_of(entry).window_of(descriptor_of(entry)); }
bool selective(const enhanced_socket& entry) { return settings_of(entry).selective; }
std::uint32_t mask(const enhanced_socket& entry) { return settings_of(entry).number_mask(); }

std::uint32_t number_of(const enhanced_socket& entry, const socket_window& w, std::uint64_t order) {
    return (w.first_number + static_cast<std::uint32_t>(order)) & mask(entry);
}
sent_message& slot_of(socket_window& w, std::uint64_t order) {
    return w.sent[static_cast<std::size_t>(order % static_cast<std::uint64_t>(w.capacity))];
}
std::uint64_t in_flight(const socket_window& w) { return w.placed - w.oldest; }
// How far the number lies past the oldest message in flight, modulo 2^K.
std::uint32_t past_oldest(const enhanced_socket& entry, const socket_window& w, std::uint32_t number) {
    return (number - number_of(entry, w, w.oldest)) & mask(entry);
}

void make_room(socket_window& w, int capacity) {
    if (w.capacity == capacity) return;
    const auto bytes = static_cast<std::size_t>(capacity) * max_message_size;
    w.capacity = capacity;
    w.sent_bytes = std::make_unique<char[]>(bytes);
    w.held_bytes = std::make_unique<char[]>(bytes);
    w.sent.assign(static_cast<std::size_t>(capacity), sent_message{});
    w.held_size.assign(static_cast<std::size_t>(capacity), -1);
}

// ---- The resend timers ------------------------------------------------------------

// Selective repeat: the timer of the message of that order.
answer_wait& timer_of(socket_window& w, std::uint64_t order) {
    return w.timers[static_cast<std::size_t>(order % static_cast<std::uint64_t>(w.capacity))];
}

// Every stop goes through these two, as every start through arm: each
// makes the earliest due be found again.
void stop_timers(socket_window& w) {
    for (answer_wait& timer : w.timers) timer.running = false;
    w.earliest_known = false;
}
void stop_timer(socket_window& w, std::uint64_t order) {
    timer_of(w, order).running = false;
    w.earliest_known = false;
}

// The message is acknowledged, its place given to a later one, or the
// connection is over.
bool message_answered(enhanced_socket& entry, const answer_wait& timer, protocol_state state) {
    socket_window& w = of(entry);
    if (state != ESTABLISHED || timer.message < w.oldest) return true;
    const sent_message& message = slot_of(w, timer.message);
    return message.order != timer.message || message.acknowledged;
}

// What the event log says of a message's copy: its place in the window.
event_log::send_note noted(const socket_window& w, std::uint64_t order, event_log::copy which) {
    return {.which = which,
            .window_place = static_cast<std::int32_t>(order - w.oldest),
            .in_flight = static_cast<std::int32_t>(in_flight(w))};
}

// Go-back-N: the oldest's timer resends every message in flight, oldest first.
void go_back(enhanced_socket& entry, answer_wait& /*timer*/) {
    socket_window& w = of(entry);
    told(entry).step_taken(step::window_resent);
    for (std::uint64_t order = w.oldest; order < w.placed; ++order) {
        sent_message& message = slot_of(w, order);
        send_noted(entry, message.pdu, noted(w, order, event_log::copy::resend));
        ++message.resent;
    }
}

// Selective repeat: a message's timer resends that message.
void resend_one(enhanced_socket& entry, answer_wait& timer) {
    send_noted(entry, timer.pdu, noted(of(entry), timer.message, event_log::copy::resend));
}

void give_up(enhanced_socket& entry, const answer_wait& timer);

constexpr resend_rule until_acknowledged{message_answered, ESTABLISHED, step::none, step::none, resend_one};
constexpr resend_rule until_all_acknowledged{message_answered, ESTABLISHED, step::none, step::none, go_back};

// A timer for the message, its first look a period from now.
void arm(enhanced_socket& entry, answer_wait& timer, const sent_message& message, const resend_rule& rule) {
    engine& owner = owner_of(entry);
    timer = {.running = true,
             .number = ++owner.cycles_started,
             .due_usec = owner.world().now_usec() + owner.period_usec(),
             .pdu = message.pdu,
             .rule = &rule,
             .connection = load_number(entry.connection),
             .resent = message.resent,
             .give_up = give_up,
             .message = message.order};
    of(entry).earliest_known = false;
    owner.world().cycle_started(descriptor_of(entry), timer.number);
}

// Go-back-N's one timer follows the oldest message in flight.
void rearm_oldest(enhanced_socket& entry, socket_window& w) {
    if (in_flight(w) == 0) return stop_timers(w);
    answer_wait& timer = w.timers.front();
    const sent_message& oldest = slot_of(w, w.oldest);
    if (timer.running && timer.message == oldest.order) return;
    arm(entry, timer, oldest, until_all_acknowledged);
}

void lose(enhanced_socket& entry, socket_window& w, std::uint64_t order) {
    if (!w.lost) w.lost = lost_message{.order = order, .number = number_of(entry, w, order), .told = false};
    stop_timers(w);
    w.queued.clear();
    w.closing = false;
}

// Out of resends: whether the peer has the message is unknown, so the
// connection cannot go on.
void give_up(enhanced_socket& entry, const answer_wait& timer) {
    socket_window& w = of(entry);
    if (load_number(entry.connection) != timer.connection || load_state(entry) != ESTABLISHED) return;
    told(entry).gave_up("ACK", settings_of(entry).retries);
    lose(entry, w, w.oldest);  // those before it were acknowledged: the first the peer may not have
    session::end_connection(entry);
}

// ---- Placing a message -------------------------------------------------------------

bool has_room(const socket_window& w) { return in_flight(w) < static_cast<std::uint64_t>(w.capacity); }

// The message takes the next place and leaves, one copy; its timer (or, the
// window empty before it, go-back-N's) starts.
void place(enhanced_socket& entry, socket_window& w, const char* mesg, int mesg_size) {
    const std::uint64_t order = w.placed++;
    sent_message& message = slot_of(w, order);
    char* bytes =
        &w.sent_bytes[static_cast<std::size_t>(order % static_cast<std::uint64_t>(w.capacity)) * max_message_size];
    if (mesg_size > 0) std::memcpy(bytes, mesg, static_cast<std::size_t>(mesg_size));
    const std::uint32_t number = number_of(entry, w, order);
    message = {.order = order,
               .acknowledged = false,
               .resent = 0,
               .pdu = build_pdu(entry, {.seq_num = number, .ack_num = entry.next_expected}, {bytes, mesg_size})};
    store_number(entry.next_to_send, session::after(entry, number));
    if (selective(entry)) {
        arm(entry, timer_of(w, order), message, until_acknowledged);
    } else {
        rearm_oldest(entry, w);
    }
    send_noted(entry, message.pdu, noted(w, order, event_log::copy::first));
}

// Places freed by an ACK go to the sends waiting for them, in order.
void place_queued(enhanced_socket& entry, socket_window& w) {
    while (!w.queued.empty() && has_room(w)) {
        const std::vector<char> message = std::move(w.queued.front());
        w.queued.pop_front();
        ++w.queued_first;
        place(entry, w, message.data(), static_cast<int>(message.size()));
    }
}

// ---- The sends that wait for a place, and the close that waits for the window

bool placed_or_gone(enhanced_socket& entry, const answer_wait& wait, protocol_state state) {
    return state != ESTABLISHED || of(entry).placed > wait.message;
}
constexpr resend_rule until_placed{placed_or_gone, CLOSED, step::none, step::none, nullptr, false};

// The FIN leaves once the window is empty; until then the close waits
// without resending.
bool fin_answered(enhanced_socket& entry, const answer_wait& /*wait*/, protocol_state state) {
    if (state == ESTABLISHED) return !of(entry).closing;
    return state != CLOSING;
}
void resend_fin(enhanced_socket& entry, answer_wait& /*wait*/) {
    send_noted(entry, session::fin_of(entry), {.which = event_log::copy::resend});
}
constexpr resend_rule until_fin_ack{fin_answered, CLOSING, step::none, step::none, resend_fin};

void send_fin(enhanced_socket& entry, socket_window& w) {
    w.closing = false;
    const zavik_pdu fin = session::fin_of(entry);
    if (!move_state(entry, ESTABLISHED, CLOSING)) return;
    told(entry).step_taken(step::fin_sent);
    send_noted(entry, fin, {.which = event_log::copy::first});
}

// An ACK has moved the window on: waiting sends take the places, a waiting
// close sends its FIN once nothing is left, and waits answered end.
void window_moved(enhanced_socket& entry, socket_window& w) {
    place_queued(entry, w);
    if (!selective(entry)) rearm_oldest(entry, w);
    if (w.closing && in_flight(w) == 0 && w.queued.empty()) send_fin(entry, w);
    state_announced(entry);
}

}  // namespace

// ---- A new connection ------------------------------------------------------------------

void open(enhanced_socket& entry) {
    socket_window& w = of(entry);
    make_room(w, std::max(settings_of(entry).window, 1));
    w.connection = load_number(entry.connection);
    w.first_number = session::own_next(entry);
    w.oldest = 0;
    w.placed = 0;
    w.timers.assign(selective(entry) ? w.sent.size() : 1, answer_wait{});
    w.earliest_due.reset();
    w.earliest_known = true;
    w.queued.clear();
    w.queued_first = 0;
    w.closing = false;
    w.lost.reset();
    std::fill(w.held_size.begin(), w.held_size.end(), -1);
    w.delivered = 0;
}

// ---- Sending -----------------------------------------------------------------------------

call_start send(enhanced_socket& entry, char* mesg, int mesg_size) {
    socket_window& w = of(entry);
    if (w.closing) return {call_start::done, -1};  // the close has begun
    if (has_room(w) && w.queued.empty()) {
        place(entry, w, mesg, mesg_size);
        return {call_start::done, mesg_size};
    }
    told(entry).step_taken(step::window_full);
    w.queued.emplace_back(mesg, mesg + mesg_size);
    engine& owner = owner_of(entry);
    return owner.start_call(descriptor_of(entry), {.running = true,
                                                   .due_usec = owner.world().now_usec() + owner.period_usec(),
                                                   .rule = &until_placed,
                                                   .connection = load_number(entry.connection),
                                                   .call = call_kind::window_send,
                                                   .size = mesg_size,
                                                   .message = w.placed + w.queued.size() - 1});
}

int finish_send(enhanced_socket& entry, const answer_wait& wait, look_outcome /*outcome: it never runs out*/) {
    socket_window& w = of(entry);
    if (load_number(entry.connection) == wait.connection && w.placed > wait.message && !w.lost) return wait.size;
    if (w.lost) return report_lost(entry);
    return session::send_without_connection(entry);
}

call_start close(enhanced_socket& entry) {
    socket_window& w = of(entry);
    w.closing = true;
    if (in_flight(w) == 0 && w.queued.empty()) send_fin(entry, w);
    if (load_state(entry) != CLOSING && !w.closing) return {call_start::done, 0};  // reset meanwhile
    engine& owner = owner_of(entry);
    return owner.start_call(descriptor_of(entry), {.running = true,
                                                   .due_usec = owner.world().now_usec() + owner.period_usec(),
                                                   .rule = &until_fin_ack,
                                                   .connection = load_number(entry.connection),
                                                   .call = call_kind::window_close});
}

int finish_close(enhanced_socket& entry, look_outcome outcome) {
    socket_window& w = of(entry);
    w.closing = false;
    if (w.lost) return report_lost(entry);
    return session::finish_close(entry, outcome);
}

bool acknowledges(enhanced_socket& entry, const zavik_header& h) {
    socket_window& w = of(entry);
    if (in_flight(w) == 0) return false;
    if (!selective(entry) || h.fin == 1) {  // a FIN's ack_num is cumulative
        const std::uint32_t taken = past_oldest(entry, w, h.ack_num);
        return taken >= 1 && taken <= in_flight(w);
    }
    const std::uint32_t offset = past_oldest(entry, w, (h.ack_num - 1) & mask(entry));
    return offset < in_flight(w) && !slot_of(w, w.oldest + offset).acknowledged;
}

void take_ack(enhanced_socket& entry, const zavik_header& h) {
    socket_window& w = of(entry);
    if (!selective(entry)) return take_cumulative(entry, h);
    const std::uint64_t order = w.oldest + past_oldest(entry, w, (h.ack_num - 1) & mask(entry));
    slot_of(w, order).acknowledged = true;
    stop_timer(w, order);
    while (w.oldest < w.placed && slot_of(w, w.oldest).acknowledged) ++w.oldest;
    store_number(entry.acknowledged, number_of(entry, w, w.oldest));
    window_moved(entry, w);
}

void take_cumulative(enhanced_socket& entry, const zavik_header& h) {
    socket_window& w = of(entry);
    const std::uint32_t taken = past_oldest(entry, w, h.ack_num);
    if (taken < 1 || taken > in_flight(w)) return;
    for (std::uint64_t order = w.oldest; order < w.oldest + taken; ++order) slot_of(w, order).acknowledged = true;
    if (selective(entry)) {
        for (std::uint64_t order = w.oldest; order < w.oldest + taken; ++order) stop_timer(w, order);
    }
    w.oldest += taken;
    store_number(entry.acknowledged, h.ack_num);
    if (h.fin == 0) window_moved(entry, w);
}

void connection_over(enhanced_socket& entry) {
    if (!owner_of(entry).has_window(descriptor_of(entry))) return;
    socket_window& w = of(entry);
    if (in_flight(w) > 0) return lose(entry, w, w.oldest);
    if (!w.queued.empty()) return lose(entry, w, w.placed);
    stop_timers(w);
    w.closing = false;
}

bool closing(enhanced_socket& entry) { return owner_of(entry).has_window(descriptor_of(entry)) && of(entry).closing; }

bool lost(enhanced_socket& entry) {
    return owner_of(entry).has_window(descriptor_of(entry)) && of(entry).lost.has_value();
}

int report_lost(enhanced_socket& entry) {
    lost_message& message = *of(entry).lost;
    if (!message.told) told(entry).message_lost(descriptor_of(entry), message.order, message.number);
    message.told = true;
    return -1;
}

// ---- Receiving ---------------------------------------------------------------------------

namespace {

// How far the number lies past the next one expected, modulo 2^K.
std::uint32_t ahead(const enhanced_socket& entry, std::uint32_t number) {
    return (number - entry.next_expected) & mask(entry);
}
std::size_t held_place(const socket_window& w, std::uint32_t offset) {
    return static_cast<std::size_t>((w.delivered + offset) % static_cast<std::uint64_t>(w.capacity));
}

}  // namespace

bool within(enhanced_socket& entry, const zavik_header& h) {
    return ahead(entry, h.seq_num) < static_cast<std::uint32_t>(of(entry).capacity);
}

bool expected(enhanced_socket& entry, const zavik_header& h) {
    if (!selective(entry)) return h.seq_num == entry.next_expected;
    socket_window& w = of(entry);
    const std::uint32_t offset = ahead(entry, h.seq_num);
    return offset < static_cast<std::uint32_t>(w.capacity) && w.held_size[held_place(w, offset)] < 0;
}

// A copy of a message already taken: one of the window's numbers before the
// next expected, or (selective repeat) one held already.
bool copy(enhanced_socket& entry, const zavik_header& h) {
    socket_window& w = of(entry);
    const std::uint32_t behind = (entry.next_expected - h.seq_num) & mask(entry);
    if (behind >= 1 && behind <= static_cast<std::uint32_t>(w.capacity)) return true;
    const std::uint32_t offset = ahead(entry, h.seq_num);
    return selective(entry) && offset < static_cast<std::uint32_t>(w.capacity) &&
           w.held_size[held_place(w, offset)] >= 0;
}

// Room for the message and for those before it that are still to come.
bool room_for(enhanced_socket& entry, const zavik_header& h) {
    const std::size_t room = owner_of(entry).world().buffer_room();
    if (!selective(entry)) return room > 0;
    return ahead(entry, h.seq_num) < room;
}

void take(enhanced_socket& entry, const zavik_header& h) {
    if (!selective(entry)) entry.next_expected = session::after(entry, h.seq_num);
}

void deliver(enhanced_socket& entry, const zavik_pdu& pdu) {
    if (!selective(entry)) {
        queue_message(entry, pdu.payload);
        return told(entry).step_taken(step::data_delivered);
    }
    socket_window& w = of(entry);
    const std::uint32_t offset = ahead(entry, pdu.header.seq_num);
    const std::size_t place = held_place(w, offset);
    char* bytes = &w.held_bytes[place * max_message_size];
    const int size = std::clamp(pdu.payload.size, 0, max_message_size);
    if (size > 0 && pdu.payload.data != nullptr) std::memcpy(bytes, pdu.payload.data, static_cast<std::size_t>(size));
    w.held_size[place] = size;
    if (offset != 0) return told(entry).step_taken(step::data_held);
    // The next expected has come: it and every one held after it, in order.
    while (w.held_size[held_place(w, 0)] >= 0) {
        const std::size_t next = held_place(w, 0);
        queue_message(entry, {&w.held_bytes[next * max_message_size], w.held_size[next]});
        w.held_size[next] = -1;
        ++w.delivered;
        entry.next_expected = session::after(entry, entry.next_expected);
        told(entry).step_taken(step::data_delivered);
    }
}

pdu_fields ack(enhanced_socket& entry, const zavik_header* answering) {
    const bool by_number = selective(entry) && answering != nullptr;
    const std::uint32_t acknowledged = by_number ? session::after(entry, answering->seq_num) : entry.next_expected;
    return {.seq_num = session::own_next(entry), .ack_num = acknowledged, .ack = 1};
}

std::uint64_t acknowledged_messages(engine& e, int descriptor) {
    if (descriptor < 0 || descriptor >= e.table_entries() || !e.has_window(descriptor)) return 0;
    return e.window_of(descriptor).oldest;
}

std::span<answer_wait> timers(engine& e, int descriptor) {
    if (!e.has_window(descriptor)) return {};
    return e.window_of(descriptor).timers;
}

std::optional<std::uint64_t> next_due(engine& e, int descriptor) {
    if (!e.has_window(descriptor)) return std::nullopt;
    socket_window& w = e.window_of(descriptor);
    if (w.earliest_known) return w.earliest_due;
    w.earliest_due.reset();
    for (const answer_wait& timer : w.timers) {
        if (timer.running && (!w.earliest_due || timer.due_usec < *w.earliest_due)) w.earliest_due = timer.due_usec;
    }
    w.earliest_known = true;
    return w.earliest_due;
}

void timers_moved(engine& e, int descriptor) {
    if (e.has_window(descriptor)) e.window_of(descriptor).earliest_known = false;
}

}  // namespace zavik::engine::window
