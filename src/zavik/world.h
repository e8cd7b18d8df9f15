// What the protocol engine's driver asks of the world outside it: send a PDU
// to the peer, wait until a call's next look is due, fire the SYN-ACK cycles'
// timers, read the clock.  The engine never calls a socket, a sleep or a
// thread itself.
//
// The programs link the real world (world.cpp); the engine's tests, its fuzz
// target and the laboratory link their own, the way the core's tests link a
// recording engine.  A seam chosen at link time, so that nothing in the
// engine can be swapped at run time.
#pragma once

#include <cstdint>
#include <functional>

#include "event_log.h"
#include "zavik.h"

namespace zavik::world {

// One PDU to the peer, through the datagram core: the payload bytes handed
// over, or -1.
int send_pdu(const zavik_pdu& pdu, const zavik_sock_addr& addr, const event_log::send_note& note);

// Blocks the calling thread until the clock (now_usec) reads deadline_usec,
// the engine's lock let go of meanwhile: a waiting call until its next look.
void wait_until(std::uint64_t deadline_usec);

// The same, or less if answered() comes to hold first, woken by
// state_changed(): whether it was answered.  The waits of prompt returns,
// which first poll for spin_us microseconds.
bool wait_until_or_answer(std::uint64_t deadline_usec, const std::function<bool()>& answered, int spin_us);

// Called after every change of a socket's state, to wake those waits.
void state_changed();

// A SYN-ACK cycle of the socket with this descriptor has started (cycle: its
// number, never used again): the world's timer service calls
// engine::fire_due_cycles from then on (in the real world one thread for
// every cycle, started with the first).  False when the service cannot run.
bool cycle_started(int descriptor, std::uint64_t cycle);
// The timer service itself, for a process whose role needs it (a server's
// SYN-ACK cycles, a window's resends): started when the process starts, so
// that one that cannot have its thread fails then, not at its first SYN.
// False, with errno, when it cannot run.
bool start_timer_service();

// The engine's one lock: taken around every entry into the engine, let go of
// by wait_until and wait_until_or_answer while they wait.
void lock_engine();
void unlock_engine();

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
