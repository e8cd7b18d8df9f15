// A full client and server session under valgrind's memcheck loses no
// memory; what lasts for the process's life stays reachable.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>

#include "support/program_pair.h"

namespace {

using namespace zavik::test;
using namespace std::chrono_literals;

// Definitely lost bytes from a memcheck log, or -1 when it has no summary.
long definitely_lost(const std::string& log) {
    if (log.find("All heap blocks were freed -- no leaks are possible") != std::string::npos) return 0;
    std::smatch found;
    if (!std::regex_search(log, found, std::regex(R"(definitely lost: ([\d,]+) bytes)"))) return -1;
    std::string digits = found[1];
    digits.erase(std::remove(digits.begin(), digits.end(), ','), digits.end());
    return std::stol(digits);
}

std::vector<std::string> memcheck(const std::string& log, const std::string& program_path) {
    return {"--leak-check=full", "--errors-for-leak-kinds=definite", "--log-file=" + log, program_path};
}

TEST(Memcheck, FullSessionLosesNoMemory) {
    const std::string tag = std::to_string(getpid());
    const std::string server_log = "/tmp/zavik-memcheck-server-" + tag + ".log";
    const std::string client_log = "/tmp/zavik-memcheck-client-" + tag + ".log";
    program_pair pair({ZAVIK_VALGRIND, memcheck(server_log, ZAVIK_SERVER)}, server_ready_line, 60s);
    ASSERT_TRUE(pair.server_ready);
    EXPECT_EQ(pair.run_client({ZAVIK_VALGRIND, memcheck(client_log, ZAVIK_CLIENT)}, "one\ntwo\nthree\n", 180s), 0);
    EXPECT_TRUE(pair.server.wait_output("[HOVRA] Message Recu : three\n", 1, 30s));
    EXPECT_TRUE(pair.server.interrupt());  // Ctrl+C, the server's only way out

    for (const std::string& log : {server_log, client_log}) {
        const std::string text = read_all(log);
        EXPECT_EQ(definitely_lost(text), 0) << log << ":\n" << text;
        EXPECT_NE(text.find("ERROR SUMMARY: 0 errors"), std::string::npos) << log << ":\n" << text;
        std::printf(
            "%s:\n%s\n", log.c_str(),
            text.substr(text.find("HEAP SUMMARY") == std::string::npos ? 0 : text.find("HEAP SUMMARY")).c_str());
    }
}

}  // namespace
