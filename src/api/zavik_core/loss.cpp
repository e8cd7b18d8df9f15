// Loss emulation on the send path: drops a set share of outgoing datagrams
// so that the loopback link behaves like a lossy network.
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core.h"
#include "event_log.h"
#include "platform.h"
#include "trace_output.h"
#include "wire.h"

namespace zavik::core {

std::atomic<std::uint16_t> loss_rate{0};

std::int32_t loss_threshold(std::uint16_t rate) {
    // Above 100 the threshold would leave the signed 32-bit range.
    const double percent = rate > 100 ? 100.0 : static_cast<double>(rate);
    return static_cast<std::int32_t>(std::llround(percent / 100.0 * 2147483647.0));
}

namespace {

// The application's thread, the reception thread and the SYN-ACK cycle all
// send; each draw is taken whole.  Never destroyed: see app_buffer.cpp.
std::mutex& draw_lock = *new std::mutex;
loss_draws& draws = *new loss_draws(1);  // rand()'s seed when none is given

std::int32_t next_draw() {
    const std::lock_guard<std::mutex> guard(draw_lock);
    return draws.next();
}

// The datagram's header for the log: what the engine built, read back.
bool header_of(const zavik_payload& datagram, zavik_header& header) {
    if (datagram.data == nullptr || datagram.size < static_cast<std::int32_t>(wire::header_size)) return false;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(datagram.data);
    header = wire::read_header(std::span<const std::uint8_t, wire::header_size>(bytes, wire::header_size));
    return true;
}

}  // namespace

void log_send(const zavik_payload& datagram, bool dropped, int result, const event_log::send_note& note) {
    zavik_header header{};
    if (!event_log::enabled() || !header_of(datagram, header)) return;
    const std::int32_t payload_size = datagram.size - static_cast<std::int32_t>(wire::header_size);
    if (dropped) {
        event_log::process().datagram_dropped(header, payload_size, note);
    } else {
        event_log::process().datagram_sent(header, payload_size, note, result);
    }
}

void narrate_emulated_loss(std::FILE* out) { trace_output::line(out, "[ZAVIK-CORE] Perte du paquet"); }

// ZAVIK_LOSS=percent, for programs that have no switch of their own.
bool take_loss_rate_from_environment() {
    const char* setting = std::getenv("ZAVIK_LOSS");
    if (setting == nullptr || *setting == '\0') return true;
    char* end = nullptr;
    errno = 0;
    const long percent = std::strtol(setting, &end, 10);
    if (errno != 0 || *end != '\0' || percent < 0 || percent > 100) {
        // As a bad ZAVIK_OPTIONS is: the endpoint does not start.
        std::fprintf(stderr, "ZAVIK_LOSS: bad value '%s', which is not a percentage from 0 to 100\n", setting);
        return false;
    }
    set_loss_rate(static_cast<std::uint16_t>(percent));
    return true;
}

bool dropped_by_emulation(std::int32_t draw, std::uint16_t rate) {
    return rate > 0 && draw <= loss_threshold(rate);  // at rate 0 not even a draw of 0 drops
}

}  // namespace zavik::core

extern "C" void set_loss_seed(unsigned seed) {
    const std::lock_guard<std::mutex> guard(zavik::core::draw_lock);
    zavik::core::draws.reseed(seed);
}

extern "C" void set_loss_rate(uint16_t rate) { zavik::core::loss_rate.store(rate, std::memory_order_relaxed); }

namespace zavik::core {

// One draw per datagram, whatever the rate, so that a run's drops depend only
// on the order of its sends.
int send_datagram(const zavik_payload& buff, const event_log::send_note& note) {
    const std::int32_t random = next_draw();
    int result = buff.size;
    const bool dropped = dropped_by_emulation(random, loss_rate.load(std::memory_order_relaxed));
    // Timed before it leaves: the peer may log its arrival before this
    // thread is back from sendto, and a reply's arrival here is logged after.
    const event_log::step sending;
    if (!dropped) {
        result = send_to_peer(buff);
    } else {
        narrate_emulated_loss(trace_output::stream());
    }
    log_send(buff, dropped, result, note);
    return result;
}

}  // namespace zavik::core

extern "C" int zavik_core_send(zavik_payload buff) { return zavik::core::send_datagram(buff, {}); }
