// The real world under the engine: the datagram core's endpoint, the
// process's threads and the core's monotonic clock.
#include "world.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#include "api/zavik_core.h"
#include "engine.h"
#include "options.h"
#include "platform.h"

namespace zavik::world {

int send_pdu(const zavik_pdu& pdu, const zavik_sock_addr& addr) { return IP_send(pdu, addr); }

namespace {

std::chrono::milliseconds period() {
    const int period_ms = options::current().period_ms;
    return period_ms > 0 ? std::chrono::milliseconds(period_ms) : std::chrono::seconds(timeout);
}

// Never destroyed: a detached SYN-ACK cycle may still wait at exit.
std::mutex& change_lock = *new std::mutex;
std::condition_variable& change_seen = *new std::condition_variable;

}  // namespace

void wait_one_period() { std::this_thread::sleep_for(period()); }

bool wait_period_or_answer(const std::function<bool()>& answered) {
    std::unique_lock<std::mutex> guard(change_lock);
    return change_seen.wait_for(guard, period(), answered);
}

void state_changed() {
    if (!options::current().prompt) return;
    // Taken and released so that a waiter between its test and its wait
    // cannot miss the change.
    { const std::lock_guard<std::mutex> guard(change_lock); }
    change_seen.notify_all();
}

bool run_beside(std::function<void()> task) {
    try {
        std::thread(std::move(task)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// The core's monotonic clock, so that the engine's events and the core's in
// the event log read one time.
std::uint64_t now_usec() { return platform::monotonic_usec(); }

std::uint32_t random_u32() {
    static std::mutex& draw_lock = *new std::mutex;  // the reception thread and the application both draw
    static std::random_device& source = *new std::random_device;
    const std::lock_guard<std::mutex> guard(draw_lock);
    return source();
}

void at_shared_state() {}

}  // namespace zavik::world
