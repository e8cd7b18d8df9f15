// The echo example pair: messages both ways in turn, with the core's own loss
// emulation dropping datagrams on both sides.
#include <gtest/gtest.h>

#include <string>

#include "support/program_pair.h"

namespace {

using namespace zavik::test;
using namespace std::chrono_literals;

struct loss_case {
    int rate;  // percent, on both sides
    int lines;
};
// GoogleTest finds this by argument-dependent lookup; without it a failing case would show the
// struct as raw bytes.
void PrintTo(const loss_case& c, std::ostream* os) { *os << c.rate << "% loss, " << c.lines << " lines"; }

class EchoUnderLoss : public ::testing::TestWithParam<loss_case> {};

TEST_P(EchoUnderLoss, EveryAnswerMatchesAndEachMessageIsTakenOnce) {
    const auto [rate, lines] = GetParam();
    std::string input;
    // Numbering makes each line distinct, so the counts below can tell a repeated answer from a
    // missing one.
    for (int i = 0; i < lines; ++i) input += "line " + std::to_string(i) + "\n";

    program_pair pair({ZAVIK_ECHO_SERVER, {std::to_string(rate)}}, "je vais recv\n");
    // ASSERT leaves the test here, so the client is neither run nor dereferenced.
    ASSERT_TRUE(pair.server_ready);
    const auto status = pair.run_client({ZAVIK_ECHO_CLIENT, {std::to_string(rate)}}, input, 240s);
    const program& client = *pair.client;
    const program& server = pair.server;
    EXPECT_EQ(status, 0) << "0: all answers matched; 2: a mismatch; none: wedged";
    EXPECT_EQ(client.occurrences("[ECHO] answer ok: "), lines);
    EXPECT_EQ(server.occurrences("[ECHO] got "), lines);  // never a copy delivered twice
    for (int i = 0; i < lines; ++i)
        EXPECT_EQ(client.occurrences("[ECHO] answer ok: line " + std::to_string(i) + "\n"), 1);
    // Shows that the rate took effect in the client; otherwise a lossless run would pass too.
    if (rate > 0) {
        EXPECT_GT(client.occurrences("[ZAVIK-CORE] Perte du paquet\n"), 0);
    }
}

// Names come from the rate alone, as in loss_20, and must be unique, so a second case at the same
// rate needs another suffix.
INSTANTIATE_TEST_SUITE_P(Rates, EchoUnderLoss, ::testing::Values(loss_case{0, 5}, loss_case{20, 8}, loss_case{50, 4}),
                         [](const auto& info) { return "loss_" + std::to_string(info.param.rate); });

}  // namespace
