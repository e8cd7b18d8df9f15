// The processing of one incoming data PDU: received from the peer, taken by
// the engine, acknowledged and delivered, with the trace written to
// /dev/null; against a bare recvfrom plus sendto on loopback as the floor;
// and the same with the event log on.
// Opens the server's UDP ports: run it in a network namespace of its own.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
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

void data_pdus_with_ack_and_delivery(benchmark::State& state) {
    if (zavik::core::open_endpoint(SERVER) != 1) {
        state.SkipWithError("cannot open the server endpoint");
        return;
    }
    // An established passive socket on port 1234, as after a handshake.
    static char host[] = "localhost";
    enhanced_socket& entry = zavik::engine::tab_sockets[0];
    entry.socket = {0, ESTABLISHED, {host, 10, 1234}};
    entry.dist_addr = {host, 10, 0};
    entry.NoSeqLoc = 1;
    entry.NoSeqDist = 0;
    zavik::engine::socket_desc.store(1);

    const int peer = udp_socket(client_udp);
    const sockaddr_in to_engine = loopback(server_udp);
    const std::vector<std::uint8_t> datagrams[2] = {data_datagram(0), data_datagram(1)};
    std::vector<char> payload(1485);
    char reply[1500], taken[1000];
    std::uint32_t seq = 0;
    for (auto _ : state) {
        const auto& datagram = datagrams[seq];
        sendto(peer, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to_engine),
               sizeof to_engine);
        zavik_pdu pdu{};
        pdu.payload = {payload.data(), 1485};
        zavik_sock_addr sender{};
        if (IP_recv(&pdu, &sender, 0) < 0) {
            state.SkipWithError("receive failed");
            break;
        }
        process_received_PDU(pdu, sender);
        benchmark::DoNotOptimize(app_buffer_get({taken, 1000}));
        recv(peer, reply, sizeof reply, 0);  // the data ACK
        seq ^= 1;
    }
    close(peer);
}

// With the event log off, and on into a file: its cost, side by side.  The
// two alternate at random, repetition by repetition, so that a change in the
// machine's load falls on both alike.
// A file of its own in /tmp (or ZAVIK_BENCH_LOG_DIR), made for the run and
// unlinked once open, so that the log goes to a real file system and leaves
// nothing behind.
bool event_log_ready() {
    static const bool opened = [] {
        const char* dir = std::getenv("ZAVIK_BENCH_LOG_DIR");
        std::string name = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/zavik-bench-events-XXXXXX";
        std::vector<char> path(name.begin(), name.end());
        path.push_back('\0');
        const int made = mkstemp(path.data());
        if (made < 0) return false;
        close(made);
        const bool ok = zavik::core::open_endpoint(SERVER) == 1 && zavik::event_log::open_anytime(path.data());
        unlink(path.data());
        return ok;
    }();
    return opened;
}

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

}  // namespace

BENCHMARK(Floor_RecvfromSendto);
BENCHMARK(Process_DataPduWithAckAndDelivery)->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK(Process_DataPduWithAckAndDelivery_EventLog)->Repetitions(10)->ReportAggregatesOnly(true);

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
