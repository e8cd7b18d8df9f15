// The laboratory's one queue of events in virtual time: datagrams that
// arrive, the looks of a call's wait, the hand-over of an answer or a
// message to a waiting program, SYN-ACK cycles that are due, crashes and
// restarts.  The clock jumps from one to the next.  Events due at the same
// moment run in the order they were scheduled, or, with preemption, in an
// order the seed draws: every such order is one a real run could take.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "random.h"

namespace zavik::lab {

enum class event_kind : std::uint8_t {
    arrival,        // a datagram reaches its side
    call_look,      // a waiting call's look, a period after the last
    answer_check,   // with prompt returns: whether a state change answered the wait
    message_ready,  // a message for a program waiting in zavik_recv
    cycle_due,      // the side's earliest SYN-ACK cycle look
    crash,          // the side loses everything and starts again
    next_client,    // the next client run starts
};

struct event {
    std::uint64_t at = 0;
    bool handed_over = false;  // a program's turn that another step has just given it
    std::uint64_t tie = 0;     // among events due at once: 0, or the seed's draw
    std::uint64_t order = 0;   // then in the order scheduled
    event_kind what = event_kind::arrival;
    int side = 0;
    std::uint32_t incarnation = 0;  // of the side's machine: one that crashed hears nothing more
    std::uint64_t generation = 0;   // of the wait or timer it belongs to; an arrival's slot
};

class event_queue {
   public:
    event_queue(std::uint64_t seed, bool shuffle_ties) : ties_(seed, 300), shuffle_ties_(shuffle_ties) {}

    void schedule(event e) {
        e.tie = shuffle_ties_ ? ties_.next() : 0;
        if (shuffle_ties_) e.handed_over = false;
        // A link does not reorder: datagrams reaching a side at one moment
        // arrive in the order sent (scheduled), however the seed shuffles
        // them among the other events then.
        if (shuffle_ties_ && e.what == event_kind::arrival) {
            std::uint64_t& latest = arrival_ties_[{e.at, e.side}];
            e.tie = std::max(e.tie, latest);
            latest = e.tie;
        }
        e.order = next_order_++;
        heap_.push_back(e);
        std::push_heap(heap_.begin(), heap_.end(), later);
    }
    bool empty() const { return heap_.empty(); }
    const event& next() const { return heap_.front(); }
    event take() {
        std::pop_heap(heap_.begin(), heap_.end(), later);
        const event taken = heap_.back();
        heap_.pop_back();
        // The clock never goes back: the ties of moments past are done with.
        if (!arrival_ties_.empty())
            arrival_ties_.erase(arrival_ties_.begin(), arrival_ties_.lower_bound({taken.at, 0}));
        return taken;
    }

   private:
    static bool later(const event& a, const event& b) {
        if (a.at != b.at) return a.at > b.at;
        // A program woken by a step runs before what else is due then, as
        // a thread made ready runs before the clock moves on to the next
        // datagram or timer; with preemption, the seed's order alone.
        if (a.handed_over != b.handed_over) return !a.handed_over;
        if (a.tie != b.tie) return a.tie > b.tie;
        return a.order > b.order;
    }

    std::vector<event> heap_;
    random_stream ties_;
    bool shuffle_ties_;
    std::uint64_t next_order_ = 0;
    // With ties shuffled: the latest tie of the arrivals due at a moment on
    // a side (the one link into it), which the next one there follows.
    std::map<std::pair<std::uint64_t, int>, std::uint64_t> arrival_ties_;
};

}  // namespace zavik::lab
