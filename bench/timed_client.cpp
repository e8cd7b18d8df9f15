// A client that times every zavik_send: connects to the server program
// through the real library, sends WARMUP messages untimed and then COUNT
// timed ones of SIZE bytes, and writes each timed call's duration in
// microseconds, one a line, to OUT.  With --floor it takes turns, a batch at
// a time, with a bare UDP ping-pong of the same sizes (pingpong.h), and
// writes those round trips to FILE: both under the same load; with
// --spinning-floor, a third turn of a ping-pong whose both ends spin US
// microseconds before they block; with --shaped-floor, a turn of the
// ping-pong of ZAVIK's own shape, two threads a side (shaped_pingpong.h),
// spinning US microseconds where US is not 0.  With --rounds, a line a round
// (a turn of each) to FILE: each turn's median round trip and its CPU time
// per message, user and system, of both processes (the client and the server
// given by --server, or the ping-pong's two).  With --cpus A,B this process
// pins itself to CPU A and the ping-pongs' answering processes to B (the
// server is pinned by whoever starts it); --placement FILE then gets, at the
// end, a line for each process (client, server, floor, spinning_floor,
// shaped_floor) with the CPUs its threads were seen on, read at each round's
// end.  Options come from ZAVIK_OPTIONS, as for the programs; the trace goes
// to standard output.
// Usage: timed_client COUNT SIZE WARMUP OUT [--floor FILE] [--spinning-floor FILE US]
//                     [--shaped-floor FILE US] [--rounds FILE --server PID]
//                     [--cpus A,B] [--placement FILE]
#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cpu_clocks.h"
#include "pingpong.h"
#include "placement.h"
#include "shaped_pingpong.h"
#include "zavik.h"

namespace {

constexpr long batch = 500;  // messages in a turn, when the ping-pong takes turns

bool whole_number(const char* text, long high, long& out) {
    char* end = nullptr;
    out = std::strtol(text, &end, 10);
    return *text != '\0' && *end == '\0' && out >= 0 && out <= high;
}

int usage() {
    std::fputs(
        "Usage: timed_client COUNT SIZE WARMUP OUT [--floor FILE] [--spinning-floor FILE US]\n"
        "                    [--shaped-floor FILE US] [--rounds FILE --server PID]\n"
        "                    [--cpus A,B] [--placement FILE]\n"
        "  (SIZE 1 to 1000 bytes; US 1 to 1000, or 0 for a shaped floor that blocks)\n",
        stderr);
    return 2;
}

std::FILE* open_for_samples(const char* path) {
    std::FILE* out = std::fopen(path, "w");
    if (out == nullptr) std::perror(path);
    return out;
}

// One message, numbered so that the server's trace tells them apart.
std::vector<char> message(long number, long size) {
    std::vector<char> text(static_cast<std::size_t>(size), 'x');
    const std::string label = std::to_string(number);
    std::memcpy(text.data(), label.data(), std::min(label.size(), text.size()));
    text.back() = '\0';
    return text;
}

double timed_send(int socket, std::vector<char>& text) {
    const auto start = std::chrono::steady_clock::now();
    const int sent = zavik_send(socket, text.data(), static_cast<int>(text.size()));
    const auto end = std::chrono::steady_clock::now();
    if (sent != static_cast<int>(text.size())) return -1;
    return std::chrono::duration<double, std::micro>(end - start).count();
}

using bench::cpu_clocks;

// What a turn saw: its timed round trips, and the CPU time it took.
struct turn {
    std::vector<double> micros;
    double cpu_us_per_message = 0;
};

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + static_cast<long>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

// Messages FIRST to END, each timed by ROUND_TRIP (-1 when it fails); those
// of the warm-up are left out of the samples.
template <class RoundTrip>
bool run_turn(const char* what, RoundTrip round_trip, const cpu_clocks& clocks, long first, long end, long warmup,
              std::FILE* out, turn& seen) {
    seen.micros.clear();
    const double cpu_before = clocks.now();
    for (long number = first; number < end; ++number) {
        const double micros = round_trip(number);
        if (micros < 0) {
            std::fprintf(stderr, "timed_client: %s %ld failed\n", what, number);
            return false;
        }
        if (number >= warmup) {
            std::fprintf(out, "%.3f\n", micros);
            seen.micros.push_back(micros);
        }
    }
    seen.cpu_us_per_message = (clocks.now() - cpu_before) / static_cast<double>(end - first);
    return true;
}

struct arguments {
    long count = 0, size = 0, warmup = 0, spin_us = 0, shaped_spin_us = 0, server = 0, client_cpu = -1, answer_cpu = -1;
    const char *out = nullptr, *floor = nullptr, *spinning_floor = nullptr, *shaped_floor = nullptr, *rounds = nullptr,
               *placement = nullptr;
};

// "A,B" or "A" (both on A): CPU numbers below CPU_SETSIZE.
bool parse_cpus(const std::string& text, long& first, long& second) {
    const auto comma = text.find(',');
    const std::string one = text.substr(0, comma), other = comma == std::string::npos ? one : text.substr(comma + 1);
    return whole_number(one.c_str(), CPU_SETSIZE - 1, first) && whole_number(other.c_str(), CPU_SETSIZE - 1, second);
}

bool parse(int argc, char** argv, arguments& args) {
    if (argc < 5 || !whole_number(argv[1], 100000000, args.count) || !whole_number(argv[2], 1000, args.size) ||
        args.size < 1 || !whole_number(argv[3], 100000000, args.warmup)) {
        return false;
    }
    args.out = argv[4];
    for (int at = 5; at < argc; ++at) {
        const std::string flag = argv[at];
        const bool has_value = at + 1 < argc;
        if (flag == "--floor" && has_value) {
            args.floor = argv[++at];
        } else if (flag == "--spinning-floor" && at + 2 < argc) {
            args.spinning_floor = argv[++at];
            if (!whole_number(argv[++at], 1000, args.spin_us) || args.spin_us < 1) return false;
        } else if (flag == "--shaped-floor" && at + 2 < argc) {
            args.shaped_floor = argv[++at];
            if (!whole_number(argv[++at], 1000, args.shaped_spin_us)) return false;
        } else if (flag == "--cpus" && has_value) {
            if (!parse_cpus(argv[++at], args.client_cpu, args.answer_cpu)) return false;
        } else if (flag == "--placement" && has_value) {
            args.placement = argv[++at];
        } else if (flag == "--rounds" && has_value) {
            args.rounds = argv[++at];
        } else if (flag == "--server" && has_value) {
            if (!whole_number(argv[++at], 1L << 22, args.server) || args.server < 1) return false;
        } else {
            return false;
        }
    }
    return args.rounds == nullptr || args.server > 0;
}

}  // namespace

int main(int argc, char** argv) {
    arguments args;
    if (!parse(argc, argv, args)) return usage();
    // Pinned first, so that the floors' processes and ZAVIK's threads start
    // where this one runs; the floors' answering processes pin themselves.
    if (!bench::pin_to(static_cast<int>(args.client_cpu))) return 1;
    std::FILE* out = open_for_samples(args.out);
    std::FILE* floor_out = args.floor != nullptr ? open_for_samples(args.floor) : nullptr;
    std::FILE* spinning_out = args.spinning_floor != nullptr ? open_for_samples(args.spinning_floor) : nullptr;
    std::FILE* shaped_out = args.shaped_floor != nullptr ? open_for_samples(args.shaped_floor) : nullptr;
    std::FILE* rounds_out = args.rounds != nullptr ? open_for_samples(args.rounds) : nullptr;
    std::FILE* placement_out = args.placement != nullptr ? open_for_samples(args.placement) : nullptr;
    if (out == nullptr || (args.floor != nullptr && floor_out == nullptr) ||
        (args.spinning_floor != nullptr && spinning_out == nullptr) ||
        (args.shaped_floor != nullptr && shaped_out == nullptr) || (args.rounds != nullptr && rounds_out == nullptr) ||
        (args.placement != nullptr && placement_out == nullptr)) {
        return 1;
    }
    // Forked before zavik_socket starts the reception thread; the shaped
    // floor's own reception thread starts at its first turn.
    const auto size = static_cast<std::size_t>(args.size);
    const int answer_cpu = static_cast<int>(args.answer_cpu);
    const auto floor = floor_out != nullptr
                           ? std::make_unique<bench::pingpong>(size, std::chrono::microseconds{}, answer_cpu)
                           : nullptr;
    const auto spinning = spinning_out != nullptr ? std::make_unique<bench::pingpong>(
                                                        size, std::chrono::microseconds(args.spin_us), answer_cpu)
                                                  : nullptr;
    const auto shaped = shaped_out != nullptr ? std::make_unique<bench::shaped_pingpong>(
                                                    size, std::chrono::microseconds(args.shaped_spin_us), answer_cpu)
                                              : nullptr;

    static char server_host[] = "127.0.0.1";
    const int socket = zavik_socket(CLIENT);
    if (socket == -1 || zavik_connect(socket, {server_host, sizeof server_host, 1234}) == -1) {
        std::fputs("timed_client: no connection\n", stderr);
        return 1;
    }
    const cpu_clocks zavik_clocks(static_cast<pid_t>(args.server));
    const auto send_message = [&](long number) {
        std::vector<char> text = message(number, args.size);
        return timed_send(socket, text);
    };
    if (rounds_out != nullptr) {
        std::fputs("zavik_us zavik_cpu_us", rounds_out);
        if (floor) std::fputs(" floor_us floor_cpu_us", rounds_out);
        if (spinning) std::fputs(" spinning_floor_us spinning_floor_cpu_us", rounds_out);
        if (shaped) std::fputs(" shaped_floor_us shaped_floor_cpu_us", rounds_out);
        std::fputc('\n', rounds_out);
    }
    // The CPUs each process's threads were seen on, at each round's end.
    std::map<std::string, pid_t> processes{{"client", getpid()}};
    if (args.server > 0) processes["server"] = static_cast<pid_t>(args.server);
    if (floor) processes["floor"] = floor->answerer();
    if (spinning) processes["spinning_floor"] = spinning->answerer();
    if (shaped) processes["shaped_floor"] = shaped->answerer();
    std::map<std::string, std::set<int>> seen_on;
    const auto look_where = [&] {
        seen_on["client"].insert(sched_getcpu());
        for (const auto& [name, pid] : processes) bench::add_cpus_of(pid, seen_on[name]);
    };
    // The warm-up first, a turn of each kind untimed; then rounds of a turn
    // of each, all of one length.
    const long total = args.warmup + args.count, per_turn = floor || spinning || shaped ? batch : args.count;
    turn zavik_turn, floor_turn, spinning_turn, shaped_turn;
    const auto ping = [&](long) { return floor->round_trip(); };
    const auto spinning_ping = [&](long) { return spinning->round_trip(); };
    const auto shaped_ping = [&](long) { return shaped->round_trip(); };
    for (long first = 0, end = 0; first < total; first = end) {
        end = first == 0 && args.warmup > 0 ? args.warmup : std::min(total, first + per_turn);
        const bool ran = (!floor || run_turn("ping-pong", ping, cpu_clocks(floor->answerer()), first, end, args.warmup,
                                             floor_out, floor_turn)) &&
                         (!spinning || run_turn("spinning ping-pong", spinning_ping, cpu_clocks(spinning->answerer()),
                                                first, end, args.warmup, spinning_out, spinning_turn)) &&
                         (!shaped || run_turn("shaped ping-pong", shaped_ping, cpu_clocks(shaped->answerer()), first,
                                              end, args.warmup, shaped_out, shaped_turn)) &&
                         run_turn("message", send_message, zavik_clocks, first, end, args.warmup, out, zavik_turn);
        if (!ran) return 1;
        look_where();
        if (rounds_out == nullptr || first < args.warmup) continue;
        std::fprintf(rounds_out, "%.3f %.3f", median(zavik_turn.micros), zavik_turn.cpu_us_per_message);
        for (const turn* other :
             {floor ? &floor_turn : nullptr, spinning ? &spinning_turn : nullptr, shaped ? &shaped_turn : nullptr}) {
            if (other != nullptr) {
                std::fprintf(rounds_out, " %.3f %.3f", median(other->micros), other->cpu_us_per_message);
            }
        }
        std::fputc('\n', rounds_out);
    }
    zavik_close(socket);
    if (placement_out != nullptr) {
        for (const auto& [name, cpus] : seen_on)
            std::fprintf(placement_out, "%s %s\n", name.c_str(), bench::cpu_list(cpus).c_str());
    }
    bool written = std::fclose(out) == 0;
    for (std::FILE* file : {floor_out, spinning_out, shaped_out, rounds_out, placement_out}) {
        if (file != nullptr) written = std::fclose(file) == 0 && written;
    }
    return written ? 0 : 1;
}
