// A client that times every zavik_send: connects to the server program
// through the real library, sends WARMUP messages untimed and then COUNT
// timed ones of SIZE bytes, and writes each timed call's duration in
// microseconds, one a line, to OUT.  Given FLOOR_OUT, it takes turns, a batch
// at a time, with a bare UDP ping-pong of the same sizes (pingpong.h), and
// writes those round trips there: both under the same load.  Options come
// from ZAVIK_OPTIONS, as for the programs; the trace goes to standard output.
// Usage: timed_client COUNT SIZE WARMUP OUT [FLOOR_OUT]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pingpong.h"
#include "zavik.h"

namespace {

constexpr long batch = 500;  // messages in a turn, when the ping-pong takes turns

bool whole_number(const char* text, long high, long& out) {
    char* end = nullptr;
    out = std::strtol(text, &end, 10);
    return *text != '\0' && *end == '\0' && out >= 0 && out <= high;
}

int usage() {
    std::fputs("Usage: timed_client COUNT SIZE WARMUP OUT [FLOOR_OUT]  (SIZE 1 to 1000 bytes)\n", stderr);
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

bool run_floor_turn(bench::pingpong& floor, long first, long end, long warmup, std::FILE* out) {
    for (long number = first; number < end; ++number) {
        const double micros = floor.round_trip();
        if (micros < 0) {
            std::fputs("timed_client: bad ping-pong reply\n", stderr);
            return false;
        }
        if (number >= warmup) std::fprintf(out, "%.3f\n", micros);
    }
    return true;
}

bool run_zavik_turn(int socket, long size, long first, long end, long warmup, std::FILE* out) {
    for (long number = first; number < end; ++number) {
        std::vector<char> text = message(number, size);
        const double micros = timed_send(socket, text);
        if (micros < 0) {
            std::fprintf(stderr, "timed_client: message %ld not sent\n", number);
            return false;
        }
        if (number >= warmup) std::fprintf(out, "%.3f\n", micros);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    long count = 0, size = 0, warmup = 0;
    if ((argc != 5 && argc != 6) || !whole_number(argv[1], 100000000, count) || !whole_number(argv[2], 1000, size) ||
        size < 1 || !whole_number(argv[3], 100000000, warmup)) {
        return usage();
    }
    std::FILE* out = open_for_samples(argv[4]);
    std::FILE* floor_out = argc == 6 ? open_for_samples(argv[5]) : nullptr;
    if (out == nullptr || (argc == 6 && floor_out == nullptr)) return 1;
    // Forked before zavik_socket starts the reception thread.
    const auto floor = floor_out != nullptr ? std::make_unique<bench::pingpong>(size) : nullptr;

    static char server_host[] = "127.0.0.1";
    const int socket = zavik_socket(CLIENT);
    if (socket == -1 || zavik_connect(socket, {server_host, sizeof server_host, 1234}) == -1) {
        std::fputs("timed_client: no connection\n", stderr);
        return 1;
    }
    const long total = warmup + count, turn = floor != nullptr ? batch : total;
    for (long first = 0; first < total; first += turn) {
        const long end = std::min(total, first + turn);
        if (floor != nullptr && !run_floor_turn(*floor, first, end, warmup, floor_out)) return 1;
        if (!run_zavik_turn(socket, size, first, end, warmup, out)) return 1;
    }
    zavik_close(socket);
    const bool written = std::fclose(out) == 0 && (floor_out == nullptr || std::fclose(floor_out) == 0);
    return written ? 0 : 1;
}
