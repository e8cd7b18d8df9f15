#include "support/fake_world.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "api/zavik_core.h"
#include "driver.h"
#include "engine.h"
#include "world.h"

namespace zavik::test {

fake_world& world() {
    static fake_world the_world;
    return the_world;
}

int fake_world::run_tasks_beside() {
    int ran = 0;
    while (!beside.empty()) {
        auto task = std::move(beside.front());
        beside.erase(beside.begin());
        task();
        ++ran;
    }
    return ran;
}

void fake_world::reset() { *this = fake_world{}; }

namespace {
// How many times the calling thread holds the engine's (recursive) lock.
thread_local int lock_depth = 0;
}  // namespace

bool engine_locked_here() { return lock_depth > 0; }

}  // namespace zavik::test

namespace zavik::world {

using test::world;

namespace {
std::recursive_mutex& engine_lock() {
    static std::recursive_mutex lock;
    return lock;
}
// The record of what was sent: the engine's sends leave with its lock let go of.
std::mutex& sent_lock() {
    static std::mutex lock;
    return lock;
}
}  // namespace

int send_pdu(const zavik_pdu& pdu, const zavik_sock_addr& /*addr*/, const event_log::send_note& note) {
    const std::int32_t size = pdu.payload.size;
    std::string payload;
    if (pdu.payload.data != nullptr && size > 0) payload.assign(pdu.payload.data, static_cast<std::size_t>(size));
    test::sent_pdu just_sent{pdu.header, std::move(payload), note};
    {
        const std::lock_guard<std::mutex> guard(sent_lock());
        world().sent.push_back(just_sent);
    }
    if (world().on_send) world().on_send(just_sent);
    return world().send_result.value_or(size);
}

// A period passes: the clock moves on to the look that is due, and the
// test's script for that period runs before the look.
void wait_until(std::uint64_t deadline_usec) {
    auto& w = world();
    if (++w.periods > w.period_limit) {
        std::fprintf(stderr, "a waiting loop went on for %d periods without its answer\n", w.period_limit);
        std::abort();
    }
    if (deadline_usec > w.clock_usec) w.clock_usec = deadline_usec;
    if (w.on_period) w.on_period(w.periods);
    if (!w.lets_go_while_waiting || !test::engine_locked_here()) return;  // a cycle's task waits unlocked
    unlock_engine();
    std::this_thread::yield();
    lock_engine();
}

// The period passes as in wait_until; the answer, if the script brought
// it, ends the wait early.
bool wait_until_or_answer(std::uint64_t deadline_usec, const std::function<bool()>& answered, int /*spin_us*/) {
    wait_until(deadline_usec);
    return answered();
}

void state_changed() {}

// A cycle is run through by the test, as the timer service runs it: the
// clock moves on to its next look, and the engine fires the cycles due then,
// until it ends.  The script of each period runs before its look, as for the
// calls' waits.  A cycle replaced by a newer one on its socket stops there,
// at the look it would have had, which finds the new connection.
bool start_timer_service() {
    if (world().can_run_beside) return true;
    errno = EAGAIN;
    return false;
}

bool cycle_started(int descriptor, std::uint64_t cycle) {
    if (!world().can_run_beside) return false;
    engine::engine& e = engine::default_engine();
    world().beside.push_back([&e, descriptor, cycle, due = e.cycle_due(descriptor)]() mutable {
        do {
            wait_until(due);
            const driver::one_step step;
            if (!e.cycle_running(descriptor, cycle)) return;
            e.fire_due_cycles(now_usec());
            due = e.cycle_due(descriptor);
        } while (e.cycle_running(descriptor, cycle));
    });
    return true;
}

// One test thread, whose scripts reenter the engine from inside its steps
// (an answer handed back from within a send), as no real thread does.
void lock_engine() {
    engine_lock().lock();
    ++test::lock_depth;
}
void unlock_engine() {
    --test::lock_depth;
    engine_lock().unlock();
}

std::uint64_t now_usec() { return world().clock_usec; }

std::uint32_t random_u32() { return world().next_random++; }

void at_shared_state() {
    if (world().on_shared_state) world().on_shared_state();
}

}  // namespace zavik::world

// The datagram core as the engine meets it in these tests: an endpoint that
// is always there and never touches a port.
extern "C" int initialize_components(start_mode /*mode*/) { return 1; }
