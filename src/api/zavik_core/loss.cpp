// Loss emulation on the send path: drops a set share of outgoing datagrams
// so that the loopback link behaves like a lossy network.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core.h"

namespace zavik::core {

std::atomic<std::uint16_t> loss_rate{0};

std::int32_t loss_threshold(std::uint16_t rate) {
    // Above 100 the threshold would leave the signed 32-bit range.
    const double percent = rate > 100 ? 100.0 : static_cast<double>(rate);
    return static_cast<std::int32_t>(std::llround(percent / 100.0 * 2147483647.0));
}

}  // namespace zavik::core

extern "C" void set_loss_rate(uint16_t rate) { zavik::core::loss_rate.store(rate, std::memory_order_relaxed); }

// One draw per datagram, whatever the rate, so that a run's drops depend only
// on the order of its sends.
extern "C" int zavik_core_send(zavik_payload buff) {
    const int random = std::rand();
    int result = buff.size;
    const std::int32_t lr_tresh = zavik::core::loss_threshold(zavik::core::loss_rate.load(std::memory_order_relaxed));
    if (random > lr_tresh) {
        result = zavik::core::send_to_peer(buff);
    } else {
        std::puts("[ZAVIK-CORE] Perte du paquet");
    }
    return result;
}
