// With prompt=1 a waiting call receives from the socket itself: its answer
// reaches it though the reception thread cannot run, and whatever else it
// receives meanwhile (a datagram for another socket) is handled as the
// reception thread would have handled it.  Real sockets, a scripted peer; the
// reception thread is held in a signal handler for as long as a case needs.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "support/engine_peer.h"

namespace {

using namespace zavik::test;
using namespace std::chrono_literals;

std::atomic<bool> held{false};
std::atomic<bool> holding{false};

extern "C" void hold_while_asked(int /*signal*/) {
    holding.store(true);
    const timespec moment{0, 1000000};
    while (held.load()) nanosleep(&moment, nullptr);
    holding.store(false);
}

// Holds the reception thread where it is (waiting for a datagram) until
// release(); true once it is held.
bool hold_reception() {
    struct sigaction action {};
    action.sa_handler = hold_while_asked;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGUSR1, &action, nullptr) != 0) return false;
    held.store(true);
    if (pthread_kill(zavik::core::listen_th, SIGUSR1) != 0) return false;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!holding.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    return holding.load();
}
void release_reception() {
    held.store(false);
    while (holding.load()) std::this_thread::sleep_for(1ms);
}

class PromptCaller : public ActiveEngine {
   protected:
    void SetUp() override {
        ASSERT_EQ(zavik_set_options(options()), 0);
        ActiveEngine::SetUp();
        establish();
    }
    void TearDown() override { release_reception(); }
    virtual const char* options() const { return "prompt=1"; }
    void acknowledge() { send(ack_pdu(zavik_port, 0, 1)); }
    // Both copies of the message, sent at once.
    void take_both_copies(const char* text) {
        for (int copy = 0; copy < 2; ++copy) {
            const auto data = reply();
            ASSERT_TRUE(data.has_value()) << "copy " << copy;
            EXPECT_EQ(data->payload, text);
        }
    }
    // The answer of a send taken by the sending thread, the reception
    // thread held all along.
    void takes_its_answer_while_the_reception_thread_is_held() {
        ASSERT_TRUE(hold_reception());
        auto sent = start_send("ab");
        take_both_copies("ab");
        acknowledge();
        ASSERT_TRUE(finishes(sent));
        EXPECT_EQ(sent.get(), 2);
    }
};

class PromptCallerSpinning : public PromptCaller {
    const char* options() const override { return "prompt=1,spin_us=200"; }
};

TEST_F(PromptCaller, TakesItsAnswerWhileTheReceptionThreadIsHeld) {
    takes_its_answer_while_the_reception_thread_is_held();
}

TEST_F(PromptCallerSpinning, TakesItsAnswerWhileTheReceptionThreadIsHeld) {
    takes_its_answer_while_the_reception_thread_is_held();
}

// Process CPU time, all threads.
std::chrono::microseconds process_cpu() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::microseconds(now.tv_nsec / 1000);
}

// An answer that comes long after the spin: the caller spins, then blocks in
// its wait (the process takes next to no CPU meanwhile, the reception thread
// held), and its answer still wakes it, well before the look due at a period
// (one second) after the send, with no copy sent again.
TEST_F(PromptCallerSpinning, BlocksAfterItsSpinAndStillTakesItsAnswer) {
    ASSERT_TRUE(hold_reception());
    auto sent = start_send("ab");
    take_both_copies("ab");
    const auto cpu_before = process_cpu();
    std::this_thread::sleep_for(200ms);
    const auto cpu_spent = process_cpu() - cpu_before;
    EXPECT_LT(cpu_spent, 100ms) << "a caller that spun for the whole wait";
    acknowledge();
    ASSERT_TRUE(finishes(sent, 600ms)) << "the answer did not end the wait";
    EXPECT_EQ(sent.get(), 2);
    EXPECT_FALSE(reply(100ms).has_value()) << "nothing sent again: the call ended on its answer";
}

// Once the call has returned, the reception thread receives again: a
// resend of the message's ACK and data from the peer are taken with no call
// waiting.
TEST_F(PromptCaller, LeavesTheSocketToTheReceptionThreadOnceAnswered) {
    auto sent = start_send("ab");
    take_both_copies("ab");
    acknowledge();
    ASSERT_TRUE(finishes(sent));
    EXPECT_EQ(sent.get(), 2);
    send(data_pdu(zavik_port, 0, 1, "hello"));
    EXPECT_EQ(receive_message(sock), "hello") << "no call waits: the reception thread delivers it";
}

// A SYN for another socket of the process, bound and accepting, reaches the
// waiting caller of the first: the second socket answers it (its SYN-ACK
// leaves, it is half open) as it would through the reception thread, and
// the first's call still ends on its own ACK.
TEST_F(PromptCaller, HandlesADatagramForAnotherSocketAsTheReceptionThreadWould) {
    constexpr std::uint16_t other_port = 1240;
    const int other = zavik_socket(CLIENT);
    ASSERT_GE(other, 0);
    ASSERT_EQ(zavik_bind(other, zavik_sock_addr{loopback_text, 10, other_port}), 0);
    ASSERT_EQ(zavik_accept(other, nullptr), 0);
    ASSERT_TRUE(hold_reception());

    auto sent = start_send("ab");
    take_both_copies("ab");
    send(test_pdu{.dest_port = other_port, .ack_num = 0xFFFFFFFFu, .syn = 1});
    const auto syn_ack = reply();
    ASSERT_TRUE(syn_ack.has_value()) << "the other socket answers the SYN";
    EXPECT_EQ(syn_ack->syn, 1);
    EXPECT_EQ(syn_ack->ack, 1);
    EXPECT_EQ(syn_ack->source_port, other_port);
    EXPECT_TRUE(wait_state(other, SYN_RECEIVED));
    EXPECT_FALSE(finishes(sent, 100ms)) << "the call waits on for its own answer";

    acknowledge();
    ASSERT_TRUE(finishes(sent));
    EXPECT_EQ(sent.get(), 2);
}

}  // namespace
