// The driver of the process's engine: the blocking socket calls of zavik.h
// over the engine's events.  Every entry into the engine runs under the
// world's one lock; a waiting call lets go of it until its next look is due
// (or, with prompt returns, until its answer comes), then has the engine
// look.  Internal.
#pragma once

#include "engine.h"
#include "event_log.h"
#include "world.h"

namespace zavik::driver {

// One entry into the engine, decided and made in one step.
struct one_step {
    one_step() { world::lock_engine(); }
    ~one_step() { world::unlock_engine(); }
    one_step(const one_step&) = delete;
    one_step& operator=(const one_step&) = delete;
};

// A socket call between its two lines of the event log.
template <class Body>
int logged_call(const char* name, int socket, Body body) {
    engine::observer& watcher = engine::default_engine().told();
    if (!watcher.records()) return body();
    watcher.call_entered(name, socket);
    const int result = body();
    watcher.call_returned(name, socket, result);
    return result;
}

// A call's step whose sends are its last act: taken with the engine's sends
// held, which then leave with the lock let go of (the caller holds it
// before and after).
template <class Step>
auto then_send(engine::engine& e, Step step) {
    e.hold_sends();
    auto result = step();
    const std::vector<engine::held_send> sends = e.release_sends();
    if (sends.empty()) return result;
    world::unlock_engine();
    for (const engine::held_send& send : sends) e.send_now(send);
    world::lock_engine();
    return result;
}

// In session mode, while another thread's send on the socket waits for its
// ACK: the blocking send waits for its turn (a period at a time, or with
// prompt returns until the socket is free), rather than fail.
void wait_for_turn(engine::engine& e, int socket);

// A call that may wait, once started: waits for each of its looks (the lock
// held by the caller, let go of while waiting), has the engine take it when
// due, and returns the call's result once the engine has ended the call.
int wait_for_answer(engine::engine& e, engine::call_start started);

}  // namespace zavik::driver
