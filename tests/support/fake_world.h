// A world under the engine that a test drives by hand, in one thread: every
// PDU the engine sends is recorded, a period passes only when a waiting loop
// asks for one (and then runs the test's script for that period), tasks
// meant to run beside the reception thread wait until the test runs them,
// and the clock moves only with the periods.  A SYN-ACK cycle that the engine
// starts waits in `beside` as a task that runs it through, period by period.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "event_log.h"
#include "zavik.h"

namespace zavik::test {

struct sent_pdu {
    zavik_header header;
    std::string payload;
    event_log::send_note note;  // what the engine said the PDU was
};

struct fake_world {
    // Everything the engine has sent, oldest first.
    std::vector<sent_pdu> sent;
    // Called at each period that a waiting loop waits, with the period's
    // number counted from 1; it may hand PDUs to the engine as the reception
    // thread would.
    std::function<void(int period)> on_period;
    // Called with each PDU as it is sent: the peer's answer may come back at
    // once, before the engine's next step, as it can on loopback.
    std::function<void(const sent_pdu&)> on_send;
    // Result of every send, in place of the payload size when set.
    std::optional<int> send_result;
    // Whether a SYN-ACK cycle can start (a timer service that failed to start
    // when false).
    bool can_run_beside = true;
    // A loop still waiting after this many periods is a fault of the engine:
    // the test fails instead of hanging.
    int period_limit = 1000;
    // Set for a test whose threads call the engine at once: a waiting loop
    // then lets go of the engine's lock for its period, as the real world's
    // does, and gives the other threads their turn.  Its script, the period's
    // count and the clock stay under the lock.
    bool lets_go_while_waiting = false;
    // Called at every read and write of a socket's state (at_shared_state).
    std::function<void()> on_shared_state;

    // The numbers random_u32 hands out, one after the other.
    std::uint32_t next_random = 0x1000;

    int periods = 0;
    std::uint64_t clock_usec = 0;
    std::vector<std::function<void()>> beside;

    // Runs, to their end, the tasks the engine started beside the reception
    // thread; returns how many ran.
    int run_tasks_beside();
    // Forgets everything; the engine's own state is not touched.
    void reset();
};

// The one world of the process, as the engine sees it.
fake_world& world();

// Whether the calling thread holds the engine's lock.
bool engine_locked_here();

}  // namespace zavik::test
