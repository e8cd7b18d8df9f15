// A client that measures messages a second: connects to the server program
// through the real library, sends WARMUP messages untimed and then COUNT of
// SIZE bytes in turns of TURN, as fast as zavik_send takes them, and writes a
// line a round to OUT: the turn's messages a second (its messages over the
// time from its first zavik_send to the return of its last) and its CPU time
// a message, user and system, of the client and of the server given by
// --server.  With a window a zavik_send returns once its message has its
// place, so a turn counts the messages placed; the window in flight at its
// start and at its end is the same, full, while the sender keeps it full.
// With --floor WINDOW each round also has a turn of as many datagrams through
// a bare UDP pair of the same sizes and window (window_floor.h), written
// beside ZAVIK's.  With --rss FILE, a line at the end of each turn: the
// messages sent so far and the resident sizes (VmRSS, kB) of the server and
// of the client.  zavik_close at the end waits for every message to be
// acknowledged; its failure is the client's.  Options come from
// ZAVIK_OPTIONS, as for the programs.
// Usage: window_client COUNT SIZE TURN WARMUP OUT --server PID [--floor WINDOW] [--rss FILE]
#include <sys/types.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cpu_clocks.h"
#include "window_floor.h"
#include "zavik.h"

namespace {

bool whole_number(const char* text, long high, long& out) {
    char* end = nullptr;
    out = std::strtol(text, &end, 10);
    return *text != '\0' && *end == '\0' && out >= 0 && out <= high;
}

int usage() {
    std::fputs(
        "Usage: window_client COUNT SIZE TURN WARMUP OUT --server PID [--floor WINDOW] [--rss FILE]\n"
        "                     (SIZE 1 to 1000 bytes, TURN at least 1, WINDOW 1 to 256)\n",
        stderr);
    return 2;
}

struct arguments {
    long count = 0, size = 0, turn = 0, warmup = 0, server = 0, floor_window = 0;
    const char *out = nullptr, *rss = nullptr;
};

bool parse(int argc, char** argv, arguments& args) {
    if (argc < 6 || !whole_number(argv[1], 100000000, args.count) || !whole_number(argv[2], 1000, args.size) ||
        args.size < 1 || !whole_number(argv[3], 100000000, args.turn) || args.turn < 1 ||
        !whole_number(argv[4], 100000000, args.warmup)) {
        return false;
    }
    args.out = argv[5];
    for (int at = 6; at < argc; ++at) {
        const std::string flag = argv[at];
        if (at + 1 >= argc) return false;
        if (flag == "--server") {
            if (!whole_number(argv[++at], 1L << 22, args.server) || args.server < 1) return false;
        } else if (flag == "--floor") {
            if (!whole_number(argv[++at], 256, args.floor_window) || args.floor_window < 1) return false;
        } else if (flag == "--rss") {
            args.rss = argv[++at];
        } else {
            return false;
        }
    }
    return args.server > 0;
}

// VmRSS of a process in kB, from /proc; -1 when it cannot be read.
long resident_kb(const std::string& pid) {
    std::ifstream status("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// A message numbered in its first bytes, so that the server's output tells
// them apart; the NUL travels with it, as the client program sends it.
class messages {
   public:
    explicit messages(long size) : text_(static_cast<std::size_t>(size), 'x') {}
    bool send(int socket, long number) {
        const std::size_t room = text_.size() - 1;
        std::fill(text_.begin(), text_.end() - 1, 'x');
        std::to_chars(text_.data(), text_.data() + room, number);
        text_.back() = '\0';
        const int size = static_cast<int>(text_.size());
        return zavik_send(socket, text_.data(), size) == size;
    }

   private:
    std::vector<char> text_;
};

// What a turn saw: its messages a second and its CPU time a message.
struct turn {
    double per_second = 0, cpu_us_per_message = 0;
};

bool zavik_turn(int socket, messages& text, long first, long end, const bench::cpu_clocks& clocks, turn& seen) {
    const double cpu_before = clocks.now();
    const auto start = std::chrono::steady_clock::now();
    for (long number = first; number < end; ++number) {
        if (!text.send(socket, number)) {
            std::fprintf(stderr, "window_client: message %ld not sent\n", number);
            return false;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto n = static_cast<double>(end - first);
    seen = {n / seconds, (clocks.now() - cpu_before) / n};
    return true;
}

bool floor_turn(bench::window_floor& floor, long count, turn& seen) {
    const bench::cpu_clocks clocks(floor.answerer());
    const double cpu_before = clocks.now();
    const double seconds = floor.turn(count);
    if (seconds < 0) {
        std::fputs("window_client: a bad answer in the floor's turn\n", stderr);
        return false;
    }
    const auto n = static_cast<double>(count);
    seen = {n / seconds, (clocks.now() - cpu_before) / n};
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    arguments args;
    if (!parse(argc, argv, args)) return usage();
    std::FILE* out = std::fopen(args.out, "w");
    std::FILE* rss_out = args.rss != nullptr ? std::fopen(args.rss, "w") : nullptr;
    if (out == nullptr || (args.rss != nullptr && rss_out == nullptr)) {
        std::perror("window_client");
        return 1;
    }
    // Forked before zavik_socket starts the reception thread.
    const auto floor = args.floor_window > 0 ? std::make_unique<bench::window_floor>(
                                                   static_cast<std::size_t>(args.size), args.floor_window)
                                             : nullptr;

    static char server_host[] = "127.0.0.1";
    const int socket = zavik_socket(CLIENT);
    if (socket == -1 || zavik_connect(socket, {server_host, sizeof server_host, 1234}) == -1) {
        std::fputs("window_client: no connection\n", stderr);
        return 1;
    }
    const bench::cpu_clocks server_clocks(static_cast<pid_t>(args.server));
    const std::string server_pid = std::to_string(args.server), own_pid = std::to_string(getpid());
    messages text(args.size);
    turn seen, floor_seen;
    // The warm-up, untimed, the floor's too; then rounds of a turn of each.
    if (!zavik_turn(socket, text, 0, args.warmup, server_clocks, seen) ||
        (floor && args.warmup > 0 && !floor_turn(*floor, args.warmup, floor_seen))) {
        return 1;
    }
    std::fputs(floor ? "zavik_per_s zavik_cpu_us floor_per_s floor_cpu_us\n" : "zavik_per_s zavik_cpu_us\n", out);
    if (rss_out != nullptr) std::fputs("messages server_kb client_kb\n", rss_out);
    const long total = args.warmup + args.count;
    for (long first = args.warmup; first < total; first += args.turn) {
        const long end = std::min(total, first + args.turn);
        if ((floor && !floor_turn(*floor, end - first, floor_seen)) ||
            !zavik_turn(socket, text, first, end, server_clocks, seen)) {
            return 1;
        }
        std::fprintf(out, "%.1f %.3f", seen.per_second, seen.cpu_us_per_message);
        if (floor) std::fprintf(out, " %.1f %.3f", floor_seen.per_second, floor_seen.cpu_us_per_message);
        std::fputc('\n', out);
        if (rss_out != nullptr) {
            std::fprintf(rss_out, "%ld %ld %ld\n", end, resident_kb(server_pid), resident_kb(own_pid));
        }
    }
    if (zavik_close(socket) != 0) {
        std::fputs("window_client: the close failed: not every message was acknowledged\n", stderr);
        return 1;
    }
    bool written = std::fclose(out) == 0;
    if (rss_out != nullptr) written = std::fclose(rss_out) == 0 && written;
    return written ? 0 : 1;
}
