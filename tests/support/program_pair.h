// A server and a client of the real programs, for the tests that run them:
// the server starts first, the client only once the server's console shows
// its ready line, and when the test has failed both consoles are printed, so
// that a failure reads against what each side said.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace zavik::test {

// What the server prints once its socket is up and it waits for a message.
inline const std::string server_ready_line = "[HOVRA] Attente d'une donnee, appel de zavik_recv ...\n";

// A program to start, with its arguments and NAME=value entries added to
// its environment.
struct launch {
    std::string path;
    std::vector<std::string> args = {};
    std::vector<std::string> env = {};
    bool capture_errors = false;  // standard error into a file too (program::error_output)
};

class program_pair {
   public:
    program_pair(const launch& server_program, const std::string& ready_line,
                 std::chrono::milliseconds ready_limit = std::chrono::seconds(30))
        : server(server_program.path, "", server_program.args, false, server_program.env),
          server_ready(server.wait_output(ready_line, 1, ready_limit)) {}
    ~program_pair() {
        if (!::testing::Test::HasFailure()) return;
        std::printf("==== server ====\n%s\n==== client ====\n%s\n", server.output().c_str(),
                    client ? client->output().c_str() : "");
    }
    program_pair(const program_pair&) = delete;
    program_pair& operator=(const program_pair&) = delete;

    // Starts the client on the given standard input; its exit status, or
    // nothing if it still runs at the bound.
    std::optional<int> run_client(const launch& client_program, const std::string& input,
                                  std::chrono::milliseconds limit) {
        client.emplace(client_program.path, input, client_program.args, client_program.capture_errors,
                       client_program.env);
        return client->wait_exit(limit);
    }

    program server;
    const bool server_ready;  // whether the ready line showed within the bound
    std::optional<program> client;
};

}  // namespace zavik::test
