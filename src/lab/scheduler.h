// The laboratory's scheduler: real threads, of which exactly one runs at a
// time, on a virtual clock.  A thread gives up control only where it would
// block in a real process (the period's wait, the wait for a datagram, the
// buffer's wait, its own end) and, with preemption on, at the points where
// the engine reads or writes a socket's state.  When no thread can run, the
// clock jumps to the next timer or datagram arrival.
#pragma once

#include <semaphore.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "random.h"

namespace zavik::lab {

inline constexpr int side_count = 2;  // 0: the client, 1: the server
const char* side_name(int side);

struct datagram {
    std::vector<std::uint8_t> bytes;
    std::uint16_t from_port = 0;
    std::uint64_t number = 0;  // in the order sent, for the trace
};

struct preemption {
    bool on = false;
    double chance = 0.25;                  // of a switch at each point
    std::uint64_t longest_pause_usec = 0;  // a switched-out thread may also lose this much time
};

class scheduler {
   public:
    scheduler(std::uint64_t seed, preemption preempt, std::uint64_t bound_usec, bool narrate);
    ~scheduler();
    scheduler(const scheduler&) = delete;
    scheduler& operator=(const scheduler&) = delete;

    // A new thread, ready at the current time.  false when none can start.
    bool spawn(int side, std::string name, std::function<void()> body);
    // From the program's own thread: runs the session until it is over.
    void run();

    // For the running thread.
    std::uint64_t now() const { return now_usec_; }
    void sleep_for(std::uint64_t usec);
    // Until a datagram waits in the side's inbox (true) or limit_usec (0:
    // none) has passed (false).
    bool wait_for_datagram(int side, std::uint64_t limit_usec);
    void wait_on(const void* key);
    // As wait_on, but for limit_usec at most: whether a wake_all came first.
    bool wait_on_for(const void* key, std::uint64_t limit_usec);
    void wake_all(const void* key);
    void preemption_point();
    // The network hands over a datagram that arrives at the given time.
    void deliver_at(std::uint64_t at_usec, int to_side, datagram d);
    std::deque<datagram>& inbox(int side) { return inboxes_[side]; }
    // The session is over once the client is done and nothing is left in
    // flight or on a timer, or grace_usec later with loops still resending.
    void client_done(std::uint64_t grace_usec);

    bool reached_bound() const { return reached_bound_; }
    // The threads asleep on a timer: at the end, the loops still resending.
    std::string left_on_a_timer() const;
    bool stuck() const { return stuck_; }
    std::uint64_t switches() const { return switches_; }

   private:
    enum class wait_kind { ready, running, sleeping, receiving, on_key, done };
    struct thread;
    struct timer {
        std::uint64_t at;
        std::uint64_t order;
        thread* sleeper;
        std::uint64_t generation;
    };
    struct arrival {
        std::uint64_t at;
        std::uint64_t order;
        int to_side;
        datagram d;
    };

    static void* thread_main(void* self);
    void block_running();
    thread* pick_next();
    thread* take_ready();
    bool advance_clock();
    bool over() const;
    void set_timer(thread& t, std::uint64_t at);
    void make_ready(thread& t);
    void hand_to(thread* next);
    void narrate_switch(const thread& next);

    std::vector<std::unique_ptr<thread>> threads_;
    std::deque<thread*> ready_;
    std::vector<timer> timers_;      // a heap, earliest first
    std::vector<arrival> arrivals_;  // a heap, earliest first
    std::deque<datagram> inboxes_[side_count];
    thread* running_ = nullptr;
    const thread* last_narrated_ = nullptr;
    sem_t session_over_;
    std::uint64_t now_usec_ = 0;
    std::uint64_t next_order_ = 0;
    std::uint64_t switches_ = 0;
    std::uint64_t bound_usec_;
    std::uint64_t timers_end_usec_ = 0;
    random_stream choices_;
    preemption preempt_;
    bool narrate_;
    bool client_done_ = false;
    bool reached_bound_ = false;
    bool stuck_ = false;
};

}  // namespace zavik::lab
