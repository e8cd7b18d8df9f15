// The real client and server programs, end to end over loopback, checked by
// what a user looks at: the two consoles, the exit statuses and the wire.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/loopback_capture.h"
#include "support/peer.h"
#include "support/program_pair.h"

namespace {

using namespace zavik::test;
using namespace std::chrono_literals;

// Both paths are namespace-scope strings but are read only while a test runs, so they are
// initialised by then.
const std::string server_path = ZAVIK_SERVER;
const std::string client_path = ZAVIK_CLIENT;

// Collects, in the order printed, the number that follows each occurrence of the label. A value
// counts only if a newline comes straight after it, so a half-written last line is left out. The
// optional minus sign keeps an error return such as -1 in the list, where it makes the comparison
// fail instead of vanishing.
std::vector<int> numbers_after(const std::string& text, const std::string& label) {
    std::vector<int> found;
    // The label is plain text with brackets in it: unescaped, "[HOVRA]" would be a character class
    // matching one letter. Only [ ] ( ) and . are escaped, so a label holding another special
    // character, such as * or +, would need it added here.
    const std::regex pattern(std::regex_replace(label, std::regex(R"([\[\]().])"), R"(\$&)") + R"((-?\d+)\n)");
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it)
        found.push_back(std::stoi((*it)[1]));
    return found;
}
// The sizes the server printed, one per message received. They include the NUL that ends each
// message, so "abcd\n" gives 6. Compared with the two client lists below, they show that what was
// sent, what was returned and what arrived agree message by message.
std::vector<int> server_sizes(const program& server) {
    return numbers_after(server.output(), "[HOVRA] Reception d'un message de taille : ");
}
std::vector<int> client_sizes(const program& client) {
    return numbers_after(client.output(), "[HOVRA] Appel de zavik_send avec un message de taille : ");
}
std::vector<int> client_returns(const program& client) {
    return numbers_after(client.output(), "[HOVRA] Appel de zavik_send valeur de retour : ");
}

// Runs one session: a server, then a client with the given input, to its end,
// then Ctrl+C to the server.
struct session : program_pair {
    // The whole session runs inside the constructor, so a test that holds a session looks at
    // finished output. The base starts the server first and the client follows, because both
    // consoles are compared as one complete exchange. The check is an EXPECT because GoogleTest's
    // ASSERT macros return from the function and cannot be used in a constructor.
    explicit session(const std::string& input) : program_pair({server_path}, server_ready_line) {
        EXPECT_TRUE(server_ready);
        client_status = run_client({client_path}, input, 120s);
        interrupted = server.interrupt();
    }
    // An empty optional is not equal to 0, so the tests' ASSERT_EQ(client_status, 0) also fails
    // when there is no exit status at all. They make that check before they dereference client.
    std::optional<int> client_status;
    bool interrupted = false;
};

TEST(Programs, EveryLineArrivesOnceInOrderAndTheClientEndsWithZero) {
    session s("abcd\nhello\nzavik\n");
    ASSERT_EQ(s.client_status, 0);
    EXPECT_TRUE(s.interrupted);
    EXPECT_EQ(server_sizes(s.server), (std::vector<int>{6, 7, 7}));
    EXPECT_EQ(client_sizes(*s.client), (std::vector<int>{6, 7, 7}));
    EXPECT_EQ(client_returns(*s.client), (std::vector<int>{6, 7, 7}));
    const std::string out = s.server.output();
    std::size_t last = 0;
    // Each line must be found further on than the one before. A missing line gives npos, which
    // compares greater than any position, so it is the occurrence count that reports it, not the
    // position check.
    for (const char* line : {"abcd\n", "hello\n", "zavik\n"}) {
        const std::string shown = std::string("[HOVRA] Message Recu : ") + line;
        EXPECT_EQ(s.server.occurrences(shown), 1) << line;
        const std::size_t at = out.find(shown);
        EXPECT_GT(at, last) << line;
        last = at;
    }
    const std::string client_out = s.client->output();
    EXPECT_NE(client_out.find("[HOVRA] Creation du socket ZAVIK: OK\n"), std::string::npos);
    EXPECT_NE(client_out.find("[HOVRA] Connexion du socket ZAVIK: OK\n"), std::string::npos);
    EXPECT_EQ(s.client->occurrences("[HOVRA] Entrez vos message a envoyer, CTRL+D pour quitter\n"), 1);
    EXPECT_NE(client_out.rfind("[ZAVIK] Appel de la fonction :  zavik_close\n"), std::string::npos);
}

// One input and what both programs must show for it. The input is a std::string so that it can
// hold a NUL byte. Each size is the text sent plus one for its terminating NUL.
struct edge_case {
    const char* name;
    std::string input;
    std::vector<int> sizes;              // what the client sends and the server receives, in order
    std::vector<std::string> shown;      // what follows "[HOVRA] Message Recu : ", in order
    std::vector<std::string> not_shown;  // text that must never be printed as a message
};
// GoogleTest finds this overload through the type's namespace and prints the case by name in its
// messages, not as a dump of the struct's bytes.
void PrintTo(const edge_case& c, std::ostream* os) { *os << c.name; }

class ProgramsEdgeCases : public ::testing::TestWithParam<edge_case> {};

TEST_P(ProgramsEdgeCases, ClientAndServerAgree) {
    const edge_case& c = GetParam();
    session s(c.input);
    ASSERT_EQ(s.client_status, 0);
    EXPECT_EQ(client_sizes(*s.client), c.sizes);
    EXPECT_EQ(client_returns(*s.client), c.sizes);
    EXPECT_EQ(server_sizes(s.server), c.sizes);
    const std::string out = s.server.output();
    std::size_t last = 0;
    for (const std::string& text : c.shown) {
        // The search starts just past the beginning of the previous match, so two equal texts need
        // two separate occurrences. When a text is missing, the position stays where it was and
        // the later texts are still checked.
        const std::size_t at = out.find("[HOVRA] Message Recu : " + text, last);
        EXPECT_NE(at, std::string::npos) << "not shown in order: " << text;
        if (at != std::string::npos) last = at + 1;
    }
    for (const std::string& text : c.not_shown) EXPECT_EQ(out.find(text), std::string::npos) << text;
}

// 999 a, 501 b and a newline make 1501 bytes, with the change of letter exactly where the client
// cuts. The first message is the 999 a and a NUL, 1000 bytes; the second is 501 b, the newline and
// a NUL, 503.
const std::string long_line = std::string(999, 'a') + std::string(501, 'b') + "\n";

// An empty line is still a message: its newline and the NUL make 2. In nul_inside_a_line the
// explicit length 9 keeps the bytes after the NUL, where a plain literal would stop at "ab"; the
// client sends "ab" and its NUL, 3 bytes, drops "cd" and goes on with "ef\n", 4 bytes. The case
// names become part of the test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Inputs, ProgramsEdgeCases,
    ::testing::Values(edge_case{"empty_line", "\n", {2}, {"\n"}, {}},
                      edge_case{"line_longer_than_999_bytes",
                                long_line,
                                {1000, 503},
                                {std::string(999, 'a'), std::string(501, 'b') + "\n"},
                                {}},
                      edge_case{"last_line_without_newline", "first\nlast", {7, 5}, {"first\n", "last"}, {}},
                      edge_case{"nul_inside_a_line", std::string("ab\0cd\nef\n", 9), {3, 4}, {"ab", "ef\n"}, {"cd"}},
                      edge_case{"empty_input", "", {}, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// What the client sends that is not the line as typed is said on standard
// error, line by line; a plain line says nothing.
TEST(Programs, ClientSaysOnStandardErrorWhatItSentThatIsNotTheLineAsTyped) {
    // The % stands for the line number, which numbered() fills in. That number counts input lines
    // and not messages, so a line sent as two messages moves it on by one only.
    const std::string joined =
        "client: the last line (line %) has no newline: sent without one, the server prints it joined to what it "
        "prints next\n";
    const auto numbered = [&](const char* line) { return std::regex_replace(joined, std::regex("%"), line); };
    const struct {
        std::string input;
        std::string said;
    } cases[] = {
        {std::string("ab\0cd\n", 6) + std::string(1500, 'x') + "\nplain\nlast",
         "client: line 1 holds a NUL byte: only the 2 bytes before it were sent\n"
         "client: line 2 (1501 bytes) was sent as 2 messages of at most 999 bytes\n" +
             numbered("4")},
        {std::string(999, 'y') + "\n" + std::string(999, 'z'),
         "client: line 1 (1000 bytes) was sent as 2 messages of at most 999 bytes\n" + numbered("2")},
        {"one\ntwo\n", ""},
    };
    for (const auto& c : cases) {
        // Every case gets a fresh pair, and its server is interrupted before the next one starts,
        // since the server's UDP port is fixed and a second server could not bind it.
        program_pair pair({server_path}, server_ready_line);
        ASSERT_TRUE(pair.server_ready);
        EXPECT_EQ(pair.run_client({client_path, {}, {}, true}, c.input, 120s), 0);
        // The whole of standard error is compared, so an extra line fails as surely as a missing
        // one; the last case expects it empty.
        EXPECT_EQ(pair.client->error_output(), c.said);
        EXPECT_TRUE(pair.server.interrupt());
    }
}

TEST(Programs, EmptyInputEndsTheClientAfterThePromptWithoutSending) {
    session s("");
    ASSERT_EQ(s.client_status, 0);
    const std::string out = s.client->output();
    const std::size_t prompt = out.find("[HOVRA] Entrez vos message a envoyer, CTRL+D pour quitter\n");
    ASSERT_NE(prompt, std::string::npos);
    // Searching from the prompt onwards checks the order too: the close must come after the
    // prompt, and no send may appear anywhere.
    EXPECT_NE(out.find("[ZAVIK] Appel de la fonction :  zavik_close\n", prompt), std::string::npos);
    EXPECT_EQ(out.find("Appel de zavik_send"), std::string::npos);
}

// Started with standard input closed, the client would get its UDP socket as
// descriptor 0 and read datagrams as its lines; it ends as at the end of its
// input instead, with both logs on too (each would take descriptor 0 first).
TEST(Programs, ClientWithStandardInputClosedEndsAsAtTheEndOfItsInput) {
    for (const std::vector<std::string>& env :
         {std::vector<std::string>{}, std::vector<std::string>{"ZAVIK_EVENTS=/dev/null", "ZAVIK_TRACE=/dev/null"}}) {
        program_pair pair({server_path}, server_ready_line);
        ASSERT_TRUE(pair.server_ready);
        // The shell takes client_path, the argument after the command string, as $0. The
        // redirection <&- closes descriptor 0, and exec puts the client in the shell's place, so
        // the status checked below is the client's own.
        const auto status = pair.run_client({"/bin/sh", {"-c", "exec \"$0\" <&-", client_path}, env}, "", 30s);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(pair.client->occurrences("[HOVRA] Entrez vos message a envoyer, CTRL+D pour quitter\n"), 1);
        EXPECT_EQ(pair.client->occurrences("Appel de zavik_send"), 0);
        EXPECT_EQ(pair.server.occurrences("[HOVRA] Message Recu"), 0);
        EXPECT_TRUE(pair.server.interrupt());
    }
}

// A start-up that fails keeps the program's creation error and has its
// reason on standard error before it: the UDP port and why, the host and
// the resolver's answer, an address that is not one host's.
struct creation_error_case {
    const char* name;
    bool server;
    std::uint16_t held_port;  // 0: none held
    std::vector<std::string> env;
    // Text that must appear somewhere in standard error. The unresolved host's entry stops after
    // the colon because the resolver's wording differs between systems.
    std::string reason;
};
void PrintTo(const creation_error_case& c, std::ostream* os) { *os << c.name; }

class ProgramsCreationError : public ::testing::TestWithParam<creation_error_case> {};

TEST_P(ProgramsCreationError, SaysWhyOnStandardErrorBeforeItsOwnLine) {
    const creation_error_case& c = GetParam();
    // Declared outside the if so that the port stays held until the test ends, while the program
    // tries to bind it.
    std::optional<udp_peer> holder;
    if (c.held_port != 0) {
        holder.emplace(c.held_port);
        ASSERT_TRUE(holder->bound());
    }
    program side(c.server ? server_path : client_path, "x\n", {}, true, c.env);
    EXPECT_EQ(side.wait_exit(30s), 1);
    EXPECT_NE(side.output().find("[HOVRA] Erreur a la creation du socket ZAVIK!\n"), std::string::npos)
        << side.output();
    EXPECT_NE(side.error_output().find(c.reason), std::string::npos) << side.error_output();
    EXPECT_EQ(side.output().find("Creation du socket ZAVIK: OK"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, ProgramsCreationError,
    ::testing::Values(
        creation_error_case{
            "server_port_held", true, 13563, {}, "zavik: cannot bind UDP port 13563: Address already in use\n"},
        creation_error_case{
            "client_port_held", false, 13564, {}, "zavik: cannot bind UDP port 13564: Address already in use\n"},
        creation_error_case{"peer_not_resolved",
                            false,
                            0,
                            {"ZAVIK_OPTIONS=peer=no.such.host.invalid"},
                            "zavik: cannot resolve the peer host no.such.host.invalid: "},
        creation_error_case{"peer_multicast_by_number",
                            false,
                            0,
                            {"ZAVIK_OPTIONS=peer=3758096385"},
                            "zavik: the peer host 3758096385 is 224.0.0.1, not one host's address"},
        creation_error_case{"peer_broadcast",
                            true,
                            0,
                            {"ZAVIK_OPTIONS=peer=255.255.255.255"},
                            "ZAVIK_OPTIONS: bad value '255.255.255.255' for option 'peer'\n"},
        creation_error_case{"peer_any",
                            false,
                            0,
                            {"ZAVIK_OPTIONS=peer=0.0.0.0"},
                            "ZAVIK_OPTIONS: bad value '0.0.0.0' for option 'peer'\n"},
        creation_error_case{"loss_not_whole", false, 0, {"ZAVIK_LOSS=12.5"}, "ZAVIK_LOSS: bad value '12.5'"},
        creation_error_case{"loss_above_100", true, 0, {"ZAVIK_LOSS=150"}, "ZAVIK_LOSS: bad value '150'"}),
    [](const auto& info) { return std::string(info.param.name); });

// A process at its limit of processes cannot start the reception thread: its
// first socket fails with the reason, instead of a server that answers
// nothing.  Root has no such limit, so the server runs as nobody.
TEST(Programs, AReceptionThreadThatCannotStartFailsTheSocketAndSaysWhy) {
    const std::string prlimit = "/usr/bin/prlimit", setpriv = "/usr/bin/setpriv";
    if (access(prlimit.c_str(), X_OK) != 0 || access(setpriv.c_str(), X_OK) != 0)
        GTEST_SKIP() << "needs prlimit and setpriv (util-linux)";
    // Soft and hard limits are both 1, so the server cannot raise its own. The limit counts the
    // threads of the user, and the server's main thread already uses it up, so creating another
    // fails with EAGAIN, the "Resource temporarily unavailable" expected below. prlimit, setpriv
    // and the server replace one another by exec, which makes the exit status the server's.
    std::vector<std::string> args{"--nproc=1:1", "--"};
    if (geteuid() == 0) args.insert(args.end(), {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"});
    args.push_back(server_path);
    // LeakSanitizer's check at exit needs a thread too, which the limit refuses.
    program server(prlimit, "", args, true, {"ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"});
    EXPECT_EQ(server.wait_exit(30s), 1);
    EXPECT_NE(server.output().find("[HOVRA] Erreur a la creation du socket ZAVIK!\n"), std::string::npos)
        << server.output();
    EXPECT_EQ(server.output().find("Creation du socket ZAVIK: OK"), std::string::npos);
    EXPECT_NE(
        server.error_output().find("zavik: cannot start the reception thread: Resource temporarily unavailable\n"),
        std::string::npos)
        << server.error_output();
}

TEST(Programs, SecondServerEndsWithItsCreationError) {
    program_pair first({server_path}, server_ready_line);
    // The first server must hold the port before the second starts, or either of them could be the
    // one that fails.
    ASSERT_TRUE(first.server_ready);
    program second(server_path, "");
    EXPECT_EQ(second.wait_exit(30s), 1);
    EXPECT_NE(second.output().find("[HOVRA] Erreur a la creation du socket ZAVIK!\n"), std::string::npos);
    EXPECT_TRUE(first.server.running());
    EXPECT_TRUE(first.server.interrupt());
}

TEST(Programs, SecondClientEndsWithItsCreationError) {
    program first(client_path, "x\n");  // no server: it stays connecting
    // The timeout line shows that the first client is already past its creation and waiting for an
    // answer, so it holds the client port when the second one starts.
    ASSERT_TRUE(first.wait_output("timeout\n"));
    program second(client_path, "y\n");
    EXPECT_EQ(second.wait_exit(30s), 1);
    EXPECT_NE(second.output().find("[HOVRA] Erreur a la creation du socket ZAVIK!\n"), std::string::npos);
    EXPECT_TRUE(first.running());
}

TEST(Programs, ClientStartedFirstKeepsSendingItsSynAndConnectsOnceTheServerIsUp) {
    // Opened before the client starts, so that its first SYN is captured as well.
    loopback_capture wire;
    program client(client_path, "late\n");
    ASSERT_TRUE(client.wait_output("timeout\n", 3));
    EXPECT_EQ(client.output().find("[HOVRA] Connexion du socket ZAVIK: OK"), std::string::npos);
    if (wire.open()) {
        int syns = 0;
        // A SYN is a bare 15-byte header whose byte 12, the SYN flag, is 1. The destination port
        // leaves out anything sent towards the client.
        for (const auto& d : wire.take(13563, 13564))
            if (d.dest_port == 13563 && d.payload.size() == 15 && d.payload[12] == 1) ++syns;
        EXPECT_GE(syns, 3);  // the first SYN and one a period since
    }
    program server(server_path, "");
    EXPECT_EQ(client.wait_exit(60s), 0);
    EXPECT_TRUE(server.wait_output("[HOVRA] Message Recu : late\n"));
    EXPECT_TRUE(server.interrupt());
}

TEST(ProgramsOnTheWire, EachMessageGoesTwiceThenItsAckWithTheExactHeader) {
    loopback_capture wire;
    if (!wire.open()) GTEST_SKIP() << "a packet socket needs root";
    session s("abcd\nxy\n");
    ASSERT_EQ(s.client_status, 0);
    const auto datagrams = wire.take(13563, 13564);

    // The 15-byte header, low byte first: source port (bytes 0-1), destination port (2-3),
    // sequence number (4-7), acknowledgement number (8-11), then one byte each for SYN, ACK and
    // FIN. D2 04 is thus 0x04D2, port 1234, and FF FF FF FF is -1.
    const std::vector<std::uint8_t> syn(
        {0x00, 0x00, 0xD2, 0x04, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00});
    const std::vector<std::uint8_t> syn_ack(
        {0xD2, 0x04, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00});
    const std::vector<std::uint8_t> connection_ack(
        {0x00, 0x00, 0xD2, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x01, 0x00});
    // Guards the three indexed reads below. The handshake has to be the first three datagrams, in
    // this order.
    ASSERT_GE(datagrams.size(), 3u);
    EXPECT_EQ(datagrams[0].payload, syn);
    EXPECT_EQ(datagrams[0].dest_port, 13563);
    EXPECT_EQ(datagrams[1].payload, syn_ack);
    EXPECT_EQ(datagrams[1].dest_port, 13564);
    EXPECT_EQ(datagrams[2].payload, connection_ack);

    struct message {
        std::vector<std::uint8_t> data_header;
        std::string text;
        std::vector<std::uint8_t> ack;
    };
    // The sequence number alternates between 0 and 1: the first message carries 0 and is
    // acknowledged with 1, the second carries 1 and is acknowledged with 0. That second ACK
    // differs from the SYN-ACK in byte 12 alone. The explicit lengths 6 and 4 keep the NUL that is
    // sent with the text.
    const message messages[] = {
        {{0x00, 0x00, 0xD2, 0x04, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00},
         std::string("abcd\n\0", 6),
         {0xD2, 0x04, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}},
        {{0x00, 0x00, 0xD2, 0x04, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00},
         std::string("xy\n\0", 4),
         {0xD2, 0x04, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}}};
    for (const message& m : messages) {
        std::vector<std::uint8_t> datagram = m.data_header;
        datagram.insert(datagram.end(), m.text.begin(), m.text.end());
        // Positions in the capture, in order of arrival, so that front() is the first copy or the
        // first ACK.
        std::vector<std::size_t> copies, acks;
        for (std::size_t i = 0; i < datagrams.size(); ++i) {
            if (datagrams[i].payload == datagram) copies.push_back(i);
            if (datagrams[i].payload == m.ack) acks.push_back(i);
        }
        // Exactly two copies are wanted, but one ACK or more, as a repeated copy may be
        // acknowledged too. Both checks are ASSERTs because front() must not be called on an empty
        // vector.
        ASSERT_EQ(copies.size(), 2u) << "copies of " << m.text;
        ASSERT_FALSE(acks.empty()) << "ACK of " << m.text;
        EXPECT_GT(acks.front(), copies.front());
        for (std::size_t i : copies) EXPECT_EQ(datagrams[i].dest_port, 13563);
        for (std::size_t i : acks) EXPECT_EQ(datagrams[i].dest_port, 13564);
    }
}

}  // namespace
