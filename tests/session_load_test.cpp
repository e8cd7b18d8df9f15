// A session server under many short connections: a fixed number of threads
// and flat memory however many clients come and go, and however many
// handshakes a local process opens and drops; the real client is served
// afterwards.  The clients are played by hand on the client's UDP port.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

#include "support/peer.h"
#include "support/program_pair.h"

namespace {

using namespace zavik::test;
using namespace std::chrono_literals;

constexpr std::uint16_t zavik_port = 1234;

// The application's thread, the reception thread and the timer service of
// the SYN-ACK cycles; and any thread of a sanitizer's runtime.
#ifndef ZAVIK_RUNTIME_THREADS
#define ZAVIK_RUNTIME_THREADS 0
#endif
constexpr int most_threads = 3 + ZAVIK_RUNTIME_THREADS;

struct process_figures {
    int threads = -1;
    long resident_kb = -1;
};

process_figures figures_of(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    process_figures figures;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) figures.threads = std::stoi(line.substr(8));
        if (line.rfind("VmRSS:", 0) == 0) figures.resident_kb = std::stol(line.substr(6));
    }
    return figures;
}

// A session client written by hand: its own initial numbers, the server's
// answers read back and checked.
class hand_client {
   public:
    bool bound() const { return peer_.bound(); }

    // One whole connection: handshake, one message, close.
    bool serve_one(std::uint32_t isn, const std::string& text) {
        send({.dest_port = zavik_port, .seq_num = isn, .ack_num = 0, .syn = 1});
        const auto syn_ack =
            answer([&](const test_pdu& p) { return p.syn == 1 && p.ack == 1 && p.ack_num == isn + 1; });
        if (!syn_ack) return false;
        const std::uint32_t server_next = syn_ack->seq_num + 1;
        send({.dest_port = zavik_port, .seq_num = isn + 1, .ack_num = server_next, .ack = 1});
        send({.dest_port = zavik_port, .seq_num = isn + 1, .ack_num = server_next, .payload = text});
        if (!answer([&](const test_pdu& p) { return p.syn == 0 && p.fin == 0 && p.ack == 1 && p.ack_num == isn + 2; }))
            return false;
        send({.dest_port = zavik_port, .seq_num = isn + 2, .ack_num = server_next, .fin = 1});
        return answer([&](const test_pdu& p) { return p.fin == 1 && p.ack == 1 && p.ack_num == isn + 3; }).has_value();
    }

    // A SYN and at once a FIN that ends the half-open connection: the server
    // answers each, SYN-ACK and FIN-ACK, and has started a SYN-ACK cycle.
    void open_and_drop(std::uint32_t isn) {
        send({.dest_port = zavik_port, .seq_num = isn, .ack_num = 0, .syn = 1});
        send({.dest_port = zavik_port, .seq_num = isn + 1, .ack_num = 0, .fin = 1});
    }
    // Whether the FIN-ACK of that pair came back: the server has kept up.
    bool dropped(std::uint32_t isn) {
        return answer([&](const test_pdu& p) { return p.fin == 1 && p.ack == 1 && p.ack_num == isn + 2; }).has_value();
    }

   private:
    void send(const test_pdu& pdu) { ASSERT_TRUE(peer_.send(server_port, pdu)); }
    template <class Wanted>
    std::optional<test_pdu> answer(Wanted wanted) {
        while (auto pdu = peer_.receive(10s))
            if (wanted(*pdu)) return pdu;
        return std::nullopt;
    }

    udp_peer peer_{client_port};
};

// A period of a minute and no prompt returns: each SYN-ACK cycle would sleep
// for a minute on a thread of its own.  Under AddressSanitizer, freed memory
// is reused at once, so that what is measured is the server's own.
const launch session_server{
    ZAVIK_SERVER,
    {},
    {"ZAVIK_OPTIONS=session=1,period_ms=60000", "ZAVIK_TRACE=off", "ASAN_OPTIONS=quarantine_size_mb=0:detect_leaks=0"}};

TEST(SessionLoad, ThreadsAndMemoryStayFlatUnderManyClientsAndAFloodOfHandshakes) {
    program_pair pair(session_server, server_ready_line);
    ASSERT_TRUE(pair.server_ready);
    const pid_t server = pair.server.pid();
    std::uint32_t isn = 0x10000000;
    {
        hand_client client;
        ASSERT_TRUE(client.bound());
        process_figures warm;
        for (int served = 0; served < 2000; ++served, isn += 0x100) {
            ASSERT_TRUE(client.serve_one(isn, "client " + std::to_string(served) + "\n")) << "client " << served;
            if (served == 199) warm = figures_of(server);
        }
        ASSERT_TRUE(pair.server.wait_output("[HOVRA] Message Recu : client 1999\n", 1, 30s));
        const process_figures after_clients = figures_of(server);
        EXPECT_LE(after_clients.threads, most_threads) << "after 2,000 clients";
        EXPECT_LT(after_clients.resident_kb - warm.resident_kb, 4096) << "from client 200 to client 2,000";

        for (int pair_number = 1; pair_number <= 100000; ++pair_number, isn += 0x100) {
            client.open_and_drop(isn);
            // Every so often, wait for the server to catch up, so that its
            // socket buffer never overflows and each SYN is taken.
            if (pair_number % 100 == 0) {
                ASSERT_TRUE(client.dropped(isn)) << "pair " << pair_number;
            }
        }
        const process_figures after_flood = figures_of(server);
        EXPECT_LE(after_flood.threads, most_threads) << "after 100,000 SYN / FIN pairs";
        EXPECT_LT(after_flood.resident_kb - after_clients.resident_kb, 4096) << "over the flood";
    }  // the client's port is free again
    const launch real_client{ZAVIK_CLIENT, {}, {"ZAVIK_OPTIONS=session=1,prompt=1,period_ms=60000"}};
    ASSERT_EQ(pair.run_client(real_client, "served afterwards\n", 60s), 0);
    EXPECT_TRUE(pair.server.wait_output("[HOVRA] Message Recu : served afterwards\n", 1, 10s));
    EXPECT_TRUE(pair.server.interrupt());
}

}  // namespace
