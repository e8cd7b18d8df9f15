// The laboratory's session in this process: what it keeps to judge its
// messages and time them stays the same however many messages it runs,
// and its verdict and times are those of every message.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "options.h"
#include "session.h"

namespace {

using zavik::lab::run_session;
using zavik::lab::session_result;
using zavik::lab::session_settings;

session_settings settings_of(const char* options, int messages) {
    session_settings s;
    std::string reason;
    EXPECT_TRUE(zavik::options::parse(options, s.engine, reason)) << reason;
    s.messages = messages;
    return s;
}

struct kept_case {
    const char* name;
    const char* options;
    double loss;  // each way
    int clients;
    bool server_crashes;
};

void PrintTo(const kept_case& c, std::ostream* os) { *os << c.name; }

class KeptState : public ::testing::TestWithParam<kept_case> {};

// Sixteen times the messages: the same records, a connection each, and a
// count a distinct time (on a link of one fixed delay, the times are a few
// whole periods apart whatever the loss).
TEST_P(KeptState, StaysFlatAsTheMessagesGrow) {
    const kept_case& c = GetParam();
    std::size_t kept[2] = {};
    int index = 0;
    for (const int messages : {500, 8000}) {
        session_settings s = settings_of(c.options, messages);
        s.clients = c.clients;
        for (auto& link : s.links) link.loss = c.loss;
        if (c.server_crashes) s.crashes[1] = {.on = true, .drawn = false, .at_usec = 3000000};
        const session_result r = run_session(s);
        EXPECT_TRUE(r.finished) << c.name << " " << messages << ": " << r.first_wrong;
        EXPECT_TRUE(r.exactly_once_in_order) << c.name << " " << messages << ": " << r.first_wrong;
        EXPECT_GE(r.timed, r.sent) << "each send that returned has its time";
        if (!c.server_crashes) {
            EXPECT_EQ(r.sent, messages * c.clients);
            EXPECT_EQ(r.delivered, messages * c.clients);
        }
        kept[index++] = r.kept;
    }
    EXPECT_LE(kept[1], kept[0] + 4) << c.name;
    EXPECT_LE(kept[1], 64u) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Lab, KeptState,
                         ::testing::Values(kept_case{"no_loss", "session=1", 0, 1, false},
                                           kept_case{"default_with_loss", "", 0.2, 1, false},
                                           kept_case{"three_clients_with_loss", "session=1", 0.2, 3, false},
                                           kept_case{"server_crash", "session=1", 0.1, 1, true},
                                           kept_case{"window", "session=1,window=4", 0.1, 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The times as counts give what a list of every time gave: here each
// message takes one round trip (prompt=1) but the fifth, whose two copies are
// lost and which waits a period more.
TEST(KeptState, TimesCountedGiveTheMedianPercentileAndMax) {
    session_settings s = settings_of("session=1,prompt=1", 1000);
    s.links[0].drops = {11, 12};  // after the SYN and the ACK, two copies a message
    const session_result r = run_session(s);
    ASSERT_TRUE(r.exactly_once_in_order) << r.first_wrong;
    EXPECT_EQ(r.timed, 1000);
    EXPECT_DOUBLE_EQ(r.median, 0.0002);
    EXPECT_DOUBLE_EQ(r.p95, 0.0002);
    EXPECT_DOUBLE_EQ(r.max, 1.0002);
    EXPECT_NEAR(r.mean, (999 * 0.0002 + 1.0002) / 1000, 1e-12);
    // The variance: (999 / 1000^2 + (999 / 1000)^2) / 999 = 0.001; over 1000 messages, 0.001.
    EXPECT_NEAR(r.stderr_of_mean, 0.001, 1e-9);
    EXPECT_EQ(r.kept, 3u) << "a connection and two distinct times";
}

}  // namespace
