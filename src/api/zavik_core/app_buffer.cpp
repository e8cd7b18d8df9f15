// The application receive buffer: delivered messages, first in first out,
// one entry per message, between the reception thread and zavik_recv.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <vector>

#include "api/zavik_core.h"
#include "core.h"
#include "platform.h"

namespace zavik::core {

// A standard deque of private copies stands in for a hand-made tail queue:
// appending at the tail and taking the head are both constant time, and each
// element owns its bytes.
//
// All three live as long as the process and are never destroyed: the
// reception thread is never stopped, so destructors run at exit could pull
// the lock and the queue from under it.
std::deque<std::vector<char>>& app_buffer_head = *new std::deque<std::vector<char>>;
std::mutex& lock = *new std::mutex;
std::condition_variable& buffer_empty_cond = *new std::condition_variable;

std::size_t app_buffer_count() {
    std::lock_guard<std::mutex> guard(lock);
    return app_buffer_head.size();
}

}  // namespace zavik::core

using namespace zavik::core;

extern "C" int min_size(int s1, int s2) { return s1 > s2 ? s2 : s1; }

// Only the reception thread puts, so a put that follows app_buffer_full()
// returning 0 finds room.
extern "C" int app_buffer_full(void) { return app_buffer_count() >= app_buffer_capacity ? 1 : 0; }

extern "C" int app_buffer_put(zavik_payload bf) {
    if (bf.size < 0 || (bf.size > 0 && bf.data == nullptr)) return -1;
    std::vector<char> entry;
    try {
        entry.assign(bf.data, bf.data + bf.size);
    } catch (const std::bad_alloc&) {
        return -1;  // nothing queued rather than a partial message
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        if (app_buffer_head.size() >= app_buffer_capacity) return -1;
        try {
            app_buffer_head.push_back(std::move(entry));
        } catch (const std::bad_alloc&) {
            return -1;
        }
    }
    zavik::platform::wake_all(buffer_empty_cond);
    return 0;
}

extern "C" int app_buffer_get(zavik_payload app_buff) {
    if (app_buff.size < 0 || (app_buff.size > 0 && app_buff.data == nullptr)) return -1;
    // Declared outside the lock on purpose: the message is freed after the
    // lock is released, so the reception thread never waits on a free().
    std::vector<char> taken;
    int count = 0;
    {
        std::unique_lock<std::mutex> guard(lock);
        zavik::platform::wait_until(buffer_empty_cond, guard, [] { return !app_buffer_head.empty(); });
        taken = std::move(app_buffer_head.front());
        app_buffer_head.pop_front();
        count = min_size(static_cast<int>(taken.size()), app_buff.size);
        std::copy_n(taken.data(), count, app_buff.data);
    }
    return count;  // the rest of a longer message goes with its entry
}
