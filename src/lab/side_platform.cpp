// Under one side of a laboratory session: the world of the engine and the
// platform of the core, both handed to the laboratory's table.  Built into
// the side module with the unchanged engine and core, so that each loaded
// copy of the module is one process of the session with its own globals.
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include "api/zavik_core.h"
#include "engine.h"
#include "options.h"
#include "platform.h"
#include "side_host.h"
#include "world.h"

namespace {

const zavik_lab_host* host = nullptr;

// The virtual epoch: every run starts on the same date.
constexpr std::uint64_t epoch_usec = 1767225600ull * 1000000ull;

}  // namespace

extern "C" __attribute__((visibility("default"))) void zavik_lab_attach(const zavik_lab_host* table) { host = table; }

// The engine's period in whole seconds, for the laboratory's own timing.
extern "C" __attribute__((visibility("default"))) const int zavik_lab_period_seconds = zavik::engine::period_seconds;

namespace zavik::platform {

// Every host of a session is this machine's loopback.
bool resolve_ipv4(const char* name, in_addr& out, const char*& reason) {
    reason = "not an address of the laboratory's loopback";
    if (name == nullptr) return false;
    if (std::strcmp(name, "localhost") == 0) return inet_pton(AF_INET, "127.0.0.1", &out) == 1;
    return inet_pton(AF_INET, name, &out) == 1;
}

int open_udp(std::uint16_t port) {
    const int fd = host->open_udp(host->side, port);
    if (fd < 0) errno = EADDRINUSE;  // the only refusal: another side holds the port
    return fd;
}
// A side's port is its own for the whole session.
void close_udp(int /*fd*/) {}

long send_datagram(int /*fd*/, const void* data, std::size_t size, const sockaddr_in& /*to: the peer*/) {
    return host->send_datagram(host->side, data, size);
}

// Virtual time does not pass while a thread polls: the laboratory never spins.
bool poll_readable(int /*fd*/, std::uint64_t /*usec*/) { return false; }

long receive_datagram(int /*fd*/, void* buffer, std::size_t capacity, std::uint64_t timeout_ms, sockaddr_in& from,
                      socklen_t& from_length) {
    from_length = sizeof from;
    return host->receive_datagram(host->side, buffer, capacity, timeout_ms, &from);
}

bool start_thread(pthread_t& thread, void* (*routine)(void*), void* arg) {
    return host->start_thread(host->side, routine, arg, "reception", &thread);
}

std::uint64_t realtime_usec() { return epoch_usec + host->now_usec(host->side); }
std::uint64_t monotonic_usec() { return host->now_usec(host->side); }

// No wake-up can fall between the look and the block: one thread runs at a
// time and control passes only inside wait_on.
void wait_until(std::condition_variable& cond, std::unique_lock<std::mutex>& guard,
                const std::function<bool()>& ready) {
    while (!ready()) {
        guard.unlock();
        host->wait_on(host->side, &cond);
        guard.lock();
    }
}

void wake_all(std::condition_variable& cond) { host->wake_all(host->side, &cond); }

// A session's trace goes to a file or nowhere: its bytes stay as they are, the
// same on every run.
bool output_is_terminal() { return false; }
bool is_terminal(std::FILE* /*stream*/) { return false; }

// An event log asked for (ZAVIK_EVENTS) is a real file: both sides may append
// to one, each line in one write.  Its times are the session's virtual clock.
int open_append(const char* path) { return open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644); }
void append_whole(int fd, const void* data, std::size_t size) {
    if (write(fd, data, size) < 0) return;  // a lost line, never a stopped session
}
void close_file(int fd) { close(fd); }

}  // namespace zavik::platform

namespace zavik::world {

// A point where control may pass too: a thread that has read a state may
// lose the processor before it acts on it, and the engine's own points come
// before each read, not after.
int send_pdu(const zavik_pdu& pdu, const zavik_sock_addr& addr) {
    host->at_shared_state(host->side);
    return IP_send(pdu, addr);
}

namespace {

// What the prompt waits block on: any state change of this side.
const char state_change_key = 0;

// The engine's lock: one thread of the session runs at a time, but one may
// lose the processor inside a step; another that wants the lock then waits
// for it as it would for a mutex.
bool engine_held = false;
const char engine_key = 0;

// The side's timer service: one thread for every SYN-ACK cycle, as in a real
// process, asleep until the earliest look.
bool timer_service_running = false;
const char cycle_key = 0;

void* serve_timers(void* /*arg*/) {
    lock_engine();
    engine::engine& cycling = engine::default_engine();
    for (;;) {
        const std::optional<std::uint64_t> due = cycling.next_cycle_due();
        const std::uint64_t now = host->now_usec(host->side);
        if (due && *due <= now) {
            cycling.fire_due_cycles(now);
            continue;
        }
        unlock_engine();
        if (due) {
            host->wait_on_for(host->side, &cycle_key, *due - now);
        } else {
            host->wait_on(host->side, &cycle_key);
        }
        lock_engine();
    }
}

}  // namespace

void lock_engine() {
    while (engine_held) host->wait_on(host->side, &engine_key);
    engine_held = true;
}
void unlock_engine() {
    engine_held = false;
    host->wake_all(host->side, &engine_key);
}

void wait_one_period() {
    unlock_engine();
    host->sleep_usec(host->side, engine::default_engine().period_usec());
    lock_engine();
}

bool wait_period_or_answer(const std::function<bool()>& answered) {
    const std::uint64_t deadline = host->now_usec(host->side) + engine::default_engine().period_usec();
    while (!answered()) {
        const std::uint64_t now = host->now_usec(host->side);
        if (now >= deadline) return false;
        unlock_engine();
        host->wait_on_for(host->side, &state_change_key, deadline - now);
        lock_engine();
    }
    return true;
}

void state_changed() {
    if (zavik::options::current().prompt) host->wake_all(host->side, &state_change_key);
}

std::uint32_t random_u32() { return host->random_u32(host->side); }

bool cycle_started(int /*descriptor*/, std::uint64_t /*cycle*/) {
    if (!timer_service_running) {
        pthread_t thread{};
        if (!host->start_thread(host->side, serve_timers, nullptr, "beside", &thread)) return false;
        timer_service_running = true;
    }
    host->wake_all(host->side, &cycle_key);
    return true;
}

std::uint64_t now_usec() { return host->now_usec(host->side); }

void at_shared_state() { host->at_shared_state(host->side); }

}  // namespace zavik::world
