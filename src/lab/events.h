// The laboratory's one queue of events in virtual time: datagrams that
// arrive, the looks of a call's wait, the hand-over of an answer or a
// message to a waiting program, SYN-ACK cycles that are due, crashes and
// restarts.  The clock jumps from one to the next.  Events due at the same
// moment run in the order they were scheduled, or, with preemption, in an
// order the seed draws: every such order is one a real run could take.
#pragma once

#include <algorithm>
#include <cstdint>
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
    std::uint64_t generation = 0;   // of the wait or timer it belongs to; an arrival's slot
    std::uint32_t incarnation = 0;  // of the side's machine: one that crashed hears nothing more
    std::uint8_t side = 0;
    event_kind what = event_kind::arrival;
    bool handed_over = false;  // a program's turn that another step has just given it
};

class event_queue {
   public:
    event_queue(std::uint64_t seed, bool shuffle_ties) : ties_(seed, 300), shuffle_ties_(shuffle_ties) {}

    [[gnu::always_inline]] void schedule(const event& scheduled) {
        entry added{scheduled, 0, next_order_++};
        if (shuffle_ties_) {
            // Among events due at once, the seed's order alone.
            added.e.handed_over = false;
            added.rank = ties_.next();
            // A link does not reorder: datagrams reaching a side at one
            // moment arrive in the order sent (scheduled), however the seed
            // shuffles them among the other events then.
            if (added.e.what == event_kind::arrival) {
                std::uint64_t& latest = latest_arrival_tie(added.e.at, added.e.side);
                added.rank = std::max(added.rank, latest);
                latest = added.rank;
            }
        } else {
            // A program woken by a step runs before what else is due then,
            // as a thread made ready runs before the clock moves on to the
            // next datagram or timer.
            added.rank = added.e.handed_over ? 0 : 1;
        }
        // Up from the end, the added entry held aside until its place.
        std::size_t hole = heap_.size();
        heap_.emplace_back();
        while (hole > 0) {
            const std::size_t parent = (hole - 1) / 2;
            if (!before(added, heap_[parent])) break;
            heap_[hole] = heap_[parent];
            hole = parent;
        }
        heap_[hole] = added;
    }
    bool empty() const { return heap_.empty(); }
    const event& next() const { return heap_.front().e; }
    [[gnu::always_inline]] event take() {
        const event taken = heap_.front().e;
        const entry last = heap_.back();
        heap_.pop_back();
        // Down from the top, the last entry held aside until its place.
        const std::size_t size = heap_.size();
        std::size_t hole = 0;
        while (size > 0) {
            std::size_t child = 2 * hole + 1;
            if (child >= size) break;
            if (child + 1 < size && before(heap_[child + 1], heap_[child])) ++child;
            if (!before(heap_[child], last)) break;
            heap_[hole] = heap_[child];
            hole = child;
        }
        if (size > 0) heap_[hole] = last;
        // The clock never goes back: the ties of moments past are done with.
        if (!arrival_ties_.empty())
            std::erase_if(arrival_ties_, [&taken](const arrival_tie& tie) { return tie.at < taken.at; });
        return taken;
    }

   private:
    // An event with its place among those due at once: its rank (with ties
    // shuffled, the seed's draw; else 0 for a program's turn handed over,
    // 1 for the others), then the order scheduled.
    struct entry {
        event e;
        std::uint64_t rank = 0;
        std::uint64_t order = 0;
    };
    static bool before(const entry& a, const entry& b) {
        if (a.e.at != b.e.at) return a.e.at < b.e.at;
        if (a.rank != b.rank) return a.rank < b.rank;
        return a.order < b.order;
    }
    // With ties shuffled: the latest tie of the arrivals due at a moment on
    // a side (the one link into it), which the next one there follows.
    struct arrival_tie {
        std::uint64_t at;
        std::uint8_t side;
        std::uint64_t latest;
    };
    std::uint64_t& latest_arrival_tie(std::uint64_t at, std::uint8_t side) {
        for (arrival_tie& tie : arrival_ties_) {
            if (tie.at == at && tie.side == side) return tie.latest;
        }
        arrival_ties_.push_back({at, side, 0});
        return arrival_ties_.back().latest;
    }

    std::vector<entry> heap_;
    random_stream ties_;
    bool shuffle_ties_;
    std::uint64_t next_order_ = 0;
    std::vector<arrival_tie> arrival_ties_;
};

}  // namespace zavik::lab
