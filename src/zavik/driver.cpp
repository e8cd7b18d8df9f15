#include "driver.h"

#include <cstdlib>

#include "session.h"

namespace zavik::driver {

namespace {

// Until the call's next look is due, or with prompt returns less, when its
// answer ends it first.
void wait_for_look(engine::engine& e, std::uint64_t call, std::uint64_t due_usec) {
    const options::settings& settings = e.settings();
    if (!settings.prompt) return world::wait_until(due_usec);
    world::wait_until_or_answer(
        due_usec, [&e, call] { return e.call_answered(call); }, settings.spin_us);
}

}  // namespace

void wait_for_turn(engine::engine& e, int socket) {
    const options::settings& settings = e.settings();
    if (!settings.session || !e.handed_out(socket)) return;
    enhanced_socket& entry = e.sockets[socket];
    const auto busy = [&entry] { return engine::session::send_in_flight(entry); };
    while (busy()) {
        const std::uint64_t due = world::now_usec() + e.period_usec();
        if (!settings.prompt) {
            world::wait_until(due);
        } else {
            world::wait_until_or_answer(
                due, [&busy] { return !busy(); }, settings.spin_us);
        }
    }
}

int wait_for_answer(engine::engine& e, engine::call_start started) {
    switch (started.how) {
        case engine::call_start::done:
            return started.result;
        case engine::call_start::not_connected:
            // The one misuse that ends the process.
            e.told().step_taken(engine::step::not_connected);
            // Let go of first: a clean-up of the program's at exit (an atexit
            // handler, a destructor) may call the engine again.
            world::unlock_engine();
            std::exit(1);
        case engine::call_start::waiting:
            break;
    }
    // The call's looks run on its own thread, the engine's lock let go of
    // between them; the engine ends the call at the look (or, with prompt
    // returns, the step) that finds its answer or runs out of resends.
    for (;;) {
        e.finish_answered(started.call);  // with prompt returns, answered meanwhile: no look
        if (const std::optional<int> result = e.call_result(started.call)) return *result;
        const std::optional<std::uint64_t> due = e.call_deadline(started.call);
        if (!due) return -1;  // no such call: never one that this engine started
        wait_for_look(e, started.call, *due);
        if (e.call_answered(started.call)) continue;
        then_send(e, [&] {
            e.on_call_deadline(started.call, world::now_usec());
            return 0;
        });
    }
}

}  // namespace zavik::driver
