// The real programs over a link that the kernel makes lossy: nftables drops
// a random share of the datagrams arriving at one side's UDP port or both,
// on the input hook, so the senders never know.  Loss hits the handshake as
// well as the data and its acknowledgements.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/program_pair.h"

namespace {

using namespace zavik::test;
using namespace std::chrono_literals;

struct kernel_loss_case {
    const char* direction;
    std::vector<int> dropped_ports;
    int rate;
    int lines;
};
void PrintTo(const kernel_loss_case& c, std::ostream* os) {
    *os << c.rate << "% towards " << c.direction << ", " << c.lines << " lines";
}

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// The namespace is this test process's own (see the test launcher), so the
// rules die with it.
bool drop_at_random(const std::vector<int>& ports, int rate) {
    if (!run("nft add table inet zavik_loss && nft add chain inet zavik_loss input "
             "'{ type filter hook input priority 0; }'"))
        return false;
    for (int port : ports) {
        if (!run("nft add rule inet zavik_loss input udp dport " + std::to_string(port) +
                 " numgen random mod 100 '<' " + std::to_string(rate) + " counter drop"))
            return false;
    }
    return true;
}

class KernelLoss : public ::testing::TestWithParam<kernel_loss_case> {};

TEST_P(KernelLoss, EveryLineArrivesExactlyOnceInOrder) {
    if (geteuid() != 0 || !run("command -v nft >/dev/null && nft list ruleset >/dev/null 2>&1"))
        GTEST_SKIP() << "needs root and nftables in a network namespace of the test's own";
    const kernel_loss_case& c = GetParam();
    ASSERT_TRUE(drop_at_random(c.dropped_ports, c.rate));

    std::string input;
    for (int i = 0; i < c.lines; ++i) input += "message " + std::to_string(i) + "\n";
    program_pair pair({ZAVIK_SERVER}, server_ready_line);
    ASSERT_TRUE(pair.server_ready);
    const auto status = pair.run_client({ZAVIK_CLIENT}, input, 240s);
    program& server = pair.server;
    EXPECT_EQ(status, 0) << (status ? "" : "wedged: still running at the bound");
    // The server acknowledges before its main thread prints: give its
    // console a moment for the last line.
    server.wait_output("[HOVRA] Message Recu : message " + std::to_string(c.lines - 1) + "\n", 1, 10s);
    EXPECT_TRUE(server.interrupt());

    const std::string out = server.output();
    EXPECT_EQ(server.occurrences("[HOVRA] Reception d'un message de taille : "), c.lines);
    std::size_t last = 0;
    for (int i = 0; i < c.lines; ++i) {
        const std::string shown = "[HOVRA] Message Recu : message " + std::to_string(i) + "\n";
        EXPECT_EQ(server.occurrences(shown), 1) << shown;
        const std::size_t at = out.find(shown);
        EXPECT_TRUE(at != std::string::npos && (i == 0 || at > last)) << "out of order: " << shown;
        last = at;
    }
    std::printf("nftables counters:\n");
    std::fflush(stdout);
    run("nft list chain inet zavik_loss input | grep counter");
}

const std::vector<int> to_server{13563};
const std::vector<int> to_client{13564};
const std::vector<int> both{13563, 13564};

INSTANTIATE_TEST_SUITE_P(
    Drops, KernelLoss,
    ::testing::Values(kernel_loss_case{"server", to_server, 20, 20}, kernel_loss_case{"client", to_client, 20, 20},
                      kernel_loss_case{"both", both, 20, 20}, kernel_loss_case{"server", to_server, 50, 10},
                      kernel_loss_case{"client", to_client, 50, 10}, kernel_loss_case{"both", both, 50, 10}),
    [](const auto& info) { return std::string(info.param.direction) + "_" + std::to_string(info.param.rate); });

}  // namespace
