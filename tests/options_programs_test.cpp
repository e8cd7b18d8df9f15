// The options through the real programs: prompt returns, the resend limit
// against a peer that is gone, the period on the wire, and a bad option list.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "support/peer.h"
#include "support/program_pair.h"

namespace {

using namespace zavik::test;
using namespace std::chrono_literals;

// Overwrites the value an earlier case left (the last argument, 1). A program takes its
// environment when it starts, so a case calls this first. A failed ASSERT leaves only this helper,
// not the case that called it.
void use_options(const char* options) { ASSERT_EQ(setenv("ZAVIK_OPTIONS", options, 1), 0); }

TEST(PromptOption, TwentyLinesTakeTheHandshakeAndMillisecondsNotTwentySeconds) {
    use_options("prompt=1");
    std::string input;
    for (int i = 0; i < 20; ++i) input += "line " + std::to_string(i) + "\n";
    program_pair pair({ZAVIK_SERVER}, server_ready_line);
    ASSERT_TRUE(pair.server_ready);
    // Without the option each send lasts a whole period: more than 20 s.
    const auto status = pair.run_client({ZAVIK_CLIENT}, input, 8s);
    ASSERT_EQ(status, 0) << "still sending after 8 s";
    ASSERT_TRUE(pair.server.wait_output("[HOVRA] Message Recu : line 19\n", 1, 10s));
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(pair.server.occurrences("[HOVRA] Message Recu : line " + std::to_string(i) + "\n"), 1) << i;
    }
    // Each message still travels twice at once: the copy is acknowledged again.
    EXPECT_EQ(pair.server.occurrences("copie deja recue, acquittee a nouveau sans livraison\n"), 20);
    EXPECT_EQ(pair.client->occurrences("[HOVRA] Appel de zavik_send valeur de retour : "), 20);
}

// With retries=3 the SYN goes out once, then again after the first, second and third looks; the
// fourth look gives up. That makes 1 + 3 = 4 SYNs and 4 timeout lines, in about 400 ms at this
// period.
TEST(RetriesOption, AClientWithNoServerEndsWithItsConnectionErrorAfterItsResends) {
    use_options("retries=3,period_ms=100");
    udp_peer silent_server(server_port);  // takes the SYNs, answers none
    ASSERT_TRUE(silent_server.bound());
    program client(ZAVIK_CLIENT, "never sent\n");
    EXPECT_EQ(client.wait_exit(30s), 1);
    EXPECT_EQ(client.occurrences("[HOVRA] Erreur a la connexion du socket ZAVIK!\n"), 1) << client.output();
    EXPECT_EQ(client.occurrences("timeout\n"), 4) << "three resends, then one more look";
    // The client has ended by now, so its SYNs already wait in the peer's socket, and the first
    // 200 ms of silence ends the count.
    int syns = 0;
    while (auto pdu = silent_server.receive(200ms)) syns += pdu->syn == 1 ? 1 : 0;
    EXPECT_EQ(syns, 4) << "the period and the limit, counted on the wire";
}

TEST(RetriesOption, ASendToAPeerThatWentAwayReturnsMinusOne) {
    use_options("retries=2,period_ms=100");
    udp_peer server(server_port);  // a server that takes the handshake, then dies
    ASSERT_TRUE(server.bound());
    program client(ZAVIK_CLIENT, "first\nsecond\n", {}, true);
    const auto syn = server.receive(10s);
    ASSERT_TRUE(syn.has_value());
    // The answer goes to the port the SYN named as its source and completes the handshake. The
    // peer then stays silent, so the send of "first" runs out of resends.
    ASSERT_TRUE(server.send(client_port, test_pdu{1234, syn->source_port, 0xFFFFFFFFu, 0, 1, 1, 0, ""}));
    EXPECT_EQ(client.wait_exit(30s), 1) << "the client stops at the send that failed";
    const std::string out = client.output();
    EXPECT_EQ(client.occurrences("abandon : pas de PDU ACK recu apres 2 renvois\n"), 1) << out;
    EXPECT_EQ(client.occurrences("[HOVRA] Appel de zavik_send valeur de retour : -1\n"), 1) << out;
    EXPECT_EQ(client.occurrences("non non non"), 0) << out;
    EXPECT_NE(client.error_output().find("client: line 1 was not acknowledged (zavik_send returned -1"),
              std::string::npos)
        << client.error_output();
}

TEST(BadOptions, EndTheProgramsWithTheirCreationErrorAndNameTheKey) {
    for (const char* program_path : {ZAVIK_CLIENT, ZAVIK_SERVER}) {
        use_options("period_ms=0");
        // The shell gives the word after its command string to $0, here the program's path. exec
        // puts the program in the shell's place, so the exit status is its own, and 2>&1 lets the
        // checks on output see what it writes to standard error.
        program run("/bin/sh", "", {"-c", "exec \"$0\" 2>&1", program_path});
        EXPECT_EQ(run.wait_exit(10s), 1) << program_path;
        EXPECT_EQ(run.occurrences("[HOVRA] Erreur a la creation du socket ZAVIK!\n"), 1) << run.output();
        EXPECT_EQ(run.occurrences("ZAVIK_OPTIONS: bad value '0' for option 'period_ms'\n"), 1) << run.output();
    }
}

}  // namespace
