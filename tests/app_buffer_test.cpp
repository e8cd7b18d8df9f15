// The application buffer: order, one message per take, cut to capacity,
// blocking while empty.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/zavik_core.h"

namespace {

// The result of app_buffer_put is dropped here, so a test for which a refusal matters calls
// app_buffer_put itself.
void put(const std::string& message) {
    std::vector<char> bytes(message.begin(), message.end());
    app_buffer_put({bytes.data(), static_cast<int32_t>(bytes.size())});
    std::fill(bytes.begin(), bytes.end(), '#');  // the entry must own its copy
}

// A capacity of zero or less still gets a one-byte vector, so the pointer handed over is a real
// one while the capacity goes through unchanged. A negative result comes back as an empty string,
// the same as an empty message; only count tells the two apart.
std::string take(int capacity, int* count = nullptr) {
    std::vector<char> buffer(capacity > 0 ? capacity : 1, '.');
    const int got = app_buffer_get({buffer.data(), capacity});
    if (count) *count = got;
    return std::string(buffer.data(), got > 0 ? got : 0);
}

// The three lengths differ and the capacity would hold them all, so a joined take would show at
// once as "ABBCCC".
TEST(AppBuffer, FirstInFirstOutOneMessagePerTakeNeverJoined) {
    put("A");
    put("BB");
    put("CCC");
    EXPECT_EQ(take(1000), "A");
    EXPECT_EQ(take(1000), "BB");
    EXPECT_EQ(take(1000), "CCC");
}

// Six bytes are written and ten dots remain: no terminator is added after the message.
TEST(AppBuffer, ShortMessageLeavesTheRestOfTheCallerBufferAlone) {
    put("hello\n");
    char buffer[16];
    std::memset(buffer, '.', sizeof buffer);
    EXPECT_EQ(app_buffer_get({buffer, 16}), 6);
    EXPECT_EQ(std::string(buffer, 16), "hello\n..........");
}

struct capacity_case {
    int message_size;
    int capacity;
    int expected;
};

void PrintTo(const capacity_case& c, std::ostream* os) { *os << c.message_size << " bytes, capacity " << c.capacity; }

class AppBufferCapacity : public ::testing::TestWithParam<capacity_case> {};

// With a message of 10 and a capacity of 4, "abcdefghij" is put, "abcd" and a count of 4 come
// back, and the next take must give "next" rather than "efghij". The count starts at -2, a value
// that no case expects.
TEST_P(AppBufferCapacity, CutsToCapacityAndDiscardsTheRest) {
    const auto [message_size, capacity, expected] = GetParam();
    std::string message(message_size, 'm');
    for (int i = 0; i < message_size; ++i) message[i] = static_cast<char>('a' + i % 26);
    put(message);
    put("next");
    int count = -2;
    const std::string got = take(capacity, &count);
    EXPECT_EQ(count, expected);
    EXPECT_EQ(got, message.substr(0, expected));
    EXPECT_EQ(take(1000), "next");  // the rest of the cut message is gone
}

// An empty message is an entry of its own: its take returns 0 and leaves "next" for the following
// one. A capacity of 0 is valid too, and uses up the message although nothing is copied.
INSTANTIATE_TEST_SUITE_P(Sizes, AppBufferCapacity,
                         ::testing::Values(capacity_case{6, 1000, 6}, capacity_case{1200, 1000, 1000},
                                           capacity_case{10, 4, 4}, capacity_case{0, 1000, 0},
                                           capacity_case{10, 0, 0}));

// Unlike a capacity of zero, a negative one is an error that removes nothing, so the same message
// is still there for the next take.
TEST(AppBuffer, NegativeCapacityWritesNothingAndKeepsTheMessage) {
    put("kept");
    char buffer[8];
    std::memset(buffer, '.', sizeof buffer);
    EXPECT_EQ(app_buffer_get({buffer, -5}), -1);
    EXPECT_EQ(std::string(buffer, 8), "........");
    EXPECT_EQ(take(100), "kept");
}

// One put has a size but no bytes, the other has bytes but a negative size. Had either been
// queued, it would come out ahead of "only".
TEST(AppBuffer, InvalidPutQueuesNothing) {
    app_buffer_put({nullptr, 5});
    char byte = 'x';
    app_buffer_put({&byte, -1});
    put("only");
    EXPECT_EQ(take(100), "only");
}

// The 200 ms wait must time out, which shows that the reader has not returned from the empty
// buffer. A future from std::async joins its thread when destroyed, so the reader must be given
// its message before the test can end.
TEST(AppBuffer, TakeBlocksUntilAPut) {
    auto taken = std::async(std::launch::async, [] { return take(100); });
    EXPECT_EQ(taken.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    put("late");
    ASSERT_EQ(taken.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(taken.get(), "late");
}

// The pause lets the readers get as far as waiting before the first put. Which reader gets which
// message is not fixed, so the results are compared as a multiset, where a lost or doubled message
// still shows.
TEST(AppBuffer, SeveralWaitingReadersEachTakeOneMessage) {
    constexpr int readers = 4;
    std::vector<std::future<std::string>> taken;
    taken.reserve(readers);
    for (int i = 0; i < readers; ++i) taken.push_back(std::async(std::launch::async, [] { return take(100); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int i = 0; i < readers; ++i) put("m" + std::to_string(i));
    std::multiset<std::string> got;
    for (auto& f : taken) {
        ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        got.insert(f.get());
    }
    EXPECT_EQ(got, (std::multiset<std::string>{"m0", "m1", "m2", "m3"}));
}

// The count starts from an empty buffer, so tests that ran earlier in the process must have taken
// all they put. One take makes room for exactly one put; the last loop starts at 1 because that
// take already removed one "m".
TEST(AppBuffer, IsBoundedAndRefusesWhenFull) {
    for (int i = 0; i < app_buffer_capacity; ++i) ASSERT_EQ(app_buffer_put({const_cast<char*>("m"), 1}), 0) << i;
    EXPECT_EQ(app_buffer_full(), 1);
    EXPECT_EQ(app_buffer_put({const_cast<char*>("over"), 4}), -1);
    EXPECT_EQ(take(8), "m");
    EXPECT_EQ(app_buffer_full(), 0);
    EXPECT_EQ(app_buffer_put({const_cast<char*>("last"), 4}), 0);
    for (int i = 1; i < app_buffer_capacity; ++i) ASSERT_EQ(take(8), "m");
    EXPECT_EQ(take(8), "last") << "the refused message was never queued";
    EXPECT_EQ(app_buffer_full(), 0);
}

// A refused put queues nothing, so the producer can try the same message again without doubling
// it. With a single consumer the numbers must come out strictly in order, and 32 bytes are ample
// for the longest, "4999".
TEST(AppBuffer, ProducerAndConsumerKeepOrderUnderLoad) {
    constexpr int messages = 5000;  // more than the buffer holds: the producer waits for room, as a sender resends
    std::thread producer([] {
        for (int i = 0; i < messages; ++i) {
            const std::string message = std::to_string(i);
            while (app_buffer_put({const_cast<char*>(message.data()), static_cast<int32_t>(message.size())}) != 0) {
                std::this_thread::yield();
            }
        }
    });
    for (int i = 0; i < messages; ++i) ASSERT_EQ(take(32), std::to_string(i));
    producer.join();
}

}  // namespace
