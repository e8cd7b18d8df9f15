// Several messages in flight through the real programs: the client sends a
// file's lines with a window, the server prints each once, in order, and the
// client's event log shows several messages in flight, never more than the
// window.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/program_pair.h"

namespace {

using namespace zavik::test;
using namespace std::chrono_literals;

std::string lines(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "line " + std::to_string(i) + "\n";
    return text;
}

// The largest in_flight of the log's data sends.
int most_in_flight(const std::string& path) {
    std::ifstream in(path);
    int most = 0;
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find("\"in_flight\":");
        if (at != std::string::npos) most = std::max(most, std::atoi(line.c_str() + at + 12));
    }
    return most;
}

struct window_case {
    const char* name;
    const char* options;
    const char* loss;  // ZAVIK_LOSS of both programs
    int lines;
    int window;
};

void PrintTo(const window_case& c, std::ostream* os) { *os << c.name; }

class WindowPrograms : public ::testing::TestWithParam<window_case> {};

TEST_P(WindowPrograms, TheServerPrintsEveryLineOnceInOrderWithSeveralInFlight) {
    const window_case& c = GetParam();
    // Its own name: another build's suite may run the same case at once.
    const std::string log = ::testing::TempDir() + "window-" + c.name + "-" + std::to_string(getpid()) + ".jsonl";
    std::remove(log.c_str());
    const std::vector<std::string> env{std::string("ZAVIK_OPTIONS=") + c.options, std::string("ZAVIK_LOSS=") + c.loss};
    std::vector<std::string> client_env = env;
    client_env.push_back("ZAVIK_EVENTS=" + log);
    program_pair pair({ZAVIK_SERVER, {}, env}, server_ready_line);
    ASSERT_TRUE(pair.server_ready);
    const std::string text = lines(c.lines);
    ASSERT_EQ(pair.run_client({ZAVIK_CLIENT, {}, client_env}, text, 120s), 0);
    ASSERT_TRUE(pair.server.wait_output("PDU FIN recu, connexion fermee\n", 1, 30s));
    // The FIN can come while received messages still wait for the server to
    // print them: its line is not the last one.
    const std::string last_shown = "[HOVRA] Message Recu : line " + std::to_string(c.lines - 1) + "\n";
    ASSERT_TRUE(pair.server.wait_output(last_shown, 1, 30s)) << last_shown;
    const std::string out = pair.server.output();
    std::size_t last = 0;
    std::istringstream sent(text);
    for (std::string line; std::getline(sent, line);) {
        const std::string shown = "[HOVRA] Message Recu : " + line + "\n";
        EXPECT_EQ(count_occurrences(out, shown), 1) << shown;
        const std::size_t at = out.find(shown);
        ASSERT_TRUE(at != std::string::npos && at >= last) << "out of order: " << shown;
        last = at;
    }
    // How full the window gets depends on the two processes' speeds: several
    // at once, never more than the window (the engine's own tests fill it
    // exactly).
    const int most = most_in_flight(log);
    EXPECT_GT(most, 1) << "never more than one in flight";
    EXPECT_LE(most, c.window);
    std::remove(log.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Rules, WindowPrograms,
    ::testing::Values(window_case{"go_back_n", "session=1,window=32,prompt=1,period_ms=100", "0", 2000, 32},
                      window_case{"selective_repeat", "session=1,window=32,prompt=1,period_ms=100,arq=selective-repeat",
                                  "0", 2000, 32},
                      window_case{"go_back_n_lossy", "session=1,window=8,prompt=1,period_ms=50", "20", 300, 8},
                      window_case{"selective_repeat_lossy",
                                  "session=1,window=8,prompt=1,period_ms=50,arq=selective-repeat", "20", 300, 8}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
