#include "scheduler.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace zavik::lab {

const char* side_name(int side) { return side == 0 ? "client" : "server"; }

struct scheduler::thread {
    scheduler* owner;
    int side;
    std::string name;
    std::function<void()> body;
    sem_t baton;
    wait_kind kind = wait_kind::ready;
    std::uint64_t generation = 0;  // a timer set before the last change of kind is stale
    bool limited = false;          // receiving with a time limit
    int receiving_side = -1;
    const void* key = nullptr;
};

namespace {

template <class event>
bool later(const event& a, const event& b) {
    return a.at != b.at ? a.at > b.at : a.order > b.order;
}

void wait_for_baton(sem_t& baton) {
    while (sem_wait(&baton) != 0 && errno == EINTR) {
    }
}

}  // namespace

scheduler::scheduler(std::uint64_t seed, preemption preempt, std::uint64_t bound_usec, bool narrate)
    : bound_usec_(bound_usec), choices_(seed, 100), preempt_(preempt), narrate_(narrate) {
    sem_init(&session_over_, 0, 0);
}

scheduler::~scheduler() = default;

bool scheduler::spawn(int side, std::string name, std::function<void()> body) {
    auto created = std::make_unique<thread>();
    created->owner = this;
    created->side = side;
    created->name = std::move(name);
    created->body = std::move(body);
    sem_init(&created->baton, 0, 0);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t id{};
    const bool started = pthread_create(&id, &attributes, thread_main, created.get()) == 0;
    pthread_attr_destroy(&attributes);
    if (!started) return false;
    make_ready(*created);
    threads_.push_back(std::move(created));
    return true;
}

void* scheduler::thread_main(void* self) {
    thread& t = *static_cast<thread*>(self);
    wait_for_baton(t.baton);
    t.body();
    t.kind = wait_kind::done;
    t.owner->block_running();
    return nullptr;
}

void scheduler::run() {
    thread* first = pick_next();
    if (first == nullptr) return;
    hand_to(first);
    wait_for_baton(session_over_);
}

// The running thread has said what it waits for; the next one runs.  Its
// kind is read before the hand-over: from then on another thread may change it.
void scheduler::block_running() {
    thread* self = running_;
    const bool exiting = self->kind == wait_kind::done;
    thread* next = pick_next();
    if (next == self) {
        self->kind = wait_kind::running;
        return;
    }
    if (next == nullptr) {
        running_ = nullptr;
        sem_post(&session_over_);
    } else {
        hand_to(next);
    }
    if (exiting) return;
    wait_for_baton(self->baton);  // for ever, once the session is over
}

scheduler::thread* scheduler::pick_next() {
    for (;;) {
        if (!ready_.empty()) return take_ready();
        if (over()) return nullptr;
        if (!advance_clock()) return nullptr;
    }
}

// Without preemption the first ready thread runs, in the order they became
// ready; with it, the seed chooses.
scheduler::thread* scheduler::take_ready() {
    std::size_t index = 0;
    if (preempt_.on && ready_.size() > 1) index = choices_.between(0, ready_.size() - 1);
    thread* next = ready_[index];
    ready_.erase(ready_.begin() + static_cast<std::ptrdiff_t>(index));
    return next;
}

// Once the client is done, the session runs on until nothing is in flight
// and no thread waits on a timer, so that a late copy still meets the server
// and a last wait comes to its end.  A loop that goes on resending beyond the
// grace (a server answering a client that has closed) is cut, as the
// client's end would leave it in a real run; left_on_a_timer names it.
bool scheduler::over() const {
    if (!client_done_ || !ready_.empty() || !arrivals_.empty()) return false;
    return std::none_of(threads_.begin(), threads_.end(), [](const std::unique_ptr<thread>& t) {
        return t->kind == wait_kind::sleeping ||
               ((t->kind == wait_kind::receiving || t->kind == wait_kind::on_key) && t->limited);
    });
}

void scheduler::client_done(std::uint64_t grace_usec) {
    client_done_ = true;
    timers_end_usec_ = now_usec_ + grace_usec;
}

std::string scheduler::left_on_a_timer() const {
    std::string names;
    for (const auto& t : threads_) {
        if (t->kind != wait_kind::sleeping) continue;
        names += (names.empty() ? "" : ", ") + std::string(side_name(t->side)) + " " + t->name;
    }
    return names;
}

// Moves the clock to the earliest timer or arrival and acts on it.  false
// when there is none (every thread waits on something that cannot come) or
// when it lies beyond the bound.
bool scheduler::advance_clock() {
    auto stale = [](const timer& t) {
        const bool timed = t.sleeper->kind == wait_kind::sleeping || t.sleeper->kind == wait_kind::receiving ||
                           (t.sleeper->kind == wait_kind::on_key && t.sleeper->limited);
        return !timed || t.sleeper->generation != t.generation;
    };
    while (!timers_.empty() && stale(timers_.front())) {
        std::pop_heap(timers_.begin(), timers_.end(), later<timer>);
        timers_.pop_back();
    }
    const bool have_timer = !timers_.empty() && (!client_done_ || timers_.front().at <= timers_end_usec_);
    const bool have_arrival = !arrivals_.empty();
    if (!have_timer && !have_arrival) {
        stuck_ = !client_done_;
        return false;
    }
    const bool timer_first =
        have_timer && (!have_arrival || timers_.front().at < arrivals_.front().at ||
                       (timers_.front().at == arrivals_.front().at && timers_.front().order < arrivals_.front().order));
    const std::uint64_t at = timer_first ? timers_.front().at : arrivals_.front().at;
    if (at > bound_usec_) {
        reached_bound_ = true;
        return false;
    }
    now_usec_ = std::max(now_usec_, at);
    if (timer_first) {
        thread& sleeper = *timers_.front().sleeper;
        std::pop_heap(timers_.begin(), timers_.end(), later<timer>);
        timers_.pop_back();
        make_ready(sleeper);
        return true;
    }
    std::pop_heap(arrivals_.begin(), arrivals_.end(), later<arrival>);
    arrival landed = std::move(arrivals_.back());
    arrivals_.pop_back();
    inboxes_[landed.to_side].push_back(std::move(landed.d));
    for (auto& t : threads_) {
        if (t->kind == wait_kind::receiving && t->receiving_side == landed.to_side) make_ready(*t);
    }
    return true;
}

void scheduler::set_timer(thread& t, std::uint64_t at) {
    ++t.generation;
    timers_.push_back({at, next_order_++, &t, t.generation});
    std::push_heap(timers_.begin(), timers_.end(), later<timer>);
}

void scheduler::make_ready(thread& t) {
    ++t.generation;
    t.kind = wait_kind::ready;
    ready_.push_back(&t);
}

void scheduler::hand_to(thread* next) {
    next->kind = wait_kind::running;
    running_ = next;
    ++switches_;
    narrate_switch(*next);
    sem_post(&next->baton);
}

void scheduler::narrate_switch(const thread& next) {
    if (!narrate_ || &next == last_narrated_) return;
    last_narrated_ = &next;
    std::printf("[LAB] %.6f %s %s\n", static_cast<double>(now_usec_) / 1e6, side_name(next.side), next.name.c_str());
}

void scheduler::sleep_for(std::uint64_t usec) {
    thread& self = *running_;
    self.kind = wait_kind::sleeping;
    set_timer(self, now_usec_ + usec);
    block_running();
}

bool scheduler::wait_for_datagram(int side, std::uint64_t limit_usec) {
    thread& self = *running_;
    const std::uint64_t deadline = now_usec_ + limit_usec;
    while (inboxes_[side].empty()) {
        if (limit_usec != 0 && now_usec_ >= deadline) return false;
        self.kind = wait_kind::receiving;
        self.receiving_side = side;
        self.limited = limit_usec != 0;
        if (self.limited) {
            set_timer(self, deadline);
        } else {
            ++self.generation;
        }
        block_running();
    }
    return true;
}

void scheduler::wait_on(const void* key) {
    thread& self = *running_;
    self.kind = wait_kind::on_key;
    self.key = key;
    self.limited = false;
    ++self.generation;
    block_running();
}

bool scheduler::wait_on_for(const void* key, std::uint64_t limit_usec) {
    thread& self = *running_;
    const std::uint64_t deadline = now_usec_ + limit_usec;
    self.kind = wait_kind::on_key;
    self.key = key;
    self.limited = true;
    set_timer(self, deadline);  // a wake_all first makes the timer stale
    block_running();
    return now_usec_ < deadline;
}

void scheduler::wake_all(const void* key) {
    for (auto& t : threads_) {
        if (t->kind == wait_kind::on_key && t->key == key) make_ready(*t);
    }
}

// A switch here stands for the thread losing the processor between two
// steps: it goes back among the ready ones, or also sleeps a little, so that
// what the others do meanwhile may take virtual time too.
void scheduler::preemption_point() {
    if (!preempt_.on || running_ == nullptr) return;
    if (choices_.unit() >= preempt_.chance) return;
    const std::uint64_t pause = choices_.between(0, preempt_.longest_pause_usec);
    thread& self = *running_;
    if (pause == 0) {
        make_ready(self);
    } else {
        self.kind = wait_kind::sleeping;
        set_timer(self, now_usec_ + pause);
    }
    block_running();
}

void scheduler::deliver_at(std::uint64_t at_usec, int to_side, datagram d) {
    arrivals_.push_back({at_usec, next_order_++, to_side, std::move(d)});
    std::push_heap(arrivals_.begin(), arrivals_.end(), later<arrival>);
}

}  // namespace zavik::lab
