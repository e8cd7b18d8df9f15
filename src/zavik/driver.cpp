#include "driver.h"

#include <cstdlib>

namespace zavik::driver {

namespace {

// One period, or less with prompt returns: whether the answer ended it early,
// in which case no look happens.
bool answered_early(engine::engine& e, int socket, const engine::answer_wait& wait) {
    if (!e.settings().prompt) {
        world::wait_one_period();
        return false;
    }
    return world::wait_period_or_answer([&e, socket, &wait] { return e.call_answered(socket, wait); });
}

engine::look_outcome wait_until_over(engine::engine& e, int socket, engine::answer_wait& wait) {
    for (;;) {
        if (answered_early(e, socket, wait)) return engine::look_outcome::answered;
        const engine::look_outcome outcome = then_send(e, [&] { return e.look_at_call(socket, wait); });
        if (outcome != engine::look_outcome::waiting) return outcome;
    }
}

}  // namespace

int wait_for_answer(engine::engine& e, int socket, engine::call_start started) {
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
    return e.finish_call(socket, started.wait, wait_until_over(e, socket, started.wait));
}

}  // namespace zavik::driver
