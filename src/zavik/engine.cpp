// The engine object: its table, its settings, and the process's one engine
// on the real world's host.
#include "engine.h"

#include <algorithm>

#include "api/zavik_core.h"
#include "core.h"
#include "window.h"
#include "world.h"

namespace zavik::engine {

engine::engine(host& world, observer& watcher)
    : sockets(table_size), cycles(table_size), world_(&world), watcher_(&watcher) {
    forget_everything();
}

engine::engine(host& world, const options::settings& own, observer& watcher, int table_entries)
    : sockets(static_cast<std::size_t>(std::max(table_entries, 1))),
      cycles(sockets.size()),
      world_(&world),
      watcher_(&watcher),
      own_(own) {
    forget_everything();
}

void engine::forget_everything() {
    for (enhanced_socket& entry : sockets) {
        entry = enhanced_socket{};
        entry.owner = this;
    }
    for (answer_wait& wait : cycles) wait = answer_wait{};
    count.store(0, std::memory_order_release);
    cycles_started = 0;
    calls_.clear();
    calls_answered_ = false;
    windows_.clear();
}

engine::~engine() = default;

window::socket_window& engine::window_of(int descriptor) {
    if (windows_.empty()) windows_.resize(sockets.size());
    std::unique_ptr<window::socket_window>& made = windows_[static_cast<std::size_t>(descriptor)];
    if (made == nullptr) made = std::make_unique<window::socket_window>();
    return *made;
}

std::uint64_t period_usec_of(const options::settings& settings) {
    return settings.period_ms > 0 ? static_cast<std::uint64_t>(settings.period_ms) * 1000u
                                  : static_cast<std::uint64_t>(period_seconds) * 1000000u;
}

std::uint64_t engine::period_usec() const { return period_usec_of(settings()); }

namespace {

// The host of the process's engine: the world the process links (world.h)
// and the datagram core's application buffer.
class world_host final : public host {
   public:
    int send_pdu(const zavik_pdu& pdu, const zavik_sock_addr& addr, const event_log::send_note& note) override {
        return world::send_pdu(pdu, addr, note);
    }
    std::uint64_t now_usec() override { return world::now_usec(); }
    std::uint32_t random_u32() override { return world::random_u32(); }
    // Only prompt waits are woken by a change: the others wait their period out.
    void state_changed() override {
        if (default_engine().settings().prompt) world::state_changed();
    }
    bool cycle_started(int descriptor, std::uint64_t cycle) override { return world::cycle_started(descriptor, cycle); }
    bool buffer_full() override { return app_buffer_full() != 0; }
    std::size_t buffer_room() override {
        const std::size_t count = core::app_buffer_count();
        return count >= app_buffer_capacity ? 0 : app_buffer_capacity - count;
    }
    bool buffer_put(int /*descriptor: one buffer for all*/, const zavik_payload& message) override {
        return app_buffer_put(message) == 0;
    }
    void at_shared_state() override { world::at_shared_state(); }
};

}  // namespace

engine& default_engine() {
    // Never destroyed: the reception thread and the timer service may still
    // use it at exit.
    static world_host& the_host = *new world_host;
    static engine& the_engine = *new engine(the_host);
    return the_engine;
}

}  // namespace zavik::engine
