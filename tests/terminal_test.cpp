// Text from the network on a terminal: escape sequences and carriage
// returns that a peer sends are shown, never obeyed; into a file they stay
// as they are.  The terminal is a pseudo-terminal of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "api/zavik_core.h"
#include "support/process.h"
#include "support/text.h"

namespace {

using namespace std::chrono_literals;
using zavik::test::eventually;

const std::string hostile =
    "a\x1b[2J\x1b]0;owned\x07"
    "b\rc\td\x7f"
    "e\n";
const std::string shown = "a\\x1b[2J\\x1b]0;owned\\x07b\\rc\td\\x7fe\n";

// A pseudo-terminal that echoes nothing back and turns no newline into
// "\r\n", so that what the program wrote reads as it was written.
struct pseudo_terminal {
    pseudo_terminal() {
        termios settings{};
        cfmakeraw(&settings);
        ok = openpty(&master, &slave, nullptr, &settings, nullptr) == 0;
    }
    ~pseudo_terminal() {
        if (ok) {
            close(master);
            close(slave);
        }
    }
    // Everything written so far, waiting at most limit for more.
    std::string drain(std::chrono::milliseconds limit) {
        pollfd ready{master, POLLIN, 0};
        while (poll(&ready, 1, static_cast<int>(limit.count())) > 0) {
            char chunk[4096];
            const ssize_t n = read(master, chunk, sizeof chunk);
            if (n <= 0) break;
            seen.append(chunk, static_cast<std::size_t>(n));
        }
        return seen;
    }
    int master = -1;
    int slave = -1;
    bool ok = false;
    std::string seen;
};

void print_to(int fd, const std::string& text) {
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    print_received_text("", text.data(), static_cast<std::int32_t>(text.size()), "");
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
}

TEST(ReceivedText, IsEscapedOnATerminal) {
    pseudo_terminal terminal;
    ASSERT_TRUE(terminal.ok);
    print_to(terminal.slave, hostile);
    EXPECT_EQ(terminal.drain(200ms), shown);
}

// Beyond ESC: the C1 controls, raw or encoded, and every byte that is not
// part of well-formed UTF-8 are shown escaped; accented text is shown as it is.
TEST(ReceivedText, ShowsC1ControlsAndBytesOutsideUtf8EscapedAndTextAsItIs) {
    struct text_case {
        std::string sent;
        std::string shown;
    } cases[] = {
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0\xc2\xbf",
         "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0\xc2\xbf"},
        {"a\x9b"
         "2Jb",
         "a\\x9b2Jb"},  // CSI as a raw byte
        {"\x9d"
         "0;owned\x9c",
         "\\x9d0;owned\\x9c"},  // OSC ... ST
        {"\xc2\x9b"
         "2J\xc2\x80\xc2\x9f",
         "\\xc2\\x9b2J\\xc2\\x80\\xc2\\x9f"},                   // the same, encoded
        {"\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf"},  // overlong forms
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                    // a surrogate
        {"\xf4\x90\x80\x80\xff", "\\xf4\\x90\\x80\\x80\\xff"},  // past U+10FFFF, never a byte of UTF-8
        {"\x80x\xe2\x82", "\\x80x\\xe2\\x82"},                  // a stray continuation, a cut sequence
    };
    for (const text_case& c : cases) {
        pseudo_terminal terminal;
        ASSERT_TRUE(terminal.ok);
        print_to(terminal.slave, c.sent);
        EXPECT_EQ(terminal.drain(200ms), c.shown) << c.shown;
    }
}

TEST(ReceivedText, GoesUnchangedIntoAFileAndStopsAtANul) {
    char name[] = "/tmp/zavik-console-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    print_to(fd, hostile + std::string("\0after", 6));
    close(fd);
    EXPECT_EQ(zavik::test::read_all(name), hostile);
    std::remove(name);
}

// The server program itself on the terminal, and a client sending what a
// hostile peer would.
TEST(ServerOnATerminal, ShowsAHostileMessageEscapedInTheTraceAndItsOwnLine) {
    pseudo_terminal terminal;
    ASSERT_TRUE(terminal.ok);
    const pid_t server = fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
        dup2(terminal.slave, STDOUT_FILENO);
        const int null_input = open("/dev/null", O_RDONLY);
        dup2(null_input, STDIN_FILENO);
        signal(SIGINT, SIG_DFL);
        execl(ZAVIK_SERVER, ZAVIK_SERVER, static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_TRUE(
        eventually([&] { return terminal.drain(50ms).find("Attente d'une donnee") != std::string::npos; }, 30s));
    zavik::test::program client(ZAVIK_CLIENT, hostile);
    const auto status = client.wait_exit(60s);
    EXPECT_EQ(status, 0);
    const bool printed =
        eventually([&] { return terminal.drain(50ms).find("[HOVRA] Message Recu : ") != std::string::npos; }, 30s);
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    ASSERT_TRUE(printed) << terminal.seen;
    const std::string console = terminal.drain(100ms);
    EXPECT_NE(console.find("[HOVRA] Message Recu : " + shown), std::string::npos) << console;
    EXPECT_NE(console.find("Payload Data: " + shown), std::string::npos) << console;
    EXPECT_EQ(console.find('\x1b'), std::string::npos) << "an escape byte reached the terminal";
    EXPECT_EQ(console.find('\r'), std::string::npos) << "a carriage return reached the terminal";
}

}  // namespace
