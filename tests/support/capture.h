// Captures the process's standard output (both threads' trace) into a file
// for the length of a test, and replays it when the test failed.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/text.h"

namespace zavik::test {

class stdout_capture {
   public:
    stdout_capture() {
        std::fflush(stdout);
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
        char name[] = "/tmp/zavik-capture-XXXXXX";
        const int fd = mkstemp(name);
        path_ = name;
        saved_ = dup(STDOUT_FILENO);
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
    ~stdout_capture() {
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        if (::testing::Test::HasFailure()) std::printf("---- captured output ----\n%s\n----\n", text().c_str());
        std::remove(path_.c_str());
    }
    stdout_capture(const stdout_capture&) = delete;
    stdout_capture& operator=(const stdout_capture&) = delete;

    std::string text() const {
        std::fflush(stdout);
        return read_all(path_);
    }

    // Waits, with a generous bound, until the output holds needle `count` times.
    bool wait_for(const std::string& needle, int count = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        return eventually([&] { return occurrences(needle) >= count; }, limit);
    }

    int occurrences(const std::string& needle) const { return count_occurrences(text(), needle); }

   private:
    std::string path_;
    int saved_ = -1;
};

}  // namespace zavik::test
