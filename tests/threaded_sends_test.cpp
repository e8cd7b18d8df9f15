// One session socket shared by eight threads, ten blocking sends each, over
// real UDP on loopback to a server in another process: a send while another
// thread's send waits for its ACK waits its turn, and every send returns its
// message's size once acknowledged.  The server receives every message
// exactly once, whatever the order the threads took their turns in.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "api/zavik_core.h"
#include "support/capture.h"
#include "zavik.h"

namespace {

char loopback_text[] = "127.0.0.1";
constexpr std::uint16_t zavik_port = 1234;
constexpr int threads = 8;
constexpr int sends_each = 10;
constexpr int messages = threads * sends_each;

struct sharing_case {
    const char* name;
    const char* options;
    std::uint16_t loss;  // percent, each side's own datagrams
};

void PrintTo(const sharing_case& c, std::ostream* os) {
    *os << c.name << ": " << c.options << ", loss " << c.loss << " %";
}

// The server, in the child: writes each message it receives as a line to
// lines, then keeps answering (the client's close) until told to end.
[[noreturn]] void run_server(const sharing_case& c, int lines, int told_to_end) {
    alarm(120);  // a bound, should the client never come
    if (zavik_set_options(c.options) != 0) _exit(10);
    set_loss_rate(c.loss);
    set_loss_seed(7);
    const int s = zavik_socket(SERVER);
    if (s < 0 || zavik_bind(s, zavik_sock_addr{loopback_text, 10, zavik_port}) != 0 || zavik_accept(s, nullptr) != 0)
        _exit(11);
    for (int i = 0; i < messages; ++i) {
        char buffer[100];
        const int n = zavik_recv(s, buffer, sizeof buffer - 1);
        if (n < 0) _exit(12);
        buffer[n] = '\n';
        if (write(lines, buffer, static_cast<std::size_t>(n) + 1) != n + 1) _exit(13);
    }
    char end = 0;
    while (read(told_to_end, &end, 1) > 0) {
    }
    _exit(0);
}

// The lines the server wrote, until it has written every message or the
// generous bound is past.
std::vector<std::string> lines_from(int fd) {
    std::vector<std::string> lines;
    std::string pending;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (static_cast<int>(lines.size()) < messages && std::chrono::steady_clock::now() < until) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 1000) <= 0) continue;
        char buffer[512];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            lines.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }
    return lines;
}

class SharedSessionSocket : public ::testing::TestWithParam<sharing_case> {};

TEST_P(SharedSessionSocket, EverySendReturnsItsSizeAndEveryMessageArrivesOnce) {
    const sharing_case& c = GetParam();
    zavik::test::stdout_capture output;
    int lines[2];
    int end_pipe[2];
    ASSERT_EQ(pipe(lines), 0);
    ASSERT_EQ(pipe(end_pipe), 0);
    const pid_t server = fork();  // before any thread of the library exists in this process
    ASSERT_GE(server, 0);
    if (server == 0) {
        close(lines[0]);
        close(end_pipe[1]);
        run_server(c, lines[1], end_pipe[0]);
    }
    close(lines[1]);
    close(end_pipe[0]);

    ASSERT_EQ(zavik_set_options(c.options), 0);
    set_loss_rate(c.loss);
    set_loss_seed(11);
    const int s = zavik_socket(CLIENT);
    ASSERT_GE(s, 0);
    ASSERT_EQ(zavik_connect(s, zavik_sock_addr{loopback_text, 10, zavik_port}), 0);
    std::vector<std::vector<int>> results(threads);
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&results, s, t] {
            for (int m = 0; m < sends_each; ++m) {
                std::string message = "thread " + std::to_string(t) + " message " + std::to_string(m);
                results[t].push_back(zavik_send(s, message.data(), static_cast<int>(message.size())));
            }
        });
    }
    for (std::thread& sender : senders) sender.join();

    std::map<std::string, int> received;
    for (const std::string& line : lines_from(lines[0])) ++received[line];
    for (int t = 0; t < threads; ++t) {
        for (int m = 0; m < sends_each; ++m) {
            const std::string message = "thread " + std::to_string(t) + " message " + std::to_string(m);
            EXPECT_EQ(results[t][m], static_cast<int>(message.size())) << c.name << ": " << message;
            EXPECT_EQ(received[message], 1) << c.name << ": " << message;
        }
    }
    EXPECT_EQ(received.size(), static_cast<std::size_t>(messages)) << "nothing but the messages sent: " << c.name;
    EXPECT_EQ(zavik_close(s), 0) << c.name;
    close(end_pipe[1]);
    close(lines[0]);
    int status = 0;
    ASSERT_EQ(waitpid(server, &status, 0), server);
    EXPECT_TRUE(WIFEXITED(status)) << c.name;
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Sessions, SharedSessionSocket,
                         ::testing::Values(sharing_case{"clean", "session=1,period_ms=50", 0},
                                           sharing_case{"lossy", "session=1,period_ms=50", 20},
                                           sharing_case{"prompt_lossy", "session=1,period_ms=50,prompt=1", 20},
                                           sharing_case{"prompt_lossier", "session=1,period_ms=20,prompt=1", 40},
                                           sharing_case{"prompt_spinning_lossy",
                                                        "session=1,period_ms=50,prompt=1,spin_us=50", 20}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
