// One laboratory session: a client that connects and sends N messages, a
// server that accepts and takes them (with echo, answers each), each side a
// loaded copy of the engine and core, under one scheduler and one network.
#pragma once

#include <cstdint>
#include <string>

#include "network.h"
#include "scheduler.h"
#include "side_host.h"
#include "zavik.h"

namespace zavik::lab {

// The calls of one loaded side module.
struct loaded_side {
    void* handle = nullptr;
    zavik_lab_attach_fn attach = nullptr;
    int (*socket)(start_mode) = nullptr;
    int (*bind)(int, zavik_sock_addr) = nullptr;
    int (*accept)(int, zavik_sock_addr*) = nullptr;
    int (*connect)(int, zavik_sock_addr) = nullptr;
    int (*send)(int, char*, int) = nullptr;
    int (*recv)(int, char*, int) = nullptr;
    int (*close)(int) = nullptr;
    const int* period_seconds = nullptr;             // the engine's period
    void (*set_loss_rate)(std::uint16_t) = nullptr;  // the core's own loss emulation
    // Present once the engine has its options and event log.
    int (*set_options)(const char*) = nullptr;
    int (*set_event_log)(const char*) = nullptr;
    void (*set_loss_seed)(unsigned) = nullptr;  // once the core has a generator of its own
};

// Loads the client's and the server's module from dir; false with a reason.
bool load_sides(const std::string& dir, loaded_side sides[side_count], std::string& error);

struct session_settings {
    std::uint64_t seed = 1;
    int messages = 20;
    bool echo = false;
    int core_loss_percent = 0;        // the core's loss emulation on both sides
    link_settings links[side_count];  // [0]: to the server, [1]: to the client
    preemption preempt;
    std::uint64_t bound_usec = 0;  // 0: worked out from the messages
    std::string options;
    std::string events_path;
    std::string trace_path;    // empty: no trace; "-": standard output
    std::string capture_path;  // empty: none
};

// Plain data: it crosses a pipe from the session's process.
struct session_result {
    int messages = 0;
    int delivered = 0;
    int answers = 0;
    bool exactly_once_in_order = false;
    bool finished = false;
    bool stuck = false;
    bool reached_bound = false;
    char first_wrong[320] = {};
    char left_resending[160] = {};  // threads still in a resend loop at the end
    double virtual_seconds = 0;
    double period_seconds = 0;
    int timed = 0;  // messages with a time
    double mean = 0, stderr_of_mean = 0, median = 0, p95 = 0, max = 0;
    link_counts links[side_count];
    std::uint64_t resends = 0;
    std::uint64_t switches = 0;
    std::uint64_t datagrams_sent() const { return links[0].total_sent() + links[1].total_sent(); }
    std::uint64_t datagrams_lost() const {
        return links[0].lost + links[0].partitioned + links[1].lost + links[1].partitioned;
    }
};

// Runs the session in this process, which it leaves with threads blocked
// for ever: call it in a process of its own.
session_result run_session_here(const loaded_side sides[side_count], const session_settings& settings);

// The text of message number (from 1), as the client sends it.
std::string message_text(int number);

}  // namespace zavik::lab
