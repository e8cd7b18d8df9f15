// The platform's one write of a whole buffer (write_whole), which the event
// log, the trace and the laboratory's files all go through: every byte, on
// after a write that a signal cut short; a reader that has gone is EPIPE and
// no SIGPIPE; any other failure is its errno.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform.h"

namespace {

std::atomic<int> alarms{0};
void count_alarm(int) { alarms.fetch_add(1); }

// A reader slower than the writer, and a timer whose signal interrupts the
// writes (no SA_RESTART): they return having written part of the buffer, or
// nothing (EINTR), and the rest must follow.
TEST(WriteWhole, GoesOnAfterWritesASignalCutShort) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    std::string read_back;
    std::thread reader([&] {
        sigset_t alarm_only;  // the timer's signals go to the writer alone
        sigemptyset(&alarm_only);
        sigaddset(&alarm_only, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &alarm_only, nullptr);
        char piece[4096];
        for (ssize_t got = 0; (got = read(ends[0], piece, sizeof piece)) != 0;) {
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) break;
            read_back.append(piece, static_cast<std::size_t>(got));
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    struct sigaction counting {};
    counting.sa_handler = count_alarm;
    sigemptyset(&counting.sa_mask);
    counting.sa_flags = 0;
    struct sigaction before {};
    ASSERT_EQ(sigaction(SIGALRM, &counting, &before), 0);
    const itimerval every{{0, 300}, {0, 300}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every, nullptr), 0);

    std::string data(4u << 20, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    const int error = zavik::platform::write_whole(ends[1], data.data(), data.size());

    const itimerval stop{};
    setitimer(ITIMER_REAL, &stop, nullptr);
    sigaction(SIGALRM, &before, nullptr);
    close(ends[1]);
    reader.join();
    close(ends[0]);
    EXPECT_EQ(error, 0) << std::strerror(error);
    ASSERT_GT(alarms.load(), 0) << "no signal came during the writes: nothing was cut short";
    EXPECT_EQ(read_back.size(), data.size());
    EXPECT_TRUE(read_back == data) << "bytes lost or out of order";
}

TEST(WriteWhole, AReaderGoneIsEpipeAndRaisesNoSignal) {
    signal(SIGPIPE, SIG_DFL);  // the signal would end the test
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);
    const char line[] = "a line\n";
    EXPECT_EQ(zavik::platform::write_whole(ends[1], line, sizeof line - 1), EPIPE);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "a SIGPIPE left pending";
    EXPECT_FALSE(zavik::platform::append_whole(ends[1], line, sizeof line - 1, zavik::platform::file_kind::pipe));
    EXPECT_FALSE(zavik::platform::append_whole(ends[1], line, sizeof line - 1, zavik::platform::file_kind::other));
    close(ends[1]);
}

struct failing_case {
    const char* name;
    int (*descriptor)();
    int error;
};

void PrintTo(const failing_case& c, std::ostream* os) { *os << c.name; }

class WriteWholeFails : public ::testing::TestWithParam<failing_case> {};

TEST_P(WriteWholeFails, WithTheErrnoOfTheWrite) {
    const int fd = GetParam().descriptor();
    const char line[] = "a line\n";
    EXPECT_EQ(zavik::platform::write_whole(fd, line, sizeof line - 1), GetParam().error);
    if (fd >= 0) close(fd);
    // A failure other than a reader gone loses the line, not the log.
    if (GetParam().error != EBADF) {
        const int again = GetParam().descriptor();
        EXPECT_TRUE(zavik::platform::append_whole(again, line, sizeof line - 1, zavik::platform::file_kind::other));
        close(again);
    }
}

INSTANTIATE_TEST_SUITE_P(Platform, WriteWholeFails,
                         ::testing::Values(failing_case{"a_full_device",
                                                        [] { return open("/dev/full", O_WRONLY | O_CLOEXEC); }, ENOSPC},
                                           failing_case{"a_file_open_to_read",
                                                        [] { return open("/dev/null", O_RDONLY | O_CLOEXEC); }, EBADF},
                                           failing_case{"no_descriptor", [] { return -1; }, EBADF}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
