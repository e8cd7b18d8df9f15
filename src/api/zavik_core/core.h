// State and helpers shared by the datagram core's units.  Internal.
#pragma once

#include <netinet/in.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "api/zavik_core.h"
#include "event_log.h"

namespace zavik::core {

inline constexpr std::uint16_t server_udp_port = 13563;
inline constexpr std::uint16_t client_udp_port = 13564;
// Payload capacity of the reception thread's buffer: with the header, a
// datagram of up to 1500 bytes is received whole.
inline constexpr std::int32_t payload_size = 1485;
inline constexpr char loopback_host_name[] = "localhost";

// Written only during start-up, before the reception thread exists.
extern int initialized;
extern int sys_socket;
extern sockaddr_in remote_addr;
extern pthread_t listen_th;

// Relaxed is enough: the rate is a setting, not a publication of other data.
extern std::atomic<std::uint16_t> loss_rate;

// Start-up without the reception side: socket, peer address and bind.
// Returns 1, or -1 with nothing left open.
int open_endpoint(start_mode mode);
// The last step of start-up: the reception thread; false, errno saying
// why, when it cannot start.
bool start_reception();

// IP_recv's receive; with only_if_there it does not wait: nothing then says
// that no datagram was there (-1 returned, nothing logged).
int receive_pdu(zavik_pdu* pk, zavik_sock_addr* addr, std::uint64_t timeout, bool only_if_there, bool& nothing);

// With prompt=1 the socket has one receiver at a time, the holder of its
// turn: the reception thread, or an application thread waiting in a prompt
// call, which then receives and processes what comes itself, so that its
// answer wakes it and no other thread.  The reception thread steps aside
// while a caller holds the turn and takes over when it is given back.
bool caller_may_receive();
// Whether the calling thread now holds the turn: false when another holds
// it or the reception does not hand off.  Never taken with it held.
bool take_receive_turn();
// Takes what is there first; the engine's lock not held.
void give_back_receive_turn();
// Under the turn, the engine's lock not held: waits for a datagram until the
// monotonic clock reads until_usec (trying receives that do not block for
// spin_us first), then receives and processes it as the reception thread
// does.  Whether one was processed.
bool receive_in_turn(std::uint64_t until_usec, int spin_us);

// The reception thread's own lines in the trace: its start, its wait for
// the next datagram, a datagram taken; onto out (null: nowhere), the
// process's trace_output::stream() or a simulator's own trace.
void narrate_reception_started(std::FILE* out);
void narrate_waiting_for_datagram(std::FILE* out);
void narrate_datagram_taken(std::FILE* out);

// One datagram to the peer, bypassing the loss emulation.
int send_to_peer(const zavik_payload& datagram);

// IP_send and zavik_core_send with what the engine says of the datagram, for
// the event log: the payload bytes sent (or the datagram's bytes), or -1.
int send_noted(const zavik_pdu& pdu, const event_log::send_note& note);
int send_datagram(const zavik_payload& datagram, const event_log::send_note& note);

// Messages waiting in the application buffer.
std::size_t app_buffer_count();

// Sets the loss rate from ZAVIK_LOSS (a percentage, 0 to 100) when it is set;
// false for a value that is not one, refused on standard error.
bool take_loss_rate_from_environment();

// The draw at or below which a datagram is dropped; rates above 100 count as 100.
std::int32_t loss_threshold(std::uint16_t rate);
// Whether the emulation drops the datagram of this draw (0 to 2^31 - 1) at
// this rate: never at 0.
bool dropped_by_emulation(std::int32_t draw, std::uint16_t rate);

// The core's own generator, apart from the application's rand(): the C
// library's additive generator (x[i] = x[i-3] + x[i-31]) as glibc runs it,
// so that an unseeded run drops the very datagrams that it dropped when the
// core drew from rand(), whatever the program draws itself.
class loss_draws {
   public:
    explicit loss_draws(unsigned seed) { reseed(seed); }

    void reseed(unsigned seed) {
        std::int32_t word = seed == 0 ? 1 : static_cast<std::int32_t>(seed);
        state_[0] = static_cast<std::uint32_t>(word);
        for (std::size_t i = 1; i < state_.size(); ++i) {
            // 16807 * word mod (2^31 - 1), by Schrage's method, as glibc's
            // srandom_r, in its wide arithmetic (a seed above 2^31 - 1 is a
            // negative word there).
            const std::int64_t high = word / 127773;
            const std::int64_t low = word % 127773;
            word = static_cast<std::int32_t>(16807 * low - 2836 * high);
            if (word < 0) word += 2147483647;
            state_[i] = static_cast<std::uint32_t>(word);
        }
        front_ = 3;
        rear_ = 0;
        for (int discarded = 0; discarded < 310; ++discarded) next();
    }

    std::int32_t next() {
        state_[front_] += state_[rear_];
        const auto draw = static_cast<std::int32_t>(state_[front_] >> 1);
        front_ = (front_ + 1) % state_.size();
        rear_ = (rear_ + 1) % state_.size();
        return draw;
    }

   private:
    std::array<std::uint32_t, 31> state_{};
    std::size_t front_ = 3;
    std::size_t rear_ = 0;
};

// A datagram the emulation dropped, in the trace; a datagram's send or drop
// in the event log, with the note the engine gave it.  Beside the socket's
// own send path (zavik_core_send), a simulator's hosts use them too.
void narrate_emulated_loss(std::FILE* out);
void log_send(const zavik_payload& datagram, bool dropped, int result, const event_log::send_note& note);

}  // namespace zavik::core
