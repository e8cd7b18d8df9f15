// Session mode on the fake world: the handshake with initial numbers, data
// numbered from them, late and foreign datagrams, the close, resets and a
// restarted peer.  The fake world's random numbers are 0x1000, 0x1001, ...
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/zavik_core.h"
#include "core.h"
#include "engine.h"
#include "support/capture.h"
#include "support/fake_world.h"
#include "support/header.h"

namespace {

using namespace zavik::test;
using zavik::engine::load_state;
using zavik::engine::tab_sockets;

char host[] = "127.0.0.1";
constexpr std::uint16_t server_port = 1234;  // the client's socket is unbound: port 0
// Lies far from first_random, so a reply with its two numbers swapped cannot pass. The client's
// SYN takes 0x50000 and its first message 0x50001.
constexpr std::uint32_t client_isn = 0x50000;
constexpr std::uint32_t first_random = 0x1000;

// Holds the PDU builders and the helpers that bring a socket to a given state. On the server's
// side they stack: accepting_server, syn_received_server and established_server go one handshake
// step further each and check the state reached. A connection draws one random number, so
// first_random is right only for the first one made after SetUp; the second gets 0x1001 and the
// third 0x1002.
class Session : public ::testing::Test {
   public:  // the PDU builders serve the tables below too
    // Some tests call this again inside a loop, to start a row from an empty table and the first
    // random number. Messages left in the application buffer are taken out, or the next take()
    // would return them. The options go back to plain session=1, so a test that wants retries must
    // set them after this.
    void SetUp() override {
        world().reset();
        zavik::engine::default_engine().forget_everything();
        while (zavik::core::app_buffer_count() > 0) take();
        ASSERT_EQ(zavik_set_options("session=1"), 0);
    }
    // The options are set for the process and not for a socket, so they are cleared for whatever
    // test runs next.
    void TearDown() override { ASSERT_EQ(zavik_set_options(""), 0); }

    // ---- The server's side, against a scripted client ----
    // The server's initial number is first_random: own_next first_random + 1.
    int accepting_server() {
        // The accept returns 0 at once, before a client has come; the SYN is handled later, when
        // it arrives. No random number is drawn yet, so the SYN-ACK gets the first one.
        const int s = zavik_socket(SERVER);
        EXPECT_EQ(zavik_bind(s, zavik_sock_addr{host, 10, server_port}), 0);
        EXPECT_EQ(zavik_accept(s, nullptr), 0);
        return s;
    }
    static header to_server(header h) {
        h.dest_port = server_port;
        return h;
    }
    // An ack_num of 0 marks a session SYN. A default SYN has no_number there and 0 as its own
    // number.
    static header syn(std::uint32_t isn) { return to_server({.seq_num = isn, .ack_num = 0, .syn = 1}); }
    static header data(std::uint32_t seq, std::uint32_t ack = first_random + 1) {
        return to_server({.seq_num = seq, .ack_num = ack});
    }
    static header fin(std::uint32_t seq, std::uint32_t ack = first_random + 1) {
        return to_server({.seq_num = seq, .ack_num = ack, .fin = 1});
    }
    // A reset is SYN and FIN together without ACK. It has no number of its own; ack_num repeats
    // the number of the PDU it answers, which the receiver checks against its window before it
    // believes the reset.
    static header reset(std::uint32_t answered) {
        return to_server({.seq_num = no_number, .ack_num = answered, .syn = 1, .fin = 1});
    }
    static header connection_ack(std::uint32_t isn = client_isn) {
        return to_server({.seq_num = isn + 1, .ack_num = first_random + 1, .ack = 1});
    }
    // Clears the SYN-ACK from sent, so that a test counts only what it provokes itself. The
    // SYN-ACK cycle stays queued in world().beside and resends nothing until it is run.
    int syn_received_server(std::uint32_t isn = client_isn) {
        const int s = accepting_server();
        arrive(syn(isn));
        EXPECT_EQ(load_state(tab_sockets[s]), SYN_RECEIVED);
        world().sent.clear();
        return s;
    }
    // Leaves the server expecting isn + 1, with its own next number at 0x1001. The connection ACK
    // uses up no number, so the first data PDU carries isn + 1 as well.
    int established_server(std::uint32_t isn = client_isn) {
        const int s = syn_received_server(isn);
        arrive(connection_ack(isn));
        EXPECT_EQ(load_state(tab_sockets[s]), ESTABLISHED);
        world().sent.clear();
        return s;
    }

    // ---- The client's side, against a scripted server ----
    // The client's initial number is first_random: own_next first_random + 1.
    static header to_client(header h) {
        h.source_port = server_port;
        return h;
    }
    static header syn_ack(std::uint32_t server_isn, std::uint32_t ack = first_random + 1) {
        return to_client({.seq_num = server_isn, .ack_num = ack, .syn = 1, .ack = 1});
    }
    // The answer is arranged before the connect, which returns only once its SYN-ACK has come or
    // the retries are spent. Afterwards the callback is removed: periods go back to 0, so it would
    // otherwise play the same SYN-ACK again in period 1 of the next waiting call.
    int connected_client(std::uint32_t server_isn = 0x70000) {
        const int s = zavik_socket(CLIENT);
        world().on_period = [server_isn](int period) {
            if (period == 1) arrive(syn_ack(server_isn));
        };
        EXPECT_EQ(zavik_connect(s, zavik_sock_addr{host, 10, server_port}), 0);
        world().on_period = nullptr;
        world().sent.clear();
        world().periods = 0;  // the test's periods count from the connection
        return s;
    }

    // Runs the engine on the calling thread, so the replies are in world().sent when it returns.
    // The payload is taken by value because the engine is given a writable pointer into it. The
    // sender's port comes from the header: 0 for the scripted client, 1234 for the scripted
    // server.
    static void arrive(const header& h, std::string payload = "") {
        process_received_PDU(zavik_pdu{h.record(), {payload.data(), static_cast<std::int32_t>(payload.size())}},
                             zavik_sock_addr{host, 10, h.source_port});
    }
    // Hands the engine, in order, every PDU it sent from index next on,
    // those it sends meanwhile too: two sockets of the test talk.
    static void relay(std::size_t& next) {
        // The size is read afresh on each turn and the PDU is copied first, because arrive may
        // append to sent and move its storage; an iterator or reference would then dangle. The
        // index belongs to the caller, so a later call goes on where this one stopped.
        for (; next < world().sent.size(); ++next) {
            const sent_pdu pdu = world().sent[next];
            arrive(header::of(pdu.header), pdu.payload);
        }
    }
    static std::string take() {
        char buffer[2000];
        // Zero or a negative result gives an empty string. A negative count must not reach the
        // length argument, where it would turn into a huge size.
        const int n = app_buffer_get({buffer, sizeof buffer});
        return std::string(buffer, n > 0 ? n : 0);
    }
    // Needs at least one entry in sent, as back() on an empty vector is undefined.
    static header last_sent() { return header::of(world().sent.back().header); }
};

// A reply as the tables expect it: its flags and numbers.
struct reply {
    // Rows fill this by position: {0, 1, 0, 0x1001, 0x50002} is an ACK sent with number 0x1001
    // that acknowledges 0x50001.
    std::uint8_t syn, ack, fin;
    std::uint32_t seq_num, ack_num;
};
// The size is asserted first, so that the loop cannot index past what was sent and an extra reply
// fails too. ASSERT leaves only this function; the calling test goes on. Ports and payloads are
// not compared.
void expect_replies(const std::vector<reply>& expected, const char* name) {
    ASSERT_EQ(world().sent.size(), expected.size()) << name;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const header got = header::of(world().sent[i].header);
        const reply& want = expected[i];
        EXPECT_EQ(got.syn, want.syn) << name;
        EXPECT_EQ(got.ack, want.ack) << name;
        EXPECT_EQ(got.fin, want.fin) << name;
        EXPECT_EQ(got.seq_num, want.seq_num) << name;
        EXPECT_EQ(got.ack_num, want.ack_num) << name;
    }
}
// Neither a reset nor a FIN-ACK takes a sequence number, hence no_number. The FIN-ACK is worked
// out from the FIN alone: one numbered 0x50002 is answered with 0x50003, with no need of a
// connection.
constexpr reply reset_of(std::uint32_t answered) { return {1, 0, 1, no_number, answered}; }
constexpr reply fin_ack_of(std::uint32_t fin_seq) { return {0, 1, 1, no_number, fin_seq + 1}; }

TEST_F(Session, HandshakeCarriesEachSidesInitialNumber) {
    const int s = accepting_server();
    arrive(syn(client_isn));
    ASSERT_EQ(world().sent.size(), 1u);
    const header syn_ack = last_sent();
    EXPECT_EQ(syn_ack.seq_num, first_random) << "the server's own initial number";
    EXPECT_EQ(syn_ack.ack_num, client_isn + 1) << "the SYN acknowledged";
    EXPECT_EQ(syn_ack.syn, 1);
    EXPECT_EQ(syn_ack.ack, 1);
    EXPECT_EQ(load_state(tab_sockets[s]), SYN_RECEIVED);
    // The SYN-ACK went out as 0x1000, so it takes 0x1001 to complete the handshake; 0x999 leaves
    // the state as it was.
    arrive(to_server({.seq_num = client_isn + 1, .ack_num = 0x999, .ack = 1}));  // a connection ACK of another SYN-ACK
    EXPECT_EQ(load_state(tab_sockets[s]), SYN_RECEIVED);
    arrive(connection_ack());
    EXPECT_EQ(load_state(tab_sockets[s]), ESTABLISHED);
}

TEST_F(Session, ConnectSendsANonZeroInitialNumberAndAcknowledgesTheSynAck) {
    const int s = zavik_socket(CLIENT);
    // Four PDUs are sent by the end: the SYN, the reset of the foreign SYN-ACK, the SYN resent at
    // the first look, and the ACK. The foreign SYN-ACK acknowledges 0x2222 where 0x1001 is due.
    world().on_period = [](int period) {
        if (period == 1) arrive(syn_ack(0x70000, 0x2222));  // not ours
        if (period == 2) arrive(syn_ack(0x70000));
    };
    EXPECT_EQ(zavik_connect(s, zavik_sock_addr{host, 10, server_port}), 0);
    ASSERT_GE(world().sent.size(), 4u);
    const header first = header::of(world().sent[0].header);
    EXPECT_EQ(first.seq_num, first_random);
    EXPECT_EQ(first.ack_num, 0u) << "the session marker";
    EXPECT_EQ(first.syn, 1);
    EXPECT_EQ(world().periods, 2) << "the foreign SYN-ACK did not end the wait";
    EXPECT_EQ(header::of(world().sent[1].header).syn, 1) << "the foreign SYN-ACK is reset";
    EXPECT_EQ(header::of(world().sent[1].header).fin, 1);
    EXPECT_EQ(last_sent().seq_num, first_random + 1) << "own_next";
    EXPECT_EQ(last_sent().ack_num, 0x70001u) << "expected";
    EXPECT_EQ(last_sent().ack, 1);
    EXPECT_EQ(last_sent().syn, 0);
}

TEST_F(Session, DataIsTakenInOrderOnceAndLateOrFutureNumbersAreDroppedSilently) {
    established_server();
    struct step {
        std::uint32_t seq;
        const char* text;
        bool answered;
        std::uint32_t ack;
    };
    // This is 0x50001, the first number expected, and the expected number moves on by one for each
    // message taken. A copy one below it is acknowledged again, since the first ACK may have been
    // lost, but its text is not delivered twice. The numbers further off get no reply, hence the
    // check that sent did not grow.
    const std::uint32_t n = client_isn + 1;
    const step steps[] = {{n, "A", true, n + 1},          {n, "A", true, n + 1},     // a copy: acknowledged again
                          {n + 1, "B", true, n + 2},      {n - 5, "old", false, 0},  // a late datagram
                          {n + 7, "future", false, 0},    {n + 2, "C", true, n + 3},
                          {0x12345678, "other", false, 0}};  // of another connection
    for (const step& st : steps) {
        const std::size_t before = world().sent.size();
        arrive(data(st.seq), st.text);
        ASSERT_EQ(world().sent.size(), before + (st.answered ? 1 : 0)) << st.text;
        if (st.answered) {
            EXPECT_EQ(last_sent().ack_num, st.ack) << st.text;
            EXPECT_EQ(last_sent().seq_num, first_random + 1) << "the server's own_next: " << st.text;
        }
    }
    for (const char* expected : {"A", "B", "C"}) EXPECT_EQ(take(), expected);
    EXPECT_EQ(zavik::core::app_buffer_count(), 0u);
}

TEST_F(Session, ASendEndsOnlyOnTheAckOfItsOwnNumber) {
    const int s = connected_client();
    // The data goes out as 0x1001, so its ACK is 0x1002. The ACK in period 1 carries 0x1001, which
    // covers only the SYN. Nothing comes in period 2, and the third period ends the send.
    world().on_period = [](int period) {
        if (period == 1) arrive(to_client({.seq_num = 0x70001, .ack_num = first_random + 1, .ack = 1}));  // late
        if (period == 3) arrive(to_client({.seq_num = 0x70001, .ack_num = first_random + 2, .ack = 1}));
    };
    char message[] = "one";
    EXPECT_EQ(zavik_send(s, message, 3), 3);
    EXPECT_EQ(world().periods, 3);
    EXPECT_EQ(header::of(world().sent[0].header).seq_num, first_random + 1);
    EXPECT_EQ(header::of(world().sent[0].header).ack_num, 0x70001u) << "the data carries expected";
    // Numbers count messages and not bytes: a message of three bytes moves next_to_send by one,
    // from 0x1001 to 0x1002.
    EXPECT_EQ(tab_sockets[s].next_to_send, first_random + 2);
}

TEST_F(Session, ASynBeforeAcceptIsNotTakenForARestartedPeer) {
    const int s = zavik_socket(SERVER);
    ASSERT_EQ(zavik_bind(s, zavik_sock_addr{host, 10, server_port}), 0);  // WAITING, as a sending socket is
    // The state alone cannot tell this socket from a connected one that waits for an ACK, which
    // answers a foreign SYN with a challenge. Here there is no old peer to ask, so the SYN is
    // dropped and the accept can still follow.
    arrive(syn(client_isn));
    EXPECT_TRUE(world().sent.empty());
    EXPECT_EQ(load_state(tab_sockets[s]), WAITING);
    EXPECT_EQ(zavik_accept(s, nullptr), 0);
}

TEST_F(Session, APeerWithoutTheModeIsNamedAndNotConnected) {
    const int s = accepting_server();
    stdout_capture output;
    arrive(to_server({.seq_num = 0, .ack_num = no_number, .syn = 1}));  // a default client's SYN
    EXPECT_TRUE(world().sent.empty());
    EXPECT_EQ(load_state(tab_sockets[s]), ACCEPTING);
    EXPECT_EQ(output.occurrences("PDU SYN d'un pair sans session=1 : ignore, les deux cotes doivent fixer session=1"),
              1)
        << output.text();
}

// A default server never answers a session SYN (it takes only a SYN
// numbered 0): the client resends until retries gives up.  A SYN-ACK that
// answers no SYN of this client is reset.
TEST_F(Session, AClientMeetingADefaultServerGetsNoConnectionAndGivesUp) {
    ASSERT_EQ(zavik_set_options("session=1,retries=2"), 0);
    const int s = zavik_socket(CLIENT);
    // Comes in each period. It acknowledges 0 and not 0x1001, so it is reset three times: once
    // after the SYN and once after each of the two resends. The third look finds the retries
    // spent, and the connect gives up.
    world().on_period = [](int) { arrive(to_client({.seq_num = no_number, .ack_num = 0, .syn = 1, .ack = 1})); };
    stdout_capture output;
    EXPECT_EQ(zavik_connect(s, zavik_sock_addr{host, 10, server_port}), -1);
    EXPECT_EQ(load_state(tab_sockets[s]), IDLE);
    EXPECT_EQ(world().periods, 3);
    EXPECT_EQ(output.occurrences("PDU RESET envoyé : aucune connexion pour ce PDU"), 3) << output.text();
    EXPECT_EQ(output.occurrences("abandon : pas de PDU SYN ACK recu apres 2 renvois"), 1);
}

TEST_F(Session, AFinClosesTheConnectionAndTheServerAcceptsTheNextClient) {
    const int s = established_server();
    arrive(data(client_isn + 1), "last");
    stdout_capture output;
    arrive(fin(client_isn + 2));
    const header fin_ack = last_sent();
    EXPECT_EQ(fin_ack.fin, 1);
    EXPECT_EQ(fin_ack.ack, 1);
    EXPECT_EQ(fin_ack.ack_num, client_isn + 3);
    EXPECT_EQ(load_state(tab_sockets[s]), ACCEPTING);
    EXPECT_EQ(output.occurrences("PDU FIN recu, connexion fermee\nPDU FIN ACK envoyé\n"), 1) << output.text();
    // The server has let the connection go by now. Its answer is still right because it is the
    // FIN's own number plus one, 0x50003, and nothing remembered is needed for it.
    arrive(fin(client_isn + 2));  // resent: its FIN-ACK was lost; no connection now
    EXPECT_EQ(last_sent().syn, 0) << "answered by a FIN-ACK, not a reset";
    EXPECT_EQ(last_sent().ack, 1);
    EXPECT_EQ(last_sent().fin, 1);
    EXPECT_EQ(last_sent().ack_num, client_isn + 3);
    EXPECT_EQ(load_state(tab_sockets[s]), ACCEPTING);
    arrive(syn(0x90000));  // the next client
    EXPECT_EQ(load_state(tab_sockets[s]), SYN_RECEIVED);
    EXPECT_EQ(last_sent().ack_num, 0x90001u);
    // The message outlives its connection: it went into the application buffer before the FIN and
    // is still there after the next client's SYN.
    EXPECT_EQ(take(), "last");
}

TEST_F(Session, CloseSendsAFinUntilItIsAnsweredByAFinAckOrAResetInWindow) {
    struct answer {
        const char* name;
        header pdu;
    };
    // The FIN carries own_next (first_random + 1); its FIN-ACK acknowledges
    // one more, a reset names it.
    const answer answers[] = {
        {"fin_ack", to_client({.seq_num = no_number, .ack_num = first_random + 2, .ack = 1, .fin = 1})},
        {"reset", to_client({.seq_num = no_number, .ack_num = first_random + 1, .syn = 1, .fin = 1})},
    };
    for (const answer& a : answers) {
        // Gives this row an empty table and the first random number again, so that its FIN is
        // numbered 0x1001 like the one before.
        SetUp();
        const int s = connected_client();
        world().on_period = [&a](int period) {
            // Acknowledges 0x1001, the number of the FIN itself, so the FIN is not covered; that
            // takes 0x1002. The close looks, finds no answer and resends, which makes the two PDUs
            // and the two periods expected below.
            if (period == 1) arrive(to_client({.seq_num = no_number, .ack_num = first_random + 1, .ack = 1, .fin = 1}));
            if (period == 2) arrive(a.pdu);
        };
        EXPECT_EQ(zavik_close(s), 0) << a.name;
        EXPECT_EQ(load_state(tab_sockets[s]), CLOSED);
        ASSERT_EQ(world().sent.size(), 2u) << "the FIN, and its resend at the first look: " << a.name;
        const header fin_sent = header::of(world().sent[0].header);
        EXPECT_EQ(fin_sent.fin, 1);
        EXPECT_EQ(fin_sent.seq_num, first_random + 1) << "own_next";
        EXPECT_EQ(fin_sent.ack_num, 0x70001u) << "expected";
        EXPECT_EQ(world().periods, 2) << "a FIN-ACK of another number did not end the close: " << a.name;
    }
}

// Crossing FINs: the server closes as its client does.  The client in
// CLOSING answers the server's FIN with a FIN-ACK, so that the server's
// close ends too, and its own close ends on the server's FIN-ACK.
TEST_F(Session, ACloseThatMeetsThePeersFinAnswersItAndStillEndsOnItsOwnFinAck) {
    const int s = connected_client(0x70000);
    world().on_period = [](int period) {
        if (period == 1) {
            // The server's FIN: its own number, 0x70001, and the client's next.
            arrive(to_client({.seq_num = 0x70001, .ack_num = first_random + 1, .fin = 1}));
            // Comes in the same period as the server's FIN, before the close has looked. The FIN
            // must therefore be answered while the socket still waits for this FIN-ACK of its own.
            arrive(to_client({.seq_num = no_number, .ack_num = first_random + 2, .ack = 1, .fin = 1}));
        }
    };
    EXPECT_EQ(zavik_close(s), 0);
    EXPECT_EQ(load_state(tab_sockets[s]), CLOSED);
    bool answered = false;
    // Searched and not indexed, so the test does not depend on where the FIN-ACK falls among the
    // other PDUs sent. The server's FIN is 0x70001, its acknowledgment 0x70002.
    for (const sent_pdu& pdu : world().sent) {
        const header h = header::of(pdu.header);
        if (h.ack == 1 && h.fin == 1 && h.syn == 0 && h.ack_num == 0x70002u) answered = true;
    }
    EXPECT_TRUE(answered) << "the server's FIN is answered with its FIN-ACK";
}

// A server's close that the client answers with a reset (it holds no
// connection any more): the close ends at its next look as answered, with 0,
// and the socket is closed for good, taking no new client before the close
// returns nor after.
TEST_F(Session, AServersCloseEndedByAResetLeavesItClosedToEveryNewClient) {
    struct reset_case {
        const char* name;
        std::vector<header> before_the_look;
    };
    // The FIN carries own_next, first_random + 1; the reset names it.
    const reset_case cases[] = {
        {"reset", {reset(first_random + 1)}},
        {"reset_then_a_new_syn", {reset(first_random + 1), syn(0x60000)}},
    };
    for (const reset_case& c : cases) {
        SetUp();
        const int s = established_server();
        // The handshake's cycle is never run here and stays queued, so it is growth of the queue
        // that would show a newly accepted SYN.
        const std::size_t cycles_before = world().beside.size();  // the handshake's own
        world().on_period = [&c](int period) {
            if (period != 1) return;
            // In the second row the SYN lands after the reset but before the close has looked. A
            // reset otherwise takes a passive socket back to ACCEPTING; if it did so here, this
            // SYN would open a connection on a socket that is being closed.
            for (const header& h : c.before_the_look) arrive(h);
        };
        EXPECT_EQ(zavik_close(s), 0) << c.name;
        world().on_period = nullptr;
        EXPECT_EQ(world().periods, 1) << c.name;
        EXPECT_EQ(load_state(tab_sockets[s]), CLOSED) << c.name;
        ASSERT_EQ(world().sent.size(), 1u) << "the FIN alone, no SYN-ACK: " << c.name;
        EXPECT_EQ(last_sent().fin, 1) << c.name;
        EXPECT_EQ(world().beside.size(), cycles_before) << "no new SYN-ACK cycle: " << c.name;
        arrive(syn(0x61000));
        EXPECT_EQ(world().sent.size(), 1u) << "a SYN after the close is not answered: " << c.name;
        EXPECT_EQ(load_state(tab_sockets[s]), CLOSED) << c.name;
        EXPECT_EQ(zavik_close(s), -1) << "closed already: " << c.name;
    }
}

TEST_F(Session, CloseReturnsMinusOneWhenRetriesRunOut) {
    ASSERT_EQ(zavik_set_options("session=1,retries=2"), 0);
    const int s = connected_client();
    stdout_capture output;
    // Nobody answers the FIN or its two resends. The socket ends in CLOSED although the call
    // fails, so a program cannot try the close again: the second call returns -1 and has nothing
    // left to end.
    EXPECT_EQ(zavik_close(s), -1);
    EXPECT_EQ(world().sent.size(), 3u) << "the FIN and two resends";
    EXPECT_EQ(load_state(tab_sockets[s]), CLOSED);
    EXPECT_EQ(output.occurrences("abandon : pas de PDU FIN ACK recu apres 2 renvois"), 1) << output.text();
    EXPECT_EQ(zavik_close(s), -1) << "closed already";
}

TEST_F(Session, DataForNoConnectionIsReset) {
    // The server restarted: its new socket accepts and knows no connection.
    accepting_server();
    // The reset names 0x50004, the number of the data itself and not one past it, which lets the
    // sender compare it with the numbers it has used.
    arrive(data(client_isn + 4), "x");
    EXPECT_EQ(last_sent().syn, 1);
    EXPECT_EQ(last_sent().fin, 1);
    EXPECT_EQ(last_sent().ack, 0);
    EXPECT_EQ(last_sent().ack_num, client_isn + 4) << "the number of the PDU it answers";
    EXPECT_EQ(zavik::core::app_buffer_count(), 0u);
}

TEST_F(Session, ASenderThatIsResetReturnsMinusOneAtTheNextLookAndOnEveryLaterSend) {
    const int s = connected_client();
    world().on_period = [](int period) {
        // Names 0x1001, the number of the data being sent, so it is believed. It closes the socket
        // from outside the send, which finds this out at its look and then returns -1.
        if (period == 1) arrive(to_client({.seq_num = no_number, .ack_num = first_random + 1, .syn = 1, .fin = 1}));
    };
    char message[] = "gone";
    stdout_capture output;
    EXPECT_EQ(zavik_send(s, message, 4), -1);
    EXPECT_EQ(world().periods, 1);
    EXPECT_EQ(load_state(tab_sockets[s]), CLOSED);
    EXPECT_EQ(output.occurrences("PDU RESET recu, connexion reinitialisee par le pair"), 1);
    EXPECT_EQ(output.occurrences("abandon : connexion perdue"), 1);
    const std::size_t sent = world().sent.size();
    EXPECT_EQ(zavik_send(s, message, 4), -1) << "not the end of the process";
    EXPECT_EQ(output.occurrences("zavik_send : plus de connexion"), 1) << output.text();
    // A socket closed by a reset differs from one closed by zavik_close, though both are CLOSED:
    // its first close still returns 0, without a FIN, while closing twice returns -1.
    EXPECT_EQ(zavik_close(s), 0) << "closed without a word to a peer that holds no connection";
    EXPECT_EQ(world().sent.size(), sent);
}

TEST_F(Session, AResetForAnotherNumberIsIgnored) {
    const int s = connected_client();
    world().on_period = [](int period) {
        // This client never sent 0x3333. With the reset ignored, the send goes into a second
        // period and ends there on the ACK of its own number, 0x1002.
        if (period == 1) arrive(to_client({.seq_num = no_number, .ack_num = 0x3333, .syn = 1, .fin = 1}));
        if (period == 2) arrive(to_client({.seq_num = 0x70001, .ack_num = first_random + 2, .ack = 1}));
    };
    char message[] = "kept";
    EXPECT_EQ(zavik_send(s, message, 4), 4);
    EXPECT_EQ(world().periods, 2);
}

// ---- The passive side's table: state and PDU -> reply and new state -------------

struct passive_row {
    // Becomes part of the test's name, so it must be unique in its table and use only letters,
    // digits and underscores. For the next field, the test starts whatever is neither ACCEPTING
    // nor SYN_RECEIVED from ESTABLISHED; a row for another state needs a branch there too.
    const char* name;
    protocol_state from;
    header pdu;
    std::vector<reply> replies;
    protocol_state to;
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of its raw
// bytes.
void PrintTo(const passive_row& c, std::ostream* os) { *os << c.name; }

// The rows call Session's builders outside any fixture object, so those builders must stay public,
// static and free of engine state.
class PassiveTable : public Session, public ::testing::WithParamInterface<passive_row> {};

TEST_P(PassiveTable, RepliesAndMoves) {
    const passive_row& row = GetParam();
    const int s = row.from == ACCEPTING      ? accepting_server()
                  : row.from == SYN_RECEIVED ? syn_received_server()
                                             : established_server();
    // The text goes along with control PDUs too and is not compared. The helpers have cleared
    // sent, or sent nothing in the case of ACCEPTING, so it now holds only the replies to this
    // PDU.
    arrive(row.pdu, "m");
    expect_replies(row.replies, row.name);
    EXPECT_EQ(load_state(tab_sockets[s]), row.to) << row.name;
}

// The rows count from here: c + 1 is the first data number the server expects. Some loops further
// down use the same name for their variable, which hides this constant inside them.
constexpr std::uint32_t c = client_isn;
constexpr std::uint32_t own = first_random;  // the server's initial number

// After the handshake the server sends with 0x1001 and answers data 0x50001 with 0x50002. In
// SYN_RECEIVED, data stands in for a lost connection ACK if it has the expected number and
// acknowledges own + 1; otherwise it is reset. A challenge carries the old connection's numbers,
// since it is a question to that peer. In ESTABLISHED a reset naming 0x1001 closes, while 0xFFF
// and 0x1002 lie just outside the window and are ignored.
INSTANTIATE_TEST_SUITE_P(
    Rows, PassiveTable,
    ::testing::Values(
        passive_row{"accepting_data_is_reset", ACCEPTING, Session::data(c + 1), {reset_of(c + 1)}, ACCEPTING},
        passive_row{"accepting_fin_gets_a_fin_ack", ACCEPTING, Session::fin(c + 2), {fin_ack_of(c + 2)}, ACCEPTING},
        passive_row{"malformed_syn_dropped",
                    ACCEPTING,
                    Session::to_server({.seq_num = 5, .ack_num = 7, .syn = 1}),
                    {},
                    ACCEPTING},
        passive_row{"default_syn_on_a_connection_dropped",
                    ESTABLISHED,
                    Session::to_server({.seq_num = 0, .ack_num = no_number, .syn = 1}),
                    {},
                    ESTABLISHED},
        passive_row{"syn_copy_in_syn_received_ignored", SYN_RECEIVED, Session::syn(c), {}, SYN_RECEIVED},
        passive_row{"syn_copy_in_established_ignored", ESTABLISHED, Session::syn(c), {}, ESTABLISHED},
        passive_row{"other_syn_in_syn_received_challenged_by_the_syn_ack",
                    SYN_RECEIVED,
                    Session::syn(0xA0000),
                    {{1, 1, 0, own, c + 1}},
                    SYN_RECEIVED},
        passive_row{"other_syn_in_established_challenged_by_an_ack",
                    ESTABLISHED,
                    Session::syn(0xA0000),
                    {{0, 1, 0, own + 1, c + 1}},
                    ESTABLISHED},
        passive_row{"ack_of_another_syn_ack_ignored",
                    SYN_RECEIVED,
                    Session::to_server({.seq_num = c + 1, .ack_num = 0x999, .ack = 1}),
                    {},
                    SYN_RECEIVED},
        passive_row{"data_holding_the_syn_ack_completes",
                    SYN_RECEIVED,
                    Session::data(c + 1),
                    {{0, 1, 0, own + 1, c + 2}},
                    ESTABLISHED},
        passive_row{"data_without_the_syn_ack_is_reset",
                    SYN_RECEIVED,
                    Session::data(c + 1, 0x999),
                    {reset_of(c + 1)},
                    SYN_RECEIVED},
        passive_row{"data_of_another_number_in_syn_received_is_reset",
                    SYN_RECEIVED,
                    Session::data(c + 5),
                    {reset_of(c + 5)},
                    SYN_RECEIVED},
        passive_row{
            "fin_of_another_number_gets_a_fin_ack", ESTABLISHED, Session::fin(c + 7), {fin_ack_of(c + 7)}, ESTABLISHED},
        passive_row{"fin_closes", ESTABLISHED, Session::fin(c + 1), {fin_ack_of(c + 1)}, ACCEPTING},
        passive_row{
            "fin_closes_a_half_open_connection", SYN_RECEIVED, Session::fin(c + 1), {fin_ack_of(c + 1)}, ACCEPTING},
        passive_row{"reset_of_the_syn_ack_closes", SYN_RECEIVED, Session::reset(own), {}, ACCEPTING},
        passive_row{"reset_of_an_ack_closes", ESTABLISHED, Session::reset(own + 1), {}, ACCEPTING},
        passive_row{"late_reset_below_the_window_ignored", ESTABLISHED, Session::reset(own - 1), {}, ESTABLISHED},
        passive_row{"late_reset_above_the_window_ignored", ESTABLISHED, Session::reset(own + 2), {}, ESTABLISHED},
        passive_row{"syn_ack_dropped",
                    ESTABLISHED,
                    Session::to_server({.seq_num = 1, .ack_num = 1, .syn = 1, .ack = 1}),
                    {},
                    ESTABLISHED},
        passive_row{"fin_ack_dropped",
                    ESTABLISHED,
                    Session::to_server({.seq_num = no_number, .ack_num = own + 2, .ack = 1, .fin = 1}),
                    {},
                    ESTABLISHED},
        passive_row{"flag_byte_other_than_0_or_1_dropped",
                    ESTABLISHED,
                    Session::to_server({.seq_num = c + 1, .ack_num = own + 1, .fin = 2}),
                    {},
                    ESTABLISHED},
        passive_row{"all_three_flags_dropped",
                    ESTABLISHED,
                    Session::to_server({.seq_num = c + 1, .ack_num = own + 1, .syn = 1, .ack = 1, .fin = 1}),
                    {},
                    ESTABLISHED}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The active side's table ------------------------------------------------------

struct active_row {
    const char* name;
    protocol_state from;  // SYN_SENT, ESTABLISHED or CLOSED (reset by the peer)
    header pdu;
    std::vector<reply> replies;
    protocol_state to;
};
void PrintTo(const active_row& c, std::ostream* os) { *os << c.name; }

class ActiveTable : public Session, public ::testing::WithParamInterface<active_row> {};

constexpr std::uint32_t server_isn = 0x70000;

TEST_P(ActiveTable, RepliesAndMoves) {
    const active_row& row = GetParam();
    if (row.from == SYN_SENT) {
        // The PDU comes during the first period of the connect; the SYN-ACK in the second.
        const int s = zavik_socket(CLIENT);
        std::vector<sent_pdu> replies;
        // The connect does not return while it waits, so the row's PDU is played from inside it.
        // The replies are cut out of sent at once: the SYN lies before them, the resent SYN and
        // the final ACK come after, and none of these belong to the row.
        world().on_period = [&row, &replies](int period) {
            if (period == 1) {
                const std::size_t before = world().sent.size();
                arrive(row.pdu);
                replies.assign(world().sent.begin() + static_cast<std::ptrdiff_t>(before), world().sent.end());
            }
            if (period == 2) arrive(syn_ack(server_isn));
        };
        // The valid SYN-ACK of period 2 must still be taken, so a result of 0 after two periods
        // shows that the row's PDU neither ended nor spoiled the wait.
        EXPECT_EQ(zavik_connect(s, zavik_sock_addr{host, 10, server_port}), 0);
        EXPECT_EQ(world().periods, 2) << row.name;
        world().sent = replies;
        return expect_replies(row.replies, row.name);
    }
    const int s = connected_client(server_isn);
    if (row.from == CLOSED) {
        // Closes the client from the peer's side. The reset names 0x1000, the number of the SYN,
        // which is still in the window right after the connect.
        arrive(to_client({.seq_num = no_number, .ack_num = first_random, .syn = 1, .fin = 1}));
        world().sent.clear();
    }
    ASSERT_EQ(load_state(tab_sockets[s]), row.from);
    arrive(row.pdu, "m");
    expect_replies(row.replies, row.name);
    EXPECT_EQ(load_state(tab_sockets[s]), row.to) << row.name;
}

constexpr std::uint32_t mine = first_random;  // the client's initial number

// A FIN or a reset that closes leads to CLOSED here, where a server goes back to ACCEPTING. A
// SYN-ACK is judged by the state: a foreign one in SYN_SENT is reset, and so is one that meets a
// CLOSED socket. In ESTABLISHED a copy of the real one is acknowledged again with 0x1001 and
// 0x70001, as the first ACK may have been lost, while one numbered 0x80000 is ignored.
INSTANTIATE_TEST_SUITE_P(
    Rows, ActiveTable,
    ::testing::Values(
        active_row{"syn_sent_foreign_syn_ack_is_reset",
                   SYN_SENT,
                   Session::syn_ack(server_isn, 0x2222),
                   {reset_of(server_isn)},
                   ESTABLISHED},
        active_row{"syn_sent_ack_is_reset",
                   SYN_SENT,
                   Session::to_client({.seq_num = 0x5555, .ack_num = mine + 1, .ack = 1}),
                   {reset_of(0x5555)},
                   ESTABLISHED},
        active_row{"syn_sent_data_is_reset",
                   SYN_SENT,
                   Session::to_client({.seq_num = 0x6666, .ack_num = mine + 1}),
                   {reset_of(0x6666)},
                   ESTABLISHED},
        active_row{"syn_sent_fin_gets_a_fin_ack",
                   SYN_SENT,
                   Session::to_client({.seq_num = 0x6666, .fin = 1}),
                   {fin_ack_of(0x6666)},
                   ESTABLISHED},
        active_row{"closed_syn_ack_is_reset", CLOSED, Session::syn_ack(server_isn), {reset_of(server_isn)}, CLOSED},
        active_row{"closed_ack_is_reset",
                   CLOSED,
                   Session::to_client({.seq_num = 0x5555, .ack_num = 1, .ack = 1}),
                   {reset_of(0x5555)},
                   CLOSED},
        active_row{"closed_data_is_reset",
                   CLOSED,
                   Session::to_client({.seq_num = server_isn + 1, .ack_num = 1}),
                   {reset_of(server_isn + 1)},
                   CLOSED},
        active_row{"syn_ack_again_acknowledged_again",
                   ESTABLISHED,
                   Session::syn_ack(server_isn),
                   {{0, 1, 0, mine + 1, server_isn + 1}},
                   ESTABLISHED},
        active_row{"syn_ack_of_an_earlier_connection_ignored", ESTABLISHED, Session::syn_ack(0x80000), {}, ESTABLISHED},
        active_row{"challenge_ignored_by_a_live_client",
                   ESTABLISHED,
                   Session::to_client({.seq_num = server_isn + 1, .ack_num = mine + 1, .ack = 1}),
                   {},
                   ESTABLISHED},
        active_row{"data_next_taken",
                   ESTABLISHED,
                   Session::to_client({.seq_num = server_isn + 1, .ack_num = mine + 1}),
                   {{0, 1, 0, mine + 1, server_isn + 2}},
                   ESTABLISHED},
        active_row{"fin_closes",
                   ESTABLISHED,
                   Session::to_client({.seq_num = server_isn + 1, .ack_num = mine + 1, .fin = 1}),
                   {fin_ack_of(server_isn + 1)},
                   CLOSED},
        active_row{"fin_of_another_number_gets_a_fin_ack",
                   ESTABLISHED,
                   Session::to_client({.seq_num = server_isn + 5, .ack_num = mine + 1, .fin = 1}),
                   {fin_ack_of(server_isn + 5)},
                   ESTABLISHED},
        active_row{"reset_in_window_closes",
                   ESTABLISHED,
                   Session::to_client({.seq_num = no_number, .ack_num = mine, .syn = 1, .fin = 1}),
                   {},
                   CLOSED},
        active_row{"late_reset_out_of_window_ignored",
                   ESTABLISHED,
                   Session::to_client({.seq_num = no_number, .ack_num = mine + 2, .syn = 1, .fin = 1}),
                   {},
                   ESTABLISHED},
        active_row{"closed_fin_gets_a_fin_ack",
                   CLOSED,
                   Session::to_client({.seq_num = server_isn + 1, .ack_num = mine + 1, .fin = 1}),
                   {fin_ack_of(server_isn + 1)},
                   CLOSED}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Replacement: the challenge, and what stops with the old connection ---------------

// The server holds the connection of the client's earlier run; the client
// program restarted on the same port.  The two sockets of the test talk.
TEST_F(Session, ARestartedClientAnswersTheChallengeWithAResetAndIsThenServed) {
    const int server = established_server();
    // Moves the server's expected number on to 0x50002, which the challenge then carries as its
    // ack_num.
    arrive(data(client_isn + 1), "of the earlier run");
    world().sent.clear();
    const int client = zavik_socket(CLIENT);
    std::size_t next = 0;
    // Both ends live in one table and are told apart by port, 1234 for the server and 0 for the
    // unbound client. Period 1 carries the SYN, the challenge and the reset, which leaves the
    // server accepting. The SYN resent at the look opens the new connection in period 2.
    world().on_period = [&next](int) { relay(next); };
    stdout_capture output;
    ASSERT_EQ(zavik_connect(client, zavik_sock_addr{host, 10, server_port}), 0);
    EXPECT_EQ(world().periods, 2) << "one round trip more than a replacement at once";
    // Random numbers go out in order of use: 0x1000 to the server's old connection, 0x1001 to the
    // client's SYN and 0x1002 to the new SYN-ACK. The old connection's next number is 0x1001 too;
    // that comes from the fake sequence and has no bearing on the result.
    const std::uint32_t client_own = first_random + 1, server_new = first_random + 2;
    std::vector<reply> wire;
    for (const sent_pdu& p : world().sent) {
        const header h = header::of(p.header);
        wire.push_back({h.syn, h.ack, h.fin, h.seq_num, h.ack_num});
    }
    expect_replies({{1, 0, 0, client_own, 0},                     // the new run's SYN
                    {0, 1, 0, first_random + 1, client_isn + 2},  // the challenge: the old connection's ACK
                    reset_of(first_random + 1),                   // the restarted client has no connection
                    {1, 0, 0, client_own, 0},                     // its SYN again at the look
                    {1, 1, 0, server_new, client_own + 1},        // the new connection
                    {0, 1, 0, client_own + 1, server_new + 1}},
                   "the wire");
    EXPECT_EQ(output.occurrences("PDU SYN d'une autre connexion : question a l'ancien pair"), 1) << output.text();
    EXPECT_EQ(output.occurrences("PDU RESET recu, connexion reinitialisee par le pair"), 1);
    EXPECT_EQ(load_state(tab_sockets[server]), ESTABLISHED);
    EXPECT_EQ(load_state(tab_sockets[client]), ESTABLISHED);
    world().on_period = [&next](int) { relay(next); };
    char message[] = "of the new run";
    EXPECT_EQ(zavik_send(client, message, 14), 14);
    // 0x50002 is the right number for the old connection, but the new one counts from 0x1001, so
    // the text is dropped and two messages are left to take.
    arrive(data(client_isn + 2), "late, of the earlier run");
    EXPECT_EQ(take(), "of the earlier run");
    EXPECT_EQ(take(), "of the new run");
    EXPECT_EQ(zavik::core::app_buffer_count(), 0u);
}

TEST_F(Session, ALateSynOfAnEarlierRunLeavesALiveConnectionAlone) {
    const int s = established_server();
    arrive(syn(0x30000));  // held back by the network since the earlier run
    ASSERT_EQ(world().sent.size(), 1u);
    EXPECT_EQ(last_sent().ack, 1) << "the challenge, which the live client ignores";
    // The challenge has changed neither the state nor the numbers, so 0x50001 is still the next
    // one expected. Replacing the connection at the sight of a SYN would have cut off this client.
    arrive(data(client_isn + 1), "still served");
    EXPECT_EQ(load_state(tab_sockets[s]), ESTABLISHED);
    EXPECT_EQ(take(), "still served");
}

// The first connection's SYN-ACK cycle, still waiting when the connection
// was reset and another opened, must not resend the old SYN-ACK.
TEST_F(Session, TheSynAckCycleOfAReplacedConnectionStops) {
    const int s = syn_received_server();  // cycle 1, SYN-ACK first_random
    arrive(syn(0xA0000));                 // the restarted client's SYN: challenged
    arrive(reset(first_random));          // its reset of the challenge
    ASSERT_EQ(load_state(tab_sockets[s]), ACCEPTING);
    arrive(syn(0xA0000));  // cycle 2, SYN-ACK first_random + 1
    ASSERT_EQ(load_state(tab_sockets[s]), SYN_RECEIVED);
    world().sent.clear();
    // Cycle 1 waits through period 1 and stops without sending. Cycle 2 resends at the look of
    // period 2 and gets its ACK, 0x1002, in period 3. The socket is in SYN_RECEIVED when cycle 1
    // looks, because of the new handshake, so the state alone would not stop it; it has to see
    // that its connection is gone.
    world().on_period = [](int period) {
        if (period == 3) arrive(to_server({.seq_num = 0xA0001, .ack_num = first_random + 2, .ack = 1}));
    };
    EXPECT_EQ(world().run_tasks_beside(), 2);
    EXPECT_EQ(world().periods, 3) << "cycle 1 stopped at its first look, cycle 2 at its second";
    expect_replies({{1, 1, 0, first_random + 1, 0xA0001}}, "only the new connection's SYN-ACK resent");
    EXPECT_EQ(load_state(tab_sockets[s]), ESTABLISHED);
}

TEST_F(Session, ASynAckCycleOutOfRetriesAcceptsAgain) {
    ASSERT_EQ(zavik_set_options("session=1,retries=1"), 0);
    const int s = syn_received_server();
    stdout_capture output;
    // With one retry the cycle resends once and gives up at the look after that. The accept
    // returned long before, so no waiting call could report the failure; the cycle itself has to
    // put the socket back to listening.
    EXPECT_EQ(world().run_tasks_beside(), 1);
    EXPECT_EQ(world().sent.size(), 1u) << "one resend";
    EXPECT_EQ(load_state(tab_sockets[s]), ACCEPTING);
    EXPECT_EQ(output.occurrences("socket de nouveau en ecoute"), 1) << output.text();
    arrive(syn(0xB0000));
    EXPECT_EQ(load_state(tab_sockets[s]), SYN_RECEIVED);
}

// ---- A passive socket's own send (an echo) ------------------------------------------

TEST_F(Session, APassiveSendEndsOnAFinThatAcknowledgesItOrReturnsMinusOne) {
    struct fin_case {
        const char* name;
        // The echo is numbered 0x1001, so a FIN acknowledging 0x1002 covers it and the send
        // returns its 5 bytes. With 0x1001 the client closed without acknowledging the echo, and
        // the send returns -1.
        std::uint32_t ack_num;
        int result;
    };
    for (const fin_case& fc :
         {fin_case{"acknowledges", first_random + 2, 5}, fin_case{"does_not", first_random + 1, -1}}) {
        SetUp();
        const int s = established_server();
        arrive(data(client_isn + 1), "hello");
        take();
        world().on_period = [&fc](int period) {
            if (period == 1) arrive(syn(0xA0000));  // challenged in WAITING too
            // The client's "hello" used client_isn + 1, so its FIN is in order only with the
            // number after that.
            if (period == 2) arrive(fin(client_isn + 2, fc.ack_num));
        };
        char echo[] = "hello";
        EXPECT_EQ(zavik_send(s, echo, 5), fc.result) << fc.name;
        EXPECT_EQ(load_state(tab_sockets[s]), ACCEPTING) << fc.name;
        ASSERT_GE(world().sent.size(), 4u) << fc.name;
        // Index 0 is the ACK of "hello", and 1 and 2 are two copies of the echo, so the challenge
        // comes at 3. It carries 0x1002 because the echo has used 0x1001.
        EXPECT_EQ(header::of(world().sent[3].header).ack, 1) << "the challenge in WAITING: " << fc.name;
        EXPECT_EQ(header::of(world().sent[3].header).seq_num, first_random + 2) << "own_next: " << fc.name;
    }
}

// A passive socket's send that runs out of retries ends the connection and
// accepts again, as its SYN-ACK cycle's give-up does: the next client is
// served.
TEST_F(Session, APassiveSendOutOfRetriesAcceptsTheNextClient) {
    ASSERT_EQ(zavik_set_options("session=1,retries=2"), 0);
    const int s = established_server();
    arrive(data(client_isn + 1), "hello");
    take();
    stdout_capture output;
    char echo[] = "hello";
    EXPECT_EQ(zavik_send(s, echo, 5), -1) << "the client left before acknowledging the echo";
    EXPECT_EQ(output.occurrences("abandon : pas de PDU ACK recu apres 2 renvois"), 1) << output.text();
    EXPECT_EQ(load_state(tab_sockets[s]), ACCEPTING);
    world().sent.clear();
    arrive(syn(0xB0000));
    EXPECT_EQ(load_state(tab_sockets[s]), SYN_RECEIVED) << "the second client's SYN is taken";
    ASSERT_EQ(world().sent.size(), 1u);
    EXPECT_EQ(last_sent().syn, 1);
    EXPECT_EQ(last_sent().ack_num, 0xB0001u);
    // The acknowledgment is derived from the SYN-ACK just sent. That took the second random
    // number, 0x1001, so this ACK carries 0x1002.
    arrive(to_server({.seq_num = 0xB0001, .ack_num = last_sent().seq_num + 1, .ack = 1}));
    EXPECT_EQ(load_state(tab_sockets[s]), ESTABLISHED);
}

// A send whose connection was reset and replaced before its look returns
// -1 and never resends onto the new connection, even when the new one's
// numbers would make the old message's acknowledgment look right.
TEST_F(Session, ASendOfAReplacedConnectionReturnsMinusOne) {
    const int s = established_server();
    arrive(data(client_isn + 1), "hello");
    take();
    world().sent.clear();
    world().on_period = [](int period) {
        if (period != 1) return;
        // The whole replacement fits into one period, so the send's look finds ESTABLISHED and
        // 0x1002 acknowledged, which is just what its echo waits for. State and numbers both seem
        // right; the send must know that this is another connection to return -1.
        arrive(reset(first_random + 1));
        arrive(syn(0xA0000));  // own_isn first_random + 1: acknowledged first_random + 2, the old data's + 1
        arrive(to_server({.seq_num = 0xA0001, .ack_num = first_random + 2, .ack = 1}));
    };
    char echo[] = "hello";
    stdout_capture output;
    EXPECT_EQ(zavik_send(s, echo, 5), -1);
    EXPECT_EQ(world().periods, 1);
    EXPECT_EQ(load_state(tab_sockets[s]), ESTABLISHED) << "the new connection stands";
    EXPECT_EQ(world().sent.size(), 3u) << "two copies and the new SYN-ACK, no resend";
    EXPECT_EQ(output.occurrences("abandon : connexion perdue"), 1) << output.text();
}

TEST_F(Session, TheDefaultModeIsUntouchedWithoutTheOption) {
    ASSERT_EQ(zavik_set_options(""), 0);
    const int s = zavik_socket(CLIENT);
    world().on_period = [](int period) {
        // Acknowledges 0, which session mode answers with a reset. In the default mode the same
        // SYN-ACK completes the connect, whose SYN is numbered 0 and carries no_number.
        if (period == 1) arrive(to_client({.seq_num = no_number, .ack_num = 0, .syn = 1, .ack = 1}));
    };
    EXPECT_EQ(zavik_connect(s, zavik_sock_addr{host, 10, server_port}), 0);
    EXPECT_EQ(world().sent[0].header.seq_num, 0u);
    EXPECT_EQ(world().sent[0].header.ack_num, no_number);
}

// ---- Sockets that share a port ---------------------------------------------------------

// Only a passive socket is half-open: data for an unbound socket left in
// SYN_RECEIVED belongs to no connection it holds and is dropped, whether or
// not it names the socket's SYN-ACK.
TEST_F(Session, DataOnAnUnboundSocketInSynReceivedIsDroppedWithoutAReply) {
    // Filled in by hand to reach a state that none of the helpers gives an unbound socket. The
    // numbers fit together: 5001 is the next one expected, and 1001 acknowledges own_isn. A
    // passive socket would send a reset for the first PDU below and complete its handshake on the
    // second, so a silent drop of both shows that being unbound decides.
    enhanced_socket& entry = tab_sockets[0];
    entry.socket.fd = 0;
    entry.dist_addr = {host, 10, server_port};
    entry.own_isn = 1000;
    entry.next_to_send = 1001;
    entry.acknowledged = 1001;
    entry.peer_isn = 5000;
    entry.next_expected = 5001;
    entry.connection = 1;
    zavik::engine::store_state(entry, SYN_RECEIVED);
    zavik::engine::socket_desc.store(1);
    for (const std::uint32_t ack : {0u, 1001u}) {  // neither completes / would complete the handshake
        world().sent.clear();
        arrive(to_client({.dest_port = 0, .seq_num = 5001, .ack_num = ack}), "x");
        EXPECT_TRUE(world().sent.empty()) << "ack_num " << ack << ": sent " << world().sent.size();
        EXPECT_EQ(load_state(entry), SYN_RECEIVED) << "ack_num " << ack;
    }
}

// Two clients' sockets share port 0: a FIN-ACK goes to the socket whose FIN
// it answers (one past the last number that socket sent), whichever comes
// first in the table, and ends that socket's close alone.
TEST_F(Session, AFinAckEndsTheCloseOfTheSocketItAnswersAmongThoseSharingItsPort) {
    struct sharing_case {
        const char* name;
        int closing;  // which of the two closes
    };
    const sharing_case cases[] = {{"first_closes", 0}, {"second_closes", 1}};
    for (const sharing_case& c : cases) {
        SetUp();
        // Comes after SetUp, which goes back to plain session=1. The limit makes a FIN-ACK given
        // to the wrong socket show as a failed close once two resends are spent.
        ASSERT_EQ(zavik_set_options("session=1,retries=2"), 0);
        // Initial numbers far apart, as random ones are: 0x1000 and 0x5000.
        const int sockets[2] = {connected_client(0x70000), zavik_socket(CLIENT)};
        // Without this jump the second socket would draw 0x1001 and have 0x1002 as its next
        // number, the same value that acknowledges the first socket's FIN.
        world().next_random = 0x5000;
        world().on_period = [](int period) {
            if (period == 1) arrive(syn_ack(0x80000, 0x5001));
        };
        ASSERT_EQ(zavik_connect(sockets[1], zavik_sock_addr{host, 10, server_port}), 0) << c.name;
        ASSERT_EQ(load_state(tab_sockets[sockets[0]]), ESTABLISHED) << c.name;
        world().sent.clear();
        world().periods = 0;
        // The FIN is the first numbered PDU after the handshake, so it takes the initial number
        // plus one: 0x1001 for the first socket, 0x5001 for the second. Their FIN-ACKs carry
        // 0x1002 and 0x5002.
        const std::uint32_t fin_seq = c.closing == 0 ? first_random + 1 : 0x5001;
        world().on_period = [fin_seq](int period) {
            if (period == 1) arrive(to_client({.seq_num = no_number, .ack_num = fin_seq + 1, .ack = 1, .fin = 1}));
        };
        EXPECT_EQ(zavik_close(sockets[c.closing]), 0) << c.name;
        world().on_period = nullptr;
        EXPECT_EQ(world().periods, 1) << "ended at its first look: " << c.name;
        EXPECT_EQ(world().sent.size(), 1u) << "the FIN, never resent: " << c.name;
        EXPECT_EQ(load_state(tab_sockets[sockets[c.closing]]), CLOSED) << c.name;
        EXPECT_EQ(load_state(tab_sockets[sockets[1 - c.closing]]), ESTABLISHED) << "the other goes on: " << c.name;
    }
}

// A server that closes its socket and binds a new one on the same port takes
// the next client on the new one: a SYN goes to the first socket not closed.
TEST_F(Session, AServerReopenedOnItsPortTakesTheNextClient) {
    const int first = established_server();
    world().on_period = [](int period) {
        // The FIN of the first socket is numbered 0x1001, so this acknowledges it and the close
        // ends at its first look.
        if (period == 1) arrive(to_server({.seq_num = no_number, .ack_num = first_random + 2, .ack = 1, .fin = 1}));
    };
    ASSERT_EQ(zavik_close(first), 0);
    world().on_period = nullptr;
    // Opened only once the first socket is closed. Both entries have the same port, so the SYN
    // must pass over the closed one to reach this one. Its SYN-ACK carries 0x1001, the second
    // random number, as the first went to the closed connection.
    const int second = accepting_server();
    world().sent.clear();
    arrive(syn(0x60000));
    EXPECT_EQ(load_state(tab_sockets[second]), SYN_RECEIVED);
    expect_replies({{1, 1, 0, first_random + 1, 0x60001}}, "the new socket's SYN-ACK");
}

}  // namespace
