// The window's timing, as the README derives it: selective repeat as one
// recurrence, go-back-N as the few events its rule reacts to.  The losses
// are drawn from a stream of their own, the same on every run, over enough
// messages that the model's own spread is a small part of a 10,000-message
// session's.
#include "window_model.h"

#include <algorithm>
#include <cstdint>
#include <queue>
#include <vector>

#include "random.h"

namespace zavik::lab {

namespace {

constexpr int model_messages = 400000;
constexpr std::uint64_t model_seed = 1;

bool arrives(random_stream& draws, const window_link& link) { return draws.unit() >= link.loss; }

// Selective repeat.  Message k leaves when the window's oldest passes k - N
// (the window stays full): S_k = B_{k-N}.  Its timer resends it a period
// after each try until a try's data and ACK both arrive: its ACK comes
// D_k = R + P K_k after S_k, K_k the tries lost before.  The oldest passes k
// once every message up to k is acknowledged: B_k = max(B_{k-1}, S_k + D_k).
double selective_repeat(const window_timing& t, random_stream& draws) {
    const double round_trip = t.to_server.delay_seconds + t.to_client.delay_seconds;
    const auto n = static_cast<std::size_t>(model_messages);
    const auto window = static_cast<std::size_t>(t.window);
    std::vector<double> passed(n, 0.0);  // B_k
    const auto sent = [&](std::size_t k) { return k >= window ? passed[k - window] : 0.0; };
    for (std::size_t k = 0; k < n; ++k) {
        int lost_tries = 0;
        while (!(arrives(draws, t.to_server) && arrives(draws, t.to_client))) ++lost_tries;
        const double acknowledged = sent(k) + round_trip + t.period_seconds * lost_tries;
        passed[k] = std::max(k > 0 ? passed[k - 1] : 0.0, acknowledged);
    }
    return sent(n - 1) / static_cast<double>(n);
}

// Go-back-N.  The receiver takes only the next message and answers it, and
// a copy of one of the N before it, with the next it expects; the sender's
// oldest moves to any ACK beyond it, its one timer a period after the oldest
// became so, and at its expiry every message in flight leaves again.
class go_back_n {
   public:
    go_back_n(const window_timing& t, random_stream& draws) : t_(t), draws_(draws) {}

    double run() {
        fill(0);
        while (!events_.empty() && oldest_ < model_messages) {
            const event e = events_.top();
            events_.pop();
            if (e.what == kind::data) on_data(e.at, e.number);
            if (e.what == kind::ack) on_ack(e.at, e.number);
            if (e.what == kind::timer && e.number == timer_) on_timer(e.at);
        }
        return last_send_ / model_messages;
    }

   private:
    enum class kind : std::uint8_t { data, ack, timer };
    struct event {
        double at;
        std::uint64_t order;  // events at one moment in the order they were made
        kind what;
        std::int64_t number;
        bool operator>(const event& other) const { return at != other.at ? at > other.at : order > other.order; }
    };

    void push(double at, kind what, std::int64_t number) { events_.push({at, made_++, what, number}); }
    void send(double now, std::int64_t message) {
        if (arrives(draws_, t_.to_server)) push(now + t_.to_server.delay_seconds, kind::data, message);
    }
    void answer(double now) {
        if (arrives(draws_, t_.to_client)) push(now + t_.to_client.delay_seconds, kind::ack, expected_);
    }
    void arm(double now) { push(now + t_.period_seconds, kind::timer, ++timer_); }
    void fill(double now) {
        while (placed_ < model_messages && placed_ - oldest_ < t_.window) {
            send(now, placed_++);
            last_send_ = now;
            if (placed_ - oldest_ == 1) arm(now);
        }
    }
    void on_data(double now, std::int64_t message) {
        if (message == expected_) {
            ++expected_;
            return answer(now);
        }
        if (expected_ - message >= 1 && expected_ - message <= t_.window) answer(now);
    }
    void on_ack(double now, std::int64_t next) {
        if (next <= oldest_ || next > placed_) return;
        oldest_ = next;
        if (oldest_ == placed_) {
            ++timer_;  // nothing in flight: the timer stops
        } else {
            arm(now);
        }
        fill(now);
    }
    void on_timer(double now) {
        for (std::int64_t message = oldest_; message < placed_; ++message) send(now, message);
        arm(now);
    }

    const window_timing& t_;
    random_stream& draws_;
    std::priority_queue<event, std::vector<event>, std::greater<>> events_;
    std::uint64_t made_ = 0;
    std::int64_t oldest_ = 0, placed_ = 0, expected_ = 0;
    std::int64_t timer_ = 0;  // the running timer's number; a later one replaces it
    double last_send_ = 0;
};

}  // namespace

double window_mean_seconds(const window_timing& timing) {
    random_stream draws(model_seed, 900);
    if (timing.selective) return selective_repeat(timing, draws);
    return go_back_n(timing, draws).run();
}

}  // namespace zavik::lab
