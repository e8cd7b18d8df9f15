// A machine of the laboratory: one ZAVIK process on the loopback, that is
// an engine object, the application buffer it delivers into and the program
// that calls it.  Its host hands every datagram to the laboratory's network
// and reads the laboratory's clock.  The engine owns every wait; the machine
// fires its timers as a process's threads would, as events of the
// laboratory's one queue: a waiting call's look when the engine says it is
// due (the application's), the SYN-ACK cycles at the earliest one's (the
// timer service's), and hands the program its call's result once the engine
// has finished the call.  Nothing here blocks, sleeps or starts a thread.
// A crash throws the whole machine away.
#pragma once

#include <coroutine>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core.h"
#include "engine.h"
#include "events.h"
#include "network.h"
#include "random.h"

namespace zavik::lab {

// What a machine asks of the laboratory that runs it.
class machine_world {
   public:
    virtual ~machine_world() = default;
    virtual std::uint64_t now() const = 0;
    // A datagram from the side's port to the other side's, of the kind its
    // header says: its number in the side's event log (0: no log).
    virtual void send_datagram(int from_side, const std::vector<std::uint8_t>& bytes, pdu_kind kind,
                               std::uint64_t number) = 0;
    // An event of the side's machine, at a time not before now.
    virtual void schedule(int side, event_kind what, std::uint64_t at, std::uint64_t generation) = 0;
};

// A machine's program, run as a coroutine: it goes until a call has to wait
// and goes on when the machine resumes it, the call's result in hand.
class program {
   public:
    struct promise_type {
        program get_return_object() { return program(std::coroutine_handle<promise_type>::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); }
    };
    program() = default;
    explicit program(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
    program(program&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    program& operator=(program&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    program(const program&) = delete;
    program& operator=(const program&) = delete;
    ~program() { reset(); }

    bool done() const { return !handle_ || handle_.done(); }
    void resume() {
        if (!done()) handle_.resume();
    }

   private:
    void reset() {
        if (handle_) handle_.destroy();
        handle_ = {};
    }
    std::coroutine_handle<promise_type> handle_;
};

// The application buffer's messages, oldest first, each in a room of its
// own that keeps its size from one message to the next: once the rooms
// have grown to the messages', a delivery allocates nothing.
class message_ring {
   public:
    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }
    // The i-th message from the oldest (i < size()).
    std::span<const char> at(std::size_t i) const {
        const std::vector<char>& room = rooms_[(head_ + i) % rooms_.size()];
        return {room.data(), room.size()};
    }
    std::span<const char> front() const { return at(0); }
    void push_back(const char* data, std::size_t size);
    void pop_front();

   private:
    std::vector<std::vector<char>> rooms_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

struct machine_settings {
    int side = 0;  // 0: the client, 1: the server
    options::settings engine;
    std::uint64_t seed = 0;          // of the session
    std::uint64_t draws_stream = 0;  // the engine's random numbers (initial numbers), from the seed
    std::uint16_t core_loss_percent = 0;
    unsigned core_loss_seed = 1;
    std::FILE* trace = nullptr;        // the core's own lines (reception, a datagram dropped); null: none
    event_log::log* log = nullptr;     // the side's event log; null: none
    std::uint64_t* resends = nullptr;  // counts what the engine sends as a resend, sent or dropped, over incarnations
    // Each program opens one socket: a small table, made and cleared at each
    // start of a machine, where the process's holds 1,024.
    int table_entries = 16;
};

class machine final : public engine::host {
   public:
    machine(machine_world& world, const machine_settings& settings, engine::observer& watcher);
    machine(const machine&) = delete;
    machine& operator=(const machine&) = delete;

    // Its program, started at once, run to its first wait.
    void run(program body);
    // One event of this machine's, taken from the queue.
    void on_event(event_kind what, std::uint64_t generation);
    // number: the datagram's in its sender's event log (0: none).
    void on_datagram(const std::vector<std::uint8_t>& bytes, std::uint64_t number);

    bool program_done() const { return body_.done() && !exited_; }
    // The program called zavik_send on a socket never connected: the
    // process has ended (exit(1)).
    bool exited() const { return exited_; }
    // Whether a call waits on a timer (its look), or a SYN-ACK cycle runs.
    bool call_waiting() const { return waiting_ == waiting_for::answer; }
    bool cycle_running() const { return cycle_armed_; }
    engine::engine& engine() { return engine_; }
    // The messages delivered that the program has not taken yet.
    const message_ring& buffered() const { return buffer_; }
    std::uint64_t now() const { return world_.now(); }
    // Whether the descriptor names a socket not closed (valid_socket).
    bool socket_open(int socket) const;
    // Whether the socket holds a connection that a FIN of the peer's closes.
    bool connected(int socket);

    // ---- The socket calls, for the program: each to be co_awaited
    struct call_awaiter {
        machine& m;
        const char* name;
        int socket;
        engine::call_start started;
        bool await_ready() const noexcept { return started.how == engine::call_start::done; }
        void await_suspend(std::coroutine_handle<> /*program*/) { m.start_waiting(started); }
        int await_resume() {
            return m.returned(name, socket, started.how == engine::call_start::done ? started.result : m.result_);
        }
    };
    struct recv_awaiter {
        machine& m;
        int socket;
        char* into;
        int capacity;
        bool taken;  // at once: no message to wait for, or a bad call
        int result;
        bool await_ready() const noexcept { return taken; }
        void await_suspend(std::coroutine_handle<> /*program*/) { m.wait_for_message(socket, into, capacity); }
        int await_resume() { return m.returned("zavik_recv", socket, taken ? result : m.result_); }
    };
    int socket(start_mode role);
    int bind(int socket, zavik_sock_addr addr);
    int accept(int socket);
    call_awaiter connect(int socket, zavik_sock_addr addr);
    call_awaiter send(int socket, char* mesg, int size);
    call_awaiter close(int socket);
    recv_awaiter recv(int socket, char* into, int capacity);

    // ---- engine::host
    int send_pdu(const zavik_pdu& pdu, const zavik_sock_addr& addr, const event_log::send_note& note) override;
    std::uint64_t now_usec() override { return world_.now(); }
    std::uint32_t random_u32() override;
    void state_changed() override;
    bool cycle_started(int descriptor, std::uint64_t cycle) override;
    bool buffer_full() override { return buffer_.size() >= app_buffer_capacity; }
    std::size_t buffer_room() override { return buffer_full() ? 0 : app_buffer_capacity - buffer_.size(); }
    bool buffer_put(int descriptor, const zavik_payload& message) override;

   private:
    enum class waiting_for : std::uint8_t { nothing, answer, message };

    void entered(const char* name, int socket);
    int returned(const char* name, int socket, int result);
    void start_waiting(const engine::call_start& started);
    void arm_call_look();
    void look_at_call(std::uint64_t generation);
    void check_answer(std::uint64_t generation);
    void end_wait();
    void wait_for_message(int socket, char* into, int capacity);
    void take_message(std::uint64_t generation);
    int take_into(char* into, int capacity);
    void fire_cycles(std::uint64_t generation);
    void arm_cycles();

    machine_world& world_;
    machine_settings settings_;
    engine::engine engine_;
    program body_;
    message_ring buffer_;
    random_stream draws_;
    // One draw a datagram, as the core draws; none at all at a rate of 0,
    // where no draw drops anything.
    std::optional<core::loss_draws> core_draws_;
    std::vector<std::uint8_t> outgoing_;  // the datagram being sent, its room kept from one to the next

    waiting_for waiting_ = waiting_for::nothing;
    std::uint64_t generation_ = 0;  // of the wait: an event of an earlier one is stale
    int wait_socket_ = -1;
    std::uint64_t call_ = 0;  // the engine's number of the call the program waits on
    bool own_turn_ = false;   // the call's look or end is under way: no answer to check
    bool check_due_ = false;  // an answer check or a message's hand-over is in the queue
    char* into_ = nullptr;
    int capacity_ = 0;
    int result_ = 0;
    bool exited_ = false;

    bool cycle_armed_ = false;
    std::uint64_t cycle_due_ = 0;
    std::uint64_t cycle_generation_ = 0;
    // Whether the cycles may have moved since the earliest was last looked
    // for, and what it was then.
    bool cycles_moved_ = true;
    std::optional<std::uint64_t> cycle_found_;
};

}  // namespace zavik::lab
