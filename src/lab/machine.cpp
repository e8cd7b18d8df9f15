#include "machine.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "event_log.h"
#include "wire.h"

namespace zavik::lab {

machine::machine(machine_world& world, const machine_settings& settings, engine::observer& watcher)
    : world_(world),
      settings_(settings),
      engine_(*this, settings.engine, watcher, settings.table_entries),
      draws_(settings.seed, settings.draws_stream),
      core_draws_(settings.core_loss_percent > 0 ? std::optional<core::loss_draws>(settings.core_loss_seed)
                                                 : std::nullopt) {}

void machine::run(program body) {
    body_ = std::move(body);
    body_.resume();
    arm_cycles();
}

void machine::on_event(event_kind what, std::uint64_t generation) {
    switch (what) {
        case event_kind::call_look:
            look_at_call(generation);
            break;
        case event_kind::answer_check:
            check_answer(generation);
            break;
        case event_kind::message_ready:
            take_message(generation);
            break;
        case event_kind::cycle_due:
            fire_cycles(generation);
            break;
        default:
            break;
    }
    arm_cycles();
}

// As the reception thread takes it: decoded, logged, handed to the engine.
void machine::on_datagram(const std::vector<std::uint8_t>& bytes, std::uint64_t number) {
    if (bytes.size() < wire::header_size) return;
    zavik_pdu pdu{};
    pdu.header = wire::read_header(std::span<const std::uint8_t, wire::header_size>(bytes.data(), wire::header_size));
    pdu.payload.size = static_cast<std::int32_t>(bytes.size() - wire::header_size);
    // The engine reads the payload, never writes it.
    pdu.payload.data = const_cast<char*>(reinterpret_cast<const char*>(bytes.data() + wire::header_size));
    core::narrate_datagram_taken(settings_.trace);
    if (settings_.log != nullptr) settings_.log->datagram_received(pdu.header, pdu.payload.size, number);
    static char loopback[] = "localhost";  // the name the core gives every sender
    engine_.receive(pdu, zavik_sock_addr{loopback, sizeof loopback, pdu.header.source_port});
    core::narrate_waiting_for_datagram(settings_.trace);
    arm_cycles();
}

// ---- The socket calls, between their two lines of the event log

void machine::entered(const char* name, int socket) {
    if (engine_.told().records()) engine_.told().call_entered(name, socket);
}

int machine::returned(const char* name, int socket, int result) {
    if (engine_.told().records()) engine_.told().call_returned(name, socket, result);
    return result;
}

int machine::socket(start_mode /*role: the port is the machine's*/) {
    entered("zavik_socket", event_log::no_descriptor);
    const int socket = engine_.open_socket();
    // The first socket starts the endpoint, and its reception with it.
    if (socket == 0) {
        core::narrate_reception_started(settings_.trace);
        core::narrate_waiting_for_datagram(settings_.trace);
    }
    return returned("zavik_socket", event_log::no_descriptor, socket);
}

int machine::bind(int socket, zavik_sock_addr addr) {
    entered("zavik_bind", socket);
    return returned("zavik_bind", socket, engine_.bind(socket, addr));
}

int machine::accept(int socket) {
    entered("zavik_accept", socket);
    return returned("zavik_accept", socket, engine_.accept(socket));
}

machine::call_awaiter machine::connect(int socket, zavik_sock_addr addr) {
    entered("zavik_connect", socket);
    return {*this, "zavik_connect", socket, engine_.connect(socket, addr)};
}

machine::call_awaiter machine::send(int socket, char* mesg, int size) {
    entered("zavik_send", socket);
    return {*this, "zavik_send", socket, engine_.send(socket, mesg, size)};
}

machine::call_awaiter machine::close(int socket) {
    entered("zavik_close", socket);
    return {*this, "zavik_close", socket, engine_.close(socket)};
}

machine::recv_awaiter machine::recv(int socket, char* into, int capacity) {
    entered("zavik_recv", socket);
    if (!engine_.recv_starts(socket, into, capacity)) return {*this, socket, into, capacity, true, -1};
    if (buffer_.empty()) return {*this, socket, into, capacity, false, 0};
    return {*this, socket, into, capacity, true, engine_.recv_ends(socket, take_into(into, capacity))};
}

// ---- A call's wait: its looks when the engine has them due, and its result
// once the engine has finished it: at a look, or with prompt returns at the
// step that answered it, after which the program has its turn next

void machine::start_waiting(const engine::call_start& started) {
    if (started.how == engine::call_start::not_connected) {
        // The one misuse that ends the process: its program never goes on.
        engine_.told().step_taken(engine::step::not_connected);
        exited_ = true;
        return;
    }
    waiting_ = waiting_for::answer;
    call_ = started.call;
    ++generation_;
    if (engine_.call_answered(call_)) {
        // An answer that came while its PDU left.
        check_due_ = true;
        world_.schedule(settings_.side, event_kind::answer_check, now(), generation_);
        return;
    }
    arm_call_look();
}

void machine::arm_call_look() {
    if (const std::optional<std::uint64_t> due = engine_.call_deadline(call_))
        world_.schedule(settings_.side, event_kind::call_look, *due, generation_);
}

void machine::look_at_call(std::uint64_t generation) {
    if (waiting_ != waiting_for::answer || generation != generation_) return;
    own_turn_ = true;
    engine_.on_call_deadline(call_, now());
    own_turn_ = false;
    if (engine_.call_finished(call_)) return end_wait();
    arm_call_look();
}

// A change of state may answer the wait: the program looks once the step is
// over, as a thread woken by it would; never one of the call's own end.
void machine::state_changed() {
    if (cycle_found_) cycles_moved_ = true;  // a change may end a cycle, never start one
    if (own_turn_ || waiting_ != waiting_for::answer || !engine_.settings().prompt || check_due_) return;
    check_due_ = true;
    world_.schedule(settings_.side, event_kind::answer_check, now(), generation_);
}

void machine::check_answer(std::uint64_t generation) {
    if (waiting_ != waiting_for::answer || generation != generation_) return;
    check_due_ = false;
    if (!engine_.call_answered(call_)) return;
    own_turn_ = true;
    engine_.finish_answered(call_);
    own_turn_ = false;
    end_wait();
}

void machine::end_wait() {
    waiting_ = waiting_for::nothing;
    ++generation_;
    check_due_ = false;
    result_ = engine_.call_result(call_).value_or(-1);
    body_.resume();
}

bool machine::socket_open(int socket) const {
    return engine_.handed_out(socket) && engine_.sockets[static_cast<std::size_t>(socket)].socket.fd != -1;
}

bool machine::connected(int socket) {
    if (!engine_.handed_out(socket)) return false;
    const protocol_state state = engine::load_state(engine_.sockets[static_cast<std::size_t>(socket)]);
    return state == ESTABLISHED || state == WAITING;
}

// ---- zavik_recv's wait on the application buffer

void machine::wait_for_message(int socket, char* into, int capacity) {
    waiting_ = waiting_for::message;
    wait_socket_ = socket;
    into_ = into;
    capacity_ = capacity;
    ++generation_;
}

bool machine::buffer_put(int /*descriptor: the program's one socket*/, const zavik_payload& message) {
    if (message.size < 0 || (message.size > 0 && message.data == nullptr)) return false;
    if (buffer_.size() >= app_buffer_capacity) return false;
    buffer_.push_back(message.data, static_cast<std::size_t>(message.size));
    if (waiting_ == waiting_for::message && !check_due_) {
        check_due_ = true;
        world_.schedule(settings_.side, event_kind::message_ready, now(), generation_);
    }
    return true;
}

void machine::take_message(std::uint64_t generation) {
    if (waiting_ != waiting_for::message || generation != generation_ || buffer_.empty()) return;
    waiting_ = waiting_for::nothing;
    ++generation_;
    check_due_ = false;
    result_ = engine_.recv_ends(wait_socket_, take_into(into_, capacity_));
    body_.resume();
}

// The rest of a longer message goes with its entry, as the core's buffer does.
int machine::take_into(char* into, int capacity) {
    const std::span<const char> taken = buffer_.front();
    const int count = std::min(static_cast<int>(taken.size()), capacity);
    if (count > 0) std::memcpy(into, taken.data(), static_cast<std::size_t>(count));
    buffer_.pop_front();
    return count;
}

void message_ring::push_back(const char* data, std::size_t size) {
    if (count_ == rooms_.size()) {
        // Full: the rooms in order from the oldest, and one more after them.
        std::rotate(rooms_.begin(), rooms_.begin() + static_cast<std::ptrdiff_t>(head_), rooms_.end());
        head_ = 0;
        rooms_.emplace_back();
    }
    std::vector<char>& room = rooms_[(head_ + count_) % rooms_.size()];
    room.assign(data, data + size);
    ++count_;
}

void message_ring::pop_front() {
    head_ = (head_ + 1) % rooms_.size();
    --count_;
}

// ---- The SYN-ACK cycles: one timer for the earliest, as the timer service

bool machine::cycle_started(int /*descriptor*/, std::uint64_t /*cycle*/) {
    cycles_moved_ = true;
    return true;
}

void machine::fire_cycles(std::uint64_t generation) {
    if (!cycle_armed_ || generation != cycle_generation_) return;
    cycle_armed_ = false;
    cycles_moved_ = true;
    engine_.fire_due_cycles(now());
}

// Looked for again only once a cycle may have moved: one started
// (cycle_started), a change of state (which may end one), the cycles fired;
// a window's timers move at nearly every step.  Otherwise the earliest is
// the one found last, and this look would arm nothing new.
void machine::arm_cycles() {
    if (!cycles_moved_ && !settings_.engine.windowed()) {
        assert(engine_.next_cycle_due() == cycle_found_);
        return;
    }
    cycles_moved_ = false;
    const std::optional<std::uint64_t> due = engine_.next_cycle_due();
    cycle_found_ = due;
    if (!due) {
        cycle_armed_ = false;
        return;
    }
    if (cycle_armed_ && *due == cycle_due_) return;
    // A window's timers move on at nearly every ACK: the earlier look armed
    // stays (it finds nothing due and arms the next), where moving it would
    // put one more event in the queue each time.
    if (cycle_armed_ && settings_.engine.windowed() && cycle_due_ < *due) return;
    cycle_armed_ = true;
    cycle_due_ = *due;
    world_.schedule(settings_.side, event_kind::cycle_due, std::max(*due, now()), ++cycle_generation_);
}

// ---- What the engine asks of its host

int machine::send_pdu(const zavik_pdu& pdu, const zavik_sock_addr& /*addr: the peer's port*/,
                      const event_log::send_note& note) {
    const std::int64_t size = wire::datagram_size(pdu);
    if (size < 0) return -1;
    outgoing_.resize(static_cast<std::size_t>(size));
    if (!wire::encode(pdu, outgoing_)) return -1;
    // One draw a datagram whatever the rate, as the core draws.
    const bool dropped = core_draws_ && core::dropped_by_emulation(core_draws_->next(), settings_.core_loss_percent);
    if (dropped) core::narrate_emulated_loss(settings_.trace);
    const auto whole = static_cast<int>(size);
    if (note.which == event_log::copy::resend && settings_.resends != nullptr) ++*settings_.resends;
    std::uint64_t number = 0;
    if (settings_.log != nullptr && dropped) settings_.log->datagram_dropped(pdu.header, pdu.payload.size, note);
    if (settings_.log != nullptr && !dropped)
        number = settings_.log->datagram_sent(pdu.header, pdu.payload.size, note, whole);
    if (!dropped) world_.send_datagram(settings_.side, outgoing_, kind_of(pdu.header), number);
    return pdu.payload.size;
}

std::uint32_t machine::random_u32() { return static_cast<std::uint32_t>(draws_.next() >> 32); }

}  // namespace zavik::lab
