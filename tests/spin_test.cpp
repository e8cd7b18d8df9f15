// The option spin_us: a wait polls for its answer before it blocks.  A
// spinning wait still returns on its answer, whether the answer comes while
// it spins or long after, and then it has blocked rather than spun: the
// process burns little of the time it waited.  Real sockets, a scripted peer.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <thread>

#include "support/engine_peer.h"

namespace {

using namespace zavik::test;
using namespace std::chrono_literals;

double cpu_seconds() {
    rusage used{};
    getrusage(RUSAGE_SELF, &used);
    return static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
           static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
}

class SpinningSend : public ActiveEngine {
   protected:
    void SetUp() override {
        ASSERT_EQ(zavik_set_options("prompt=1,spin_us=1000"), 0);
        ActiveEngine::SetUp();
        establish();
    }
    // The ACK of the message the peer has just received.
    void acknowledge() { send(ack_pdu(zavik_port, 0, 1)); }
};

TEST_F(SpinningSend, ReturnsOnAnAnswerThatComesWhileItSpins) {
    auto sent = start_send("ab");
    ASSERT_TRUE(reply().has_value()) << "the first copy";
    acknowledge();
    ASSERT_TRUE(finishes(sent));
    EXPECT_EQ(sent.get(), 2);
}

TEST_F(SpinningSend, ReturnsOnALateAnswerHavingBlockedAfterItsSpin) {
    const auto began = std::chrono::steady_clock::now();
    const double cpu_before = cpu_seconds();
    auto sent = start_send("ab");
    ASSERT_TRUE(reply().has_value()) << "the first copy";
    std::this_thread::sleep_for(400ms);  // four hundred times the spin
    acknowledge();
    ASSERT_TRUE(finishes(sent));
    EXPECT_EQ(sent.get(), 2);
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const double burnt = cpu_seconds() - cpu_before;
    EXPECT_GE(waited, 0.4);
    EXPECT_LT(burnt, waited / 2) << "the waits spun on instead of blocking";
}

}  // namespace
