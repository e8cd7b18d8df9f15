// The network reception thread: the endpoint's only reader, handing every
// PDU to the protocol engine, one at a time, in arrival order.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <new>

#include "core.h"
#include "event_log.h"
#include "options.h"
#include "platform.h"
#include "trace_output.h"

namespace zavik::core {

pthread_t listen_th{};

void narrate_reception_started(std::FILE* out) {
    trace_output::line(out, "[ZAVIK-CORE] Demarrage du thread de reception reseau...");
}
void narrate_waiting_for_datagram(std::FILE* out) { trace_output::line(out, "je vais recv"); }
void narrate_datagram_taken(std::FILE* out) { trace_output::line(out, "j'ai recv"); }

namespace {

// Allocated once and kept for the process's life; held here so that it stays
// reachable.
char* reception_buffer = nullptr;

// The one receive-and-process step, whichever thread runs it.  With
// only_if_there it does not wait for a datagram, and says nothing when none
// was there; its two lines of the trace then come together.  Whether a
// datagram (or a failed receive) was taken.
bool handle_one(zavik_pdu& pdu, zavik_sock_addr& remote, bool only_if_there) {
    // What the log says of the datagram, from its receive to the end of the
    // engine's step on it, leaves in one write.
    const event_log::datagram_lines lines;
    bool nothing = false;
    const int recv_size = receive_pdu(&pdu, &remote, 0, only_if_there, nothing);
    if (nothing) return false;
    if (only_if_there) narrate_waiting_for_datagram(zavik::trace_output::stream());
    narrate_datagram_taken(zavik::trace_output::stream());
    if (recv_size == -1) {
        zavik::trace_output::line("Error in recv");
        return true;
    }
    process_received_PDU(pdu, remote);
    return true;
}

// With prompt=1: who receives from the socket now.  While a caller holds
// the turn the reception thread's waiter leaves the socket, so that the
// caller's datagrams wake the caller alone.  All under lock.
struct receive_turn {
    std::mutex lock;
    bool caller_holds = false;                // an application thread waiting in a prompt call receives
    bool reception_receives = false;          // the reception thread is in its step
    bool calls_waited = false;                // a call has wanted the turn: no blocking receive from then on
    int caller_waiter = -1;                   // the holder's wait for a datagram
    int reception_waiter = -1;                // the reception thread's
    std::array<char, payload_size> buffer{};  // the holder's; one holder at a time
};
receive_turn& turn = *new receive_turn;  // never destroyed: the reception thread outlives exit
std::atomic<bool> hands_off{false};      // set before the reception thread starts

// The step on the turn's buffer, a datagram already there or nothing.
bool step_in_turn() {
    zavik_pdu pdu{};
    pdu.payload.data = turn.buffer.data();
    pdu.payload.size = payload_size;
    zavik_sock_addr remote{};
    return handle_one(pdu, remote, true);
}

bool reception_takes_turn() {
    const std::lock_guard<std::mutex> guard(turn.lock);
    if (turn.caller_holds) return false;
    turn.reception_receives = true;
    return true;
}
void reception_gives_back() {
    const std::lock_guard<std::mutex> guard(turn.lock);
    turn.reception_receives = false;
}

// A datagram there, unless a caller holds the turn: whether one was taken.
bool reception_takes_one() {
    if (!reception_takes_turn()) return false;
    const bool took = step_in_turn();
    reception_gives_back();
    return took;
}

// With spin_us, receives that do not block, tried for that long before the
// thread waits: whether one took a datagram.
bool reception_spun(int spin_us) {
    const std::uint64_t until = platform::monotonic_usec() + static_cast<std::uint64_t>(spin_us);
    do {
        if (reception_takes_one()) return true;
    } while (platform::monotonic_usec() < until);
    return false;
}

// A receive that blocks, as without prompt, the turn held: until a call
// wants the turn, the reception thread costs no more than it does without.
bool reception_blocked_once() {
    {
        const std::lock_guard<std::mutex> guard(turn.lock);
        if (turn.calls_waited || turn.caller_holds) return false;
        turn.reception_receives = true;
    }
    zavik_pdu pdu{};
    pdu.payload.data = turn.buffer.data();
    pdu.payload.size = payload_size;
    zavik_sock_addr remote{};
    narrate_waiting_for_datagram(zavik::trace_output::stream());
    handle_one(pdu, remote, false);
    reception_gives_back();
    return true;
}

// The reception thread's loop with prompt=1: blocking receives until a call
// has waited, then it waits for a datagram without receiving it, and
// receives it unless a caller holds the turn.
void hand_off_loop() {
    while (reception_blocked_once()) {
    }
    const int spin_us = options::current().spin_us;
    for (;;) {
        if (spin_us > 0 && reception_spun(spin_us)) continue;
        if (platform::wait_ready(turn.reception_waiter, -1)) reception_takes_one();
    }
}

void* listening(void* /*arg*/) {
    narrate_reception_started(zavik::trace_output::stream());
    if (hands_off.load()) {
        hand_off_loop();
        return nullptr;
    }
    reception_buffer = new (std::nothrow) char[payload_size];
    if (reception_buffer == nullptr) {
        zavik::trace_output::line("[ZAVIK-CORE] Echec d'allocation du tampon de reception, le thread s'arrete");
        return nullptr;
    }
    zavik_pdu pdu_tmp{};
    pdu_tmp.payload.data = reception_buffer;
    zavik_sock_addr remote{};
    for (;;) {
        pdu_tmp.payload.size = payload_size;  // IP_recv reads it as the capacity
        narrate_waiting_for_datagram(zavik::trace_output::stream());
        handle_one(pdu_tmp, remote, false);
    }
}

}  // namespace

bool start_reception() {
    // The buffer's deque, mutex and condition variable are constructed before
    // main, so no reader can ever see them uninitialised.
    if (options::current().prompt && turn.reception_waiter < 0) {
        turn.caller_waiter = platform::open_waiter(sys_socket);
        if (turn.caller_waiter >= 0) turn.reception_waiter = platform::open_waiter(sys_socket);
    }
    hands_off.store(options::current().prompt && turn.reception_waiter >= 0);
    return platform::start_thread(listen_th, listening, nullptr);
}

bool caller_may_receive() { return hands_off.load(std::memory_order_relaxed); }

bool take_receive_turn() {
    if (!hands_off.load(std::memory_order_relaxed)) return false;
    const std::lock_guard<std::mutex> guard(turn.lock);
    turn.calls_waited = true;  // the reception thread steps aside from its next datagram on
    if (turn.caller_holds || turn.reception_receives) return false;
    turn.caller_holds = true;
    platform::watch(turn.reception_waiter, sys_socket, false);
    return true;
}

void give_back_receive_turn() {
    // What came meanwhile (the answer's second copy, as often as not) is
    // taken here, so that the reception thread need not wake for it.
    while (step_in_turn()) {
    }
    {
        const std::lock_guard<std::mutex> guard(turn.lock);
        turn.caller_holds = false;
    }
    // A datagram that came after the last receive ends the reception
    // thread's wait as it comes back to the socket.
    platform::watch(turn.reception_waiter, sys_socket, true);
}

bool receive_in_turn(std::uint64_t until_usec, int spin_us) {
    if (spin_us > 0) {
        const std::uint64_t spin_until = platform::monotonic_usec() + static_cast<std::uint64_t>(spin_us);
        do {
            if (step_in_turn()) return true;
        } while (platform::monotonic_usec() < std::min(spin_until, until_usec));
    }
    const std::uint64_t now = platform::monotonic_usec();
    const auto left = static_cast<std::int64_t>(until_usec > now ? until_usec - now : 0);
    if (!platform::wait_ready(turn.caller_waiter, left)) return false;
    return step_in_turn();
}

}  // namespace zavik::core
