// A running server under a burst of malformed and foreign datagrams keeps
// running, delivers nothing from them, and still serves a real client.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "support/peer.h"
#include "support/program_pair.h"

namespace {

using namespace zavik::test;
using namespace std::chrono_literals;

std::vector<std::uint8_t> filled(std::size_t size, std::uint8_t byte) { return std::vector<std::uint8_t>(size, byte); }

// Datagrams that no correct peer sends, none of which may reach the
// application: cut headers, oversized data, flag bytes of 2, unknown ports.
std::vector<std::vector<std::uint8_t>> malformed_burst() {
    std::vector<std::vector<std::uint8_t>> burst;
    for (std::size_t size = 0; size < 15; ++size) burst.push_back(filled(size, 0x01));
    // Fields not given are 0: the unbound client's port, the first number.
    const test_pdu wrong_pdus[] = {
        {.dest_port = 1234, .ack_num = 0xFFFFFFFFu, .ack = 2, .payload = std::string(2000, 'o')},
        {.dest_port = 1234, .ack_num = 0xFFFFFFFFu, .syn = 2, .payload = "syn two"},
        {.dest_port = 1234, .seq_num = 1, .ack_num = 0xFFFFFFFFu, .ack = 2, .payload = "ack two"},
        {.dest_port = 1234, .syn = 2, .ack = 2, .fin = 2, .payload = ""},
        {.dest_port = 4321, .ack_num = 0xFFFFFFFFu, .payload = "unknown port"},
        {.dest_port = 1234, .ack_num = 0xFFFFFFFFu, .payload = std::string(65000, 'x')},
    };
    for (const test_pdu& pdu : wrong_pdus) burst.push_back(pdu.bytes());
    std::mt19937 random(42);
    for (int i = 0; i < 50; ++i) {
        std::vector<std::uint8_t> noise(15 + random() % 200);
        for (auto& byte : noise) byte = static_cast<std::uint8_t>(random());
        noise[2] = 0x11;  // never port 1234: noise must not be a PDU for the server's socket
        noise[12] = 2;
        burst.push_back(noise);
    }
    return burst;
}

TEST(HostileInput, MalformedAndForeignBurstDeliversNothingAndTheServerStillServes) {
    program_pair pair({ZAVIK_SERVER}, server_ready_line);
    ASSERT_TRUE(pair.server_ready);
    program& server = pair.server;
    const auto burst = malformed_burst();
    {
        udp_peer from_peer_port(client_port);  // the client's own UDP port
        udp_peer foreign(40002);
        ASSERT_TRUE(from_peer_port.bound());
        ASSERT_TRUE(foreign.bound());
        const test_pdu real_looking_syn{.dest_port = 1234, .ack_num = 0xFFFFFFFFu, .syn = 1, .payload = ""};
        const test_pdu real_looking_data{.dest_port = 1234, .ack_num = 0xFFFFFFFFu, .payload = "forged\n"};
        for (int round = 0; round < 40; ++round) {
            for (const auto& datagram : burst) from_peer_port.send_bytes(server_port, datagram);
            foreign.send(server_port, real_looking_syn);  // refused: not the peer's UDP port
            foreign.send(server_port, real_looking_data);
        }
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.occurrences("[HOVRA] Reception d'un message de taille"), 0);
    EXPECT_EQ(server.occurrences("PDU SYN recu"), 0);

    EXPECT_EQ(pair.run_client({ZAVIK_CLIENT}, "still here\n", 60s), 0);
    EXPECT_TRUE(server.wait_output("[HOVRA] Message Recu : still here\n"));
    EXPECT_EQ(server.occurrences("[HOVRA] Reception d'un message de taille"), 1);
    EXPECT_TRUE(server.interrupt());
}

}  // namespace
