// The processing of one incoming data PDU: received from the peer, taken by
// the engine, acknowledged and delivered, with the trace written to
// /dev/null; against a bare recvfrom plus sendto on loopback as the floor;
// and the same with the event log on, against the same with one write a PDU
// of the log's bytes.
// Opens the server's UDP ports: run it in a network namespace of its own.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "api/zavik_core.h"
#include "core.h"
#include "engine.h"
#include "event_log.h"
#include "wire.h"

namespace {

constexpr std::uint16_t server_udp = 13563;
constexpr std::uint16_t client_udp = 13564;

int udp_socket(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        std::perror("bind");
        std::exit(1);
    }
    return fd;
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return to;
}

std::vector<std::uint8_t> data_datagram(std::uint32_t seq) {
    char payload[] = "abcd\n";
    zavik_pdu pdu{};
    pdu.header = {0, 1234, seq, 0xFFFFFFFFu, 0, 0, 0};
    pdu.payload = {payload, 6};
    std::vector<std::uint8_t> out(21);
    zavik::wire::encode(pdu, out);
    return out;
}

void Floor_RecvfromSendto(benchmark::State& state) {
    const int engine = udp_socket(server_udp + 100);
    const int peer = udp_socket(client_udp + 100);
    const sockaddr_in to_engine = loopback(server_udp + 100), to_peer = loopback(client_udp + 100);
    const auto datagram = data_datagram(0);
    char buffer[1500];
    for (auto _ : state) {
        sendto(peer, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to_engine),
               sizeof to_engine);
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t got = recvfrom(engine, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        sendto(engine, buffer, 15, 0, reinterpret_cast<const sockaddr*>(&to_peer), sizeof to_peer);
        benchmark::DoNotOptimize(got);
        recv(peer, buffer, sizeof buffer, 0);  // the reply
    }
    close(engine);
    close(peer);
}

// An established passive socket on port 1234, as after a handshake, and a
// peer that sends it data PDUs one at a time, each taken, acknowledged and
// delivered before the next.
class pdu_exchange {
   public:
    pdu_exchange() : peer_(udp_socket(client_udp)) {
        static char host[] = "localhost";
        enhanced_socket& entry = zavik::engine::tab_sockets[0];
        entry.socket = {0, ESTABLISHED, {host, 10, 1234}};
        entry.dist_addr = {host, 10, 0};
        entry.NoSeqLoc = 1;
        entry.NoSeqDist = 0;
        zavik::engine::socket_desc.store(1);
    }
    ~pdu_exchange() { close(peer_); }
    pdu_exchange(const pdu_exchange&) = delete;
    pdu_exchange& operator=(const pdu_exchange&) = delete;

    bool once() {
        const auto& datagram = datagrams_[seq_];
        sendto(peer_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to_engine_),
               sizeof to_engine_);
        zavik_pdu pdu{};
        pdu.payload = {payload_.data(), 1485};
        zavik_sock_addr sender{};
        {
            const zavik::event_log::datagram_lines lines;  // as the reception thread takes a datagram
            if (IP_recv(&pdu, &sender, 0) < 0) return false;
            process_received_PDU(pdu, sender);
        }
        benchmark::DoNotOptimize(app_buffer_get({taken_, 1000}));
        recv(peer_, reply_, sizeof reply_, 0);  // the data ACK
        seq_ ^= 1;
        return true;
    }

   private:
    int peer_;
    sockaddr_in to_engine_ = loopback(server_udp);
    std::vector<std::uint8_t> datagrams_[2] = {data_datagram(0), data_datagram(1)};
    std::vector<char> payload_ = std::vector<char>(1485);
    char reply_[1500] = {}, taken_[1000] = {};
    std::uint32_t seq_ = 0;
};

// Each PDU's exchange, and AFTER_EACH with it (nothing, or a write).
template <class AfterEach>
void data_pdus_with_ack_and_delivery(benchmark::State& state, AfterEach after_each) {
    pdu_exchange exchange;
    for (auto _ : state) {
        if (!exchange.once()) {
            state.SkipWithError("receive failed");
            break;
        }
        after_each();
    }
}

void data_pdus_with_ack_and_delivery(benchmark::State& state) {
    data_pdus_with_ack_and_delivery(state, [] {});
}

// A file of its own in /tmp (or ZAVIK_BENCH_LOG_DIR), made for the run and
// unlinked once open, so that the log goes to a real file system and leaves
// nothing behind.  The descriptor it returns reads the file; -1 if not made.
int file_for_the_run(const char* prefix, bool for_the_log) {
    const char* dir = std::getenv("ZAVIK_BENCH_LOG_DIR");
    std::string name = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/" + prefix + "-XXXXXX";
    std::vector<char> path(name.begin(), name.end());
    path.push_back('\0');
    const int made = mkstemp(path.data());
    if (made < 0) return -1;
    const bool ok = !for_the_log || zavik::event_log::open_anytime(path.data());
    unlink(path.data());
    if (!ok) close(made);
    return ok ? made : -1;
}

// The log's file, as it reads.
int event_log_file = -1;

bool event_log_ready() {
    static const bool opened = [] {
        if (zavik::core::open_endpoint(SERVER) != 1) return false;
        event_log_file = file_for_the_run("zavik-bench-events", true);
        return event_log_file >= 0;
    }();
    return opened;
}

off_t size_of(int fd) {
    struct stat status {};
    return fstat(fd, &status) == 0 ? status.st_size : -1;
}

// The lines the log writes for one PDU's exchange, as it wrote them.
std::vector<char> lines_of_one_exchange() {
    constexpr int exchanges = 64;
    zavik::event_log::switch_for_benchmark(true);
    const off_t before = size_of(event_log_file);
    {
        pdu_exchange exchange;
        for (int n = 0; n < exchanges; ++n) {
            if (!exchange.once()) break;
        }
    }
    zavik::event_log::switch_for_benchmark(false);
    const off_t after = size_of(event_log_file);
    if (before < 0 || after <= before) return {};
    std::vector<char> lines(static_cast<std::size_t>((after - before) / exchanges));
    const auto read = pread(event_log_file, lines.data(), lines.size(), after - static_cast<off_t>(lines.size()));
    if (read != static_cast<ssize_t>(lines.size())) return {};
    return lines;
}

// With the event log off, and on into a file: its cost, side by side.  The
// two alternate at random, repetition by repetition, so that a change in the
// machine's load falls on both alike.
void Process_DataPduWithAckAndDelivery(benchmark::State& state) {
    if (!event_log_ready()) return state.SkipWithError("cannot open the event log");
    zavik::event_log::switch_for_benchmark(false);
    data_pdus_with_ack_and_delivery(state);
}

void Process_DataPduWithAckAndDelivery_EventLog(benchmark::State& state) {
    if (!event_log_ready()) return state.SkipWithError("cannot open the event log");
    zavik::event_log::switch_for_benchmark(true);
    data_pdus_with_ack_and_delivery(state);
    zavik::event_log::switch_for_benchmark(false);
}

// The floor of a log that writes its lines as it goes: the log off, and the
// bytes its lines take for one PDU written in one write(2) a PDU, appended to
// a file of its own beside the log's.  It alternates with the two above.
void Floor_DataPduWithOneWrite(benchmark::State& state) {
    if (!event_log_ready()) return state.SkipWithError("cannot open the event log");
    static const std::vector<char> lines = lines_of_one_exchange();
    const int floor_file = file_for_the_run("zavik-bench-floor", false);
    if (lines.empty() || floor_file < 0 || fcntl(floor_file, F_SETFL, O_APPEND) == -1) {
        if (floor_file >= 0) close(floor_file);
        return state.SkipWithError("cannot write the floor's file");
    }
    zavik::event_log::switch_for_benchmark(false);
    data_pdus_with_ack_and_delivery(state,
                                    [&] { benchmark::DoNotOptimize(write(floor_file, lines.data(), lines.size())); });
    state.counters["bytes_per_pdu"] = static_cast<double>(lines.size());
    close(floor_file);
}

}  // namespace

BENCHMARK(Floor_RecvfromSendto);
// Each repetition reported, so that the report gives the ratio's range as well.
BENCHMARK(Process_DataPduWithAckAndDelivery)->Repetitions(10);
BENCHMARK(Process_DataPduWithAckAndDelivery_EventLog)->Repetitions(10);
BENCHMARK(Floor_DataPduWithOneWrite)->Repetitions(10);

// The engine's trace goes to standard output; the report goes to a copy of it
// kept aside, and standard output itself to /dev/null.
int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    const int report_fd = dup(STDOUT_FILENO);
    std::ofstream report("/dev/fd/" + std::to_string(report_fd));
    std::fflush(stdout);
    std::freopen("/dev/null", "w", stdout);
    benchmark::ConsoleReporter console;
    console.SetOutputStream(&report);
    console.SetErrorStream(&report);
    benchmark::RunSpecifiedBenchmarks(&console);
    benchmark::Shutdown();
    return 0;
}
