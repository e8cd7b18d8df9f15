// Session mode through the real programs: the server serves one client
// after another, a restarted client, and a client whose server restarted.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "support/engine_peer.h"
#include "support/program_pair.h"
#include "zavik.h"

namespace {

using namespace zavik::test;
using namespace std::chrono_literals;

std::string lines(const std::string& tag, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += tag + " " + std::to_string(i) + "\n";
    return text;
}

// Each line of text shown once by the server, in order, after position from.
void expect_each_once_in_order(const program& server, const std::string& text) {
    const std::string out = server.output();
    std::size_t last = 0;
    std::size_t begin = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos; begin = end + 1, end = text.find('\n', begin)) {
        const std::string shown = "[HOVRA] Message Recu : " + text.substr(begin, end - begin + 1);
        EXPECT_EQ(count_occurrences(out, shown), 1) << shown;
        const std::size_t at = out.find(shown);
        EXPECT_TRUE(at != std::string::npos && at >= last) << "out of order: " << shown;
        if (at != std::string::npos) last = at;
    }
}

class SessionPrograms : public ::testing::Test {
   protected:
    void SetUp() override { ASSERT_EQ(setenv("ZAVIK_OPTIONS", "session=1,prompt=1,period_ms=100", 1), 0); }
};

TEST_F(SessionPrograms, TheServerServesASecondClientAfterTheFirstClosed) {
    program_pair pair({ZAVIK_SERVER}, server_ready_line);
    ASSERT_TRUE(pair.server_ready);
    const std::string first = lines("first", 5);
    ASSERT_EQ(pair.run_client({ZAVIK_CLIENT}, first, 30s), 0);
    EXPECT_EQ(pair.client->occurrences("PDU FIN ACK recu, fermeture terminee\n"), 1) << "the close was answered";
    ASSERT_TRUE(pair.server.wait_output("PDU FIN recu, connexion fermee\n", 1, 10s));
    const std::string second = lines("second", 5);
    ASSERT_EQ(pair.run_client({ZAVIK_CLIENT}, second, 30s), 0) << "the second client was not served";
    ASSERT_TRUE(pair.server.wait_output("[HOVRA] Message Recu : second 4\n", 1, 10s));
    expect_each_once_in_order(pair.server, first + second);
}

// The server asks the old peer before it lets the connection go: the
// restarted client answers with a reset, and its next SYN is served.
TEST_F(SessionPrograms, AClientKilledMidTransferAndRestartedIsServedAfterTheChallenge) {
    program_pair pair({ZAVIK_SERVER}, server_ready_line);
    ASSERT_TRUE(pair.server_ready);
    {
        program crashing(ZAVIK_CLIENT, lines("lost", 100000));
        ASSERT_TRUE(pair.server.wait_output("[HOVRA] Message Recu : lost 10\n", 1, 30s));
        ASSERT_TRUE(crashing.running());
    }  // killed here, in the middle of its transfer (SIGKILL: no FIN)
    const std::string again = lines("again", 10);
    ASSERT_EQ(pair.run_client({ZAVIK_CLIENT}, again, 30s), 0) << "the restarted client was not served";
    ASSERT_TRUE(pair.server.wait_output("[HOVRA] Message Recu : again 9\n", 1, 10s));
    EXPECT_EQ(pair.server.occurrences("PDU SYN d'une autre connexion : question a l'ancien pair\n"), 1);
    EXPECT_EQ(pair.server.occurrences("PDU RESET recu, connexion reinitialisee par le pair\n"), 1);
    EXPECT_GE(pair.client->occurrences("PDU RESET envoyé : aucune connexion pour ce PDU\n"), 1);
    expect_each_once_in_order(pair.server, again);
}

TEST_F(SessionPrograms, AServerRestartedDuringATransferMakesTheClientsSendReturnMinusOne) {
    std::optional<program> server;
    server.emplace(ZAVIK_SERVER, "");
    ASSERT_TRUE(server->wait_output(server_ready_line, 1, 30s));
    program client(ZAVIK_CLIENT, lines("line", 100000), {}, true);
    ASSERT_TRUE(server->wait_output("[HOVRA] Message Recu : line 10\n", 1, 30s));
    server.reset();  // killed in the middle of the transfer
    program restarted(ZAVIK_SERVER, "");
    ASSERT_TRUE(restarted.wait_output(server_ready_line, 1, 30s));
    // The client's next copy finds no connection and is reset: its send
    // returns -1, and the client says so and stops with status 1.
    EXPECT_EQ(client.wait_exit(60s), 1);
    const std::string out = client.output();
    const std::size_t reset_at = out.find("PDU RESET recu, connexion reinitialisee par le pair\n");
    ASSERT_NE(reset_at, std::string::npos) << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
    EXPECT_EQ(client.occurrences("PDU RESET recu, connexion reinitialisee par le pair\n"), 1);
    const std::size_t failed_at = out.find("[HOVRA] Appel de zavik_send valeur de retour : -1\n");
    EXPECT_TRUE(failed_at != std::string::npos && failed_at > reset_at) << "the send that met the reset returned -1";
    const std::string after = out.substr(failed_at == std::string::npos ? out.size() : failed_at);
    EXPECT_EQ(count_occurrences(after, "[HOVRA] Appel de zavik_send valeur de retour : "),
              count_occurrences(after, "[HOVRA] Appel de zavik_send valeur de retour : -1\n"))
        << "every later send returns -1 too";
    EXPECT_NE(client.error_output().find("was not acknowledged (zavik_send returned -1"), std::string::npos)
        << client.error_output();
    EXPECT_EQ(client.occurrences("non non non"), 0) << "not the end of the program";
    EXPECT_EQ(restarted.occurrences("PDU RESET envoyé : aucune connexion pour ce PDU\n"), 1);
    EXPECT_EQ(restarted.occurrences("[HOVRA] Message Recu : "), 0) << "nothing of the old connection delivered";
}

// One process opens a connection on a new socket after closing the last:
// the answers of each connection reach its own socket, not the first one
// with the same port, which would reset them.
TEST_F(SessionPrograms, OneProcessConnectsSendsAndClosesOnThreeNewSocketsInTurn) {
    ASSERT_EQ(setenv("ZAVIK_OPTIONS", "session=1,prompt=1,period_ms=100,retries=30", 1), 0);
    program_pair pair({ZAVIK_SERVER}, server_ready_line);
    ASSERT_TRUE(pair.server_ready);
    const std::string texts[] = {"on socket one\n", "on socket two\n", "on socket three\n"};
    for (const std::string& text : texts) {
        const int sock = zavik_socket(CLIENT);
        ASSERT_GE(sock, 0);
        auto connected = run_detached([sock] { return zavik_connect(sock, zavik_sock_addr{loopback_text, 10, 1234}); });
        ASSERT_TRUE(finishes(connected, 30s));
        ASSERT_EQ(connected.get(), 0) << "connecting socket " << sock;
        std::string message = text;
        message.push_back('\0');
        const int size = static_cast<int>(message.size());
        EXPECT_EQ(zavik_send(sock, message.data(), size), size);
        EXPECT_EQ(zavik_close(sock), 0) << "the close of socket " << sock << " was answered";
    }
    ASSERT_TRUE(pair.server.wait_output("[HOVRA] Message Recu : on socket three\n", 1, 10s));
    expect_each_once_in_order(pair.server, texts[0] + texts[1] + texts[2]);
    EXPECT_EQ(pair.server.occurrences("PDU RESET recu"), 0) << "no connection was reset";
}

}  // namespace
