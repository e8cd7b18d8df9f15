// A full handshake and transfer between two real processes, one in each role:
// the client sends, the server answers each message on the accepted socket.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/capture.h"
#include "zavik.h"

namespace {

char loopback_text[] = "127.0.0.1";

// The echo server, in the child: answers every message with "re:" + message.
[[noreturn]] void run_echo_server(int messages) {
    const int s = zavik_socket(SERVER);
    if (s < 0 || zavik_bind(s, zavik_sock_addr{loopback_text, 10, 1234}) != 0 || zavik_accept(s, nullptr) != 0)
        _exit(10);
    for (int i = 0; i < messages; ++i) {
        char buffer[1000];
        const int n = zavik_recv(s, buffer, sizeof buffer);
        if (n < 0) _exit(11);
        std::string answer = "re:" + std::string(buffer, static_cast<std::size_t>(n));
        if (zavik_send(s, answer.data(), static_cast<int>(answer.size())) != static_cast<int>(answer.size())) _exit(12);
    }
    std::fflush(stdout);
    _exit(0);
}

TEST(TwoProcesses, HandshakeThenMessagesBothWaysInTurn) {
    const std::vector<std::string> messages = {"one", "two", "", "three"};
    zavik::test::stdout_capture output;
    const pid_t server = fork();  // before any thread exists in this process
    ASSERT_GE(server, 0);
    if (server == 0) run_echo_server(static_cast<int>(messages.size()));

    const int s = zavik_socket(CLIENT);
    ASSERT_GE(s, 0);
    ASSERT_EQ(zavik_connect(s, zavik_sock_addr{loopback_text, 10, 1234}), 0);
    for (const std::string& message : messages) {
        std::string copy = message;
        EXPECT_EQ(zavik_send(s, copy.data(), static_cast<int>(copy.size())), static_cast<int>(copy.size()));
        char buffer[1000];
        const int n = zavik_recv(s, buffer, sizeof buffer);
        ASSERT_GE(n, 0);
        EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), "re:" + message);
    }
    int status = 0;
    ASSERT_EQ(waitpid(server, &status, 0), server);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(zavik_close(s), 0);
}

}  // namespace
