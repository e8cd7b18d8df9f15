// Loss emulation: the threshold per rate, one draw per datagram, the drop
// message, and drops that repeat from run to run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "api/zavik_core.h"
#include "core.h"
#include "support/capture.h"
#include "support/peer.h"

namespace {

using namespace zavik::test;

struct threshold_case {
    uint16_t rate;
    int32_t expected;
};

void PrintTo(const threshold_case& c, std::ostream* os) { *os << "rate " << c.rate; }

class LossThreshold : public ::testing::TestWithParam<threshold_case> {};

TEST_P(LossThreshold, RoundsHalvesAwayFromZeroAndCapsAtAll) {
    EXPECT_EQ(zavik::core::loss_threshold(GetParam().rate), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Rates, LossThreshold,
                         ::testing::Values(threshold_case{0, 0}, threshold_case{1, 21474836},
                                           threshold_case{10, 214748365}, threshold_case{50, 1073741824},
                                           threshold_case{100, 2147483647}, threshold_case{101, 2147483647},
                                           threshold_case{65535, 2147483647}));

// Sends `count` numbered datagrams through the emulation; returns the
// numbers that reached the peer.
std::set<uint32_t> send_numbered(const udp_peer& peer, int count) {
    for (int i = 0; i < count; ++i) {
        zavik_pdu pdu{};
        pdu.header.seq_num = static_cast<uint32_t>(i);
        EXPECT_EQ(IP_send(pdu, zavik_sock_addr{}), 0);
    }
    std::set<uint32_t> arrived;
    while (auto pdu = peer.receive(std::chrono::milliseconds(300))) arrived.insert(pdu->seq_num);
    return arrived;
}

class LossOnTheWire : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(peer.bound());
        ASSERT_EQ(zavik::core::open_endpoint(CLIENT), 1);
    }
    udp_peer peer{server_port};
    stdout_capture output;
};

TEST_F(LossOnTheWire, DropsExactlyTheDrawsAtOrBelowTheThreshold) {
    constexpr int count = 200;
    std::srand(12345);
    std::set<uint32_t> expected_sent;
    const int32_t threshold = zavik::core::loss_threshold(50);
    for (int i = 0; i < count; ++i)
        if (std::rand() > threshold) expected_sent.insert(static_cast<uint32_t>(i));

    set_loss_seed(12345);  // the core's own generator draws as rand() does from the same seed
    set_loss_rate(50);
    const auto arrived = send_numbered(peer, count);
    EXPECT_EQ(arrived, expected_sent);
    EXPECT_EQ(output.occurrences("[ZAVIK-CORE] Perte du paquet\n"), count - static_cast<int>(expected_sent.size()));
    EXPECT_GT(arrived.size(), 50u);  // the seed gives a real mix
    EXPECT_LT(arrived.size(), 150u);
}

TEST_F(LossOnTheWire, SameSendsInTheSameOrderDropTheSameDatagrams) {
    set_loss_rate(30);
    set_loss_seed(7);
    const auto first = send_numbered(peer, 100);
    set_loss_seed(7);
    const auto second = send_numbered(peer, 100);
    EXPECT_EQ(first, second);
    EXPECT_LT(first.size(), 100u);
}

// Seen through the drops that follow: three sends at rate 0 take three draws
// of the core's generator, not of the program's.
TEST_F(LossOnTheWire, EveryDatagramDrawsOnceEvenAtRateZero) {
    std::srand(99);
    std::vector<int> draws;
    draws.reserve(4);
    for (int i = 0; i < 4; ++i) draws.push_back(std::rand());
    set_loss_seed(99);
    set_loss_rate(0);
    EXPECT_EQ(send_numbered(peer, 3).size(), 3u);
    set_loss_rate(50);
    const bool fourth_kept = draws[3] > zavik::core::loss_threshold(50);
    EXPECT_EQ(send_numbered(peer, 1).size(), fourth_kept ? 1u : 0u);
}

// Every seed, 0 and those above 2^31 - 1 among them, draws what rand() draws
// from it.
TEST_F(LossOnTheWire, EachSeedDrawsWhatRandDrawsFromIt) {
    set_loss_rate(50);
    for (const unsigned seed : {0u, 2147483647u, 2147483648u, 0x9E3779B9u, 0xFFFFFFFFu}) {
        std::srand(seed);
        std::set<uint32_t> expected_sent;
        for (int i = 0; i < 64; ++i)
            if (std::rand() > zavik::core::loss_threshold(50)) expected_sent.insert(static_cast<uint32_t>(i));
        set_loss_seed(seed);
        EXPECT_EQ(send_numbered(peer, 64), expected_sent) << seed;
    }
}

// The program's own rand() calls, seeded or not, leave the core's drops where
// they were: the same sends drop the same datagrams either way.
TEST_F(LossOnTheWire, TheProgramsOwnRandDoesNotMoveTheDrops) {
    set_loss_rate(50);
    set_loss_seed(3);
    const auto quiet = send_numbered(peer, 60);
    set_loss_seed(3);
    std::srand(42);
    std::set<uint32_t> arrived;
    for (int i = 0; i < 60; ++i) {
        for (int draw = 0; draw < i % 4; ++draw) static_cast<void>(std::rand());
        zavik_pdu pdu{};
        pdu.header.seq_num = static_cast<uint32_t>(i);
        EXPECT_EQ(IP_send(pdu, zavik_sock_addr{}), 0);
    }
    while (auto pdu = peer.receive(std::chrono::milliseconds(300))) arrived.insert(pdu->seq_num);
    EXPECT_EQ(arrived, quiet);
    EXPECT_GT(quiet.size(), 10u);
    EXPECT_LT(quiet.size(), 50u);
}

// Unseeded (each case is a process of its own), the core drops what rand()
// drops without a seed, so that the drops that tests and users worked out
// stay where they are.
TEST_F(LossOnTheWire, UnseededItDropsWhatAnUnseededRandWould) {
    std::srand(1);  // rand()'s sequence when never seeded
    std::set<uint32_t> expected_sent;
    for (int i = 0; i < 200; ++i)
        if (std::rand() > zavik::core::loss_threshold(50)) expected_sent.insert(static_cast<uint32_t>(i));
    set_loss_rate(50);
    EXPECT_EQ(send_numbered(peer, 200), expected_sent);
}

struct draw_case {
    int32_t draw;
    uint16_t rate;
    bool dropped;
};

// Rate 0 drops nothing, not even on a draw of 0; every other rate drops the
// draws at or below its threshold.
TEST(LossDraws, RateZeroDropsNothingAndEveryOtherRateItsThreshold) {
    const draw_case cases[] = {
        {0, 0, false},           {2147483647, 0, false},  {0, 1, true},
        {21474836, 1, true},     {21474837, 1, false},    {1073741824, 50, true},
        {1073741825, 50, false}, {2147483647, 100, true}, {2147483647, 65535, true},
    };
    for (const draw_case& c : cases)
        EXPECT_EQ(zavik::core::dropped_by_emulation(c.draw, c.rate), c.dropped) << c.draw << " at " << c.rate;
}

TEST_F(LossOnTheWire, FullLossDropsEverythingButReportsThePayloadSize) {
    set_loss_rate(100);
    char payload[20] = {};
    zavik_pdu pdu{};
    pdu.payload = {payload, 20};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(IP_send(pdu, zavik_sock_addr{}), 20);
    EXPECT_FALSE(peer.receive(std::chrono::milliseconds(300)).has_value());
    EXPECT_EQ(output.occurrences("[ZAVIK-CORE] Perte du paquet\n"), 5);
}

TEST_F(LossOnTheWire, RateAboveHundredBehavesAsHundred) {
    set_loss_rate(1000);
    EXPECT_TRUE(send_numbered(peer, 20).empty());
    EXPECT_EQ(output.occurrences("[ZAVIK-CORE] Perte du paquet\n"), 20);
}

TEST_F(LossOnTheWire, DroppedDatagramCountsAsSentByTheCore) {
    set_loss_rate(100);
    char bytes[33] = {};
    EXPECT_EQ(zavik_core_send({bytes, 33}), 33);
}

}  // namespace
