// Starts a program with a prepared standard input and its standard output
// in a file, and waits for it with a bound.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "support/text.h"

namespace zavik::test {

class program {
   public:
    // With capture_errors, the standard error goes to a file too (error_output).
    // env: NAME=value entries added to this process's environment, ahead of
    // it, so that they win over the same names there.
    program(const std::string& path, const std::string& input, std::vector<std::string> args = {},
            bool capture_errors = false, std::vector<std::string> env = {}) {
        char in_name[] = "/tmp/zavik-in-XXXXXX";
        char out_name[] = "/tmp/zavik-out-XXXXXX";
        const int in_fd = mkstemp(in_name);
        const int out_fd = mkstemp(out_name);
        input_path_ = in_name;
        output_path_ = out_name;
        if (capture_errors) {
            char err_name[] = "/tmp/zavik-err-XXXXXX";
            close(mkstemp(err_name));
            error_path_ = err_name;
        }
        if (write(in_fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) std::perror("write");
        close(in_fd);
        close(out_fd);

        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, STDIN_FILENO, input_path_.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, output_path_.c_str(), O_WRONLY | O_TRUNC, 0);
        if (capture_errors)
            posix_spawn_file_actions_addopen(&files, STDERR_FILENO, error_path_.c_str(), O_WRONLY | O_TRUNC, 0);
        // SIGINT must end the program, as Ctrl+C does, even if this process ignores it.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGINT);
        posix_spawnattr_setsigdefault(&attributes, &signals);
        sigemptyset(&signals);
        posix_spawnattr_setsigmask(&attributes, &signals);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        std::vector<char*> argv{const_cast<char*>(path.c_str())};
        argv.reserve(args.size() + 2);
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        envp.reserve(env.size() + 1);
        for (std::string& entry : env) envp.push_back(entry.data());
        for (char** entry = environ; *entry != nullptr; ++entry) envp.push_back(*entry);
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, path.c_str(), &files, &attributes, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&files);
        posix_spawnattr_destroy(&attributes);
    }
    ~program() {
        if (running()) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        std::remove(input_path_.c_str());
        std::remove(output_path_.c_str());
        if (!error_path_.empty()) std::remove(error_path_.c_str());
    }
    program(const program&) = delete;
    program& operator=(const program&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && !status_; }

    // The exit status, or nothing if the program is still running at the bound.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        eventually(
            [&] {
                poll_status();
                return status_.has_value();
            },
            limit);
        if (status_ && WIFEXITED(*status_)) return WEXITSTATUS(*status_);
        if (status_) return 128 + WTERMSIG(*status_);
        return std::nullopt;
    }

    // Stops the program as Ctrl+C would; returns whether it ended by SIGINT.
    bool interrupt() {
        poll_status();
        if (status_) return false;
        kill(pid_, SIGINT);
        const auto code = wait_exit(std::chrono::seconds(10));
        return code && *code == 128 + SIGINT;
    }

    std::string output() const { return read_all(output_path_); }
    std::string error_output() const { return error_path_.empty() ? std::string() : read_all(error_path_); }

    bool wait_output(const std::string& needle, int count = 1,
                     std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
        return eventually([&] { return occurrences(needle) >= count; }, limit);
    }

    int occurrences(const std::string& needle) const { return count_occurrences(output(), needle); }

   private:
    void poll_status() {
        if (status_ || pid_ <= 0) return;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    }

    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string input_path_;
    std::string output_path_;
    std::string error_path_;
};

}  // namespace zavik::test
