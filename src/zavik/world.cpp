// The real world under the engine: the datagram core's endpoint, the
// process's threads and the core's monotonic clock.
#include "world.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "api/zavik_core.h"
#include "engine.h"
#include "platform.h"

namespace zavik::world {

int send_pdu(const zavik_pdu& pdu, const zavik_sock_addr& addr) { return IP_send(pdu, addr); }

void wait_one_period() { std::this_thread::sleep_for(std::chrono::seconds(timeout)); }

bool run_beside(std::function<void()> task) {
    try {
        std::thread(std::move(task)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// The core's monotonic clock, so that the engine's events and the core's in
// the event log read one time.
std::uint64_t now_usec() { return platform::monotonic_usec(); }

void at_shared_state() {}

}  // namespace zavik::world
