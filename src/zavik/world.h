// What the protocol engine asks of the world outside it: send a PDU to the
// peer, wait one period, run a task beside the reception thread, read the
// clock.  The engine never calls a socket, a sleep or a thread itself.
//
// The programs link the real world (world.cpp); the engine's tests, its fuzz
// target and the laboratory link their own, the way the core's tests link a
// recording engine.  A seam chosen at link time, so that nothing in the
// engine can be swapped at run time.
#pragma once

#include <cstdint>
#include <functional>

#include "zavik.h"

namespace zavik::world {

// One PDU to the peer, through the datagram core: the payload bytes handed
// over, or -1.
int send_pdu(const zavik_pdu& pdu, const zavik_sock_addr& addr);

// Blocks the calling thread for one period of the waiting loops.
void wait_one_period();

// Blocks for one period, or less if answered() comes to hold first, woken by
// state_changed(): whether it was answered.  The waits of prompt returns.
bool wait_period_or_answer(const std::function<bool()>& answered);

// Called after every change of a socket's state, to wake those waits.
void state_changed();

// Runs task beside the reception thread, without holding it up.  Returns
// false when it could not be started.
bool run_beside(std::function<void()> task);

// Microseconds on a clock that never goes back.
std::uint64_t now_usec();

// A random number for a session's initial sequence number.
std::uint32_t random_u32();

// Called at every read and write of a socket's state, the points where the
// application's thread, the reception thread and the SYN-ACK cycle meet: a
// simulator may pass control to another thread there.  Nothing in the real
// world.
void at_shared_state();

}  // namespace zavik::world
