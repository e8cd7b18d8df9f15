// The real world under the engine: the datagram core's endpoint, the
// process's threads and the core's monotonic clock.
#include "world.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <thread>

#include "api/zavik_core.h"
#include "core.h"
#include "engine.h"
#include "options.h"
#include "platform.h"

namespace zavik::world {

int send_pdu(const zavik_pdu& pdu, const zavik_sock_addr& /*addr: every datagram goes to the peer*/,
             const event_log::send_note& note) {
    return core::send_noted(pdu, note);
}

namespace {

// Never destroyed: the timer service may still wait at exit.
std::mutex& engine_lock = *new std::mutex;
std::condition_variable& change_seen = *new std::condition_variable;
std::condition_variable& cycle_due = *new std::condition_variable;
bool timer_service_running = false;  // all three written under engine_lock
bool cycle_added = false;            // since the service last looked
bool waiters_to_wake = false;        // a state changed in this step: prompt waits may be answered

// What is left of a wait, on the clock that the engine's deadlines read.
std::chrono::microseconds left_until(std::uint64_t deadline_usec) {
    const std::uint64_t now = now_usec();
    return std::chrono::microseconds(deadline_usec > now ? deadline_usec - now : 0);
}

// A prompt wait answered in this step is woken as the lock is let go of:
// woken before, it would only wait again, for the lock.
bool take_waiters_to_wake() {
    const bool wake = waiters_to_wake;
    waiters_to_wake = false;
    return wake;
}
// Where the lock is let go of by a wait rather than by unlock_engine.
void wake_waiters_before_waiting() {
    if (take_waiters_to_wake()) change_seen.notify_all();
}

// The one thread of every SYN-ACK cycle: it sleeps until the earliest look
// is due, then takes the engine's lock for the looks, as each cycle's own
// thread once did after each period.
void serve_timers() {
    std::unique_lock<std::mutex> guard(engine_lock);
    engine::engine& cycling = engine::default_engine();
    const auto added = [] { return cycle_added; };
    for (;;) {
        cycle_added = false;
        const std::optional<std::uint64_t> due = cycling.next_cycle_due();
        const std::uint64_t now = now_usec();
        wake_waiters_before_waiting();
        if (!due) {
            cycle_due.wait(guard, added);
        } else if (*due > now) {
            cycle_due.wait_for(guard, std::chrono::microseconds(*due - now), added);
        } else {
            cycling.fire_due_cycles(now);
        }
    }
}

}  // namespace

// A moment of a spinning thread, kind to the other hardware thread of its core.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// The steps that hold the lock are short (a datagram's handling, a call's
// decision: their sends leave after it), so a thread that finds it taken
// tries again for a moment before it sleeps: a sleep and a wake-up cost more
// than the step it waits for.
void lock_engine() {
    for (int tries = 0; tries < 200; ++tries) {
        if (engine_lock.try_lock()) return;
        relax();
    }
    engine_lock.lock();
}
void unlock_engine() {
    const bool wake = take_waiters_to_wake();
    engine_lock.unlock();
    if (wake) change_seen.notify_all();
}

void wait_until(std::uint64_t deadline_usec) {
    unlock_engine();
    std::this_thread::sleep_for(left_until(deadline_usec));
    engine_lock.lock();
}

namespace {

// With spin_us, the wait first polls for its answer, the lock let go of
// between looks, then blocks as it always does for the rest of the period.
bool spun_until_answered(const std::function<bool()>& answered, std::chrono::microseconds spin) {
    const auto until = std::chrono::steady_clock::now() + spin;
    engine_lock.unlock();
    while (std::chrono::steady_clock::now() < until) {
        if (engine_lock.try_lock()) {
            if (answered()) return true;  // the lock held again, as the caller's step needs it
            engine_lock.unlock();
        }
        relax();
    }
    engine_lock.lock();
    return false;
}

// A prompt wait that holds the socket's receive turn: it receives and
// processes what comes itself, the lock let go of meanwhile, until its
// answer or its deadline; then it gives the turn back.
bool received_until_answered(std::uint64_t deadline_usec, const std::function<bool()>& answered, int spin_us) {
    bool in_time = false;
    for (;;) {
        wake_waiters_before_waiting();
        engine_lock.unlock();
        const bool took = core::receive_in_turn(deadline_usec, spin_us);
        spin_us = 0;  // a wait spins once, at its start
        engine_lock.lock();
        if (answered()) {
            in_time = true;
            break;
        }
        if (!took && now_usec() >= deadline_usec) break;
    }
    wake_waiters_before_waiting();
    engine_lock.unlock();
    core::give_back_receive_turn();
    engine_lock.lock();
    return in_time;
}

}  // namespace

bool wait_until_or_answer(std::uint64_t deadline_usec, const std::function<bool()>& answered, int spin_us) {
    wake_waiters_before_waiting();
    if (core::caller_may_receive()) {
        if (answered()) return true;
        if (core::take_receive_turn()) return received_until_answered(deadline_usec, answered, spin_us);
    }
    if (spin_us > 0) {
        if (answered() || spun_until_answered(answered, std::chrono::microseconds(spin_us))) return true;
    }
    std::unique_lock<std::mutex> guard(engine_lock, std::adopt_lock);
    const bool in_time = change_seen.wait_for(guard, left_until(deadline_usec), answered);
    guard.release();  // still held: the caller's step goes on
    return in_time;
}

// Under the engine's lock, which the prompt waits test their answer under.
void state_changed() { waiters_to_wake = true; }

bool start_timer_service() {
    if (timer_service_running) return true;
    try {
        std::thread(serve_timers).detach();
    } catch (const std::system_error& refused) {
        errno = refused.code().value();
        return false;
    }
    timer_service_running = true;
    return true;
}

bool cycle_started(int /*descriptor*/, std::uint64_t /*cycle*/) {
    if (!start_timer_service()) return false;
    cycle_added = true;
    cycle_due.notify_one();
    return true;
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
