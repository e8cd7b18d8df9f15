// State and helpers shared by the datagram core's units.  Internal.
#pragma once

#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "api/zavik_core.h"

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

// One datagram to the peer, bypassing the loss emulation.
int send_to_peer(const zavik_payload& datagram);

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

}  // namespace zavik::core
