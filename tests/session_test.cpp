// Session mode on the fake world: the handshake with initial numbers, data
// numbered from them, late and foreign datagrams, the close, resets and a
// restarted peer.  The fake world's random numbers are 0x1000, 0x1001, ...
#include <gtest/gtest.h>

#include <cstring>
#include <string>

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
constexpr std::uint32_t client_isn = 0x50000;
constexpr std::uint32_t first_random = 0x1000;

class Session : public ::testing::Test {
   protected:
    void SetUp() override {
        world().reset();
        zavik::engine::socket_desc.store(0);
        std::memset(static_cast<void*>(tab_sockets), 0, sizeof tab_sockets);
        while (zavik::core::app_buffer_count() > 0) take();
        ASSERT_EQ(zavik_set_options("session=1"), 0);
    }
    void TearDown() override { ASSERT_EQ(zavik_set_options(""), 0); }

    // ---- The server's side, against a scripted client ----
    int accepting_server() {
        const int s = zavik_socket(SERVER);
        EXPECT_EQ(zavik_bind(s, zavik_sock_addr{host, 10, server_port}), 0);
        EXPECT_EQ(zavik_accept(s, nullptr), 0);
        return s;
    }
    static header to_server(header h) {
        h.dest_port = server_port;
        return h;
    }
    static header syn(std::uint32_t isn) { return to_server({.seq_num = isn, .ack_num = no_number, .syn = 1}); }
    static header data(std::uint32_t seq) { return to_server({.seq_num = seq, .ack_num = no_number}); }
    static header fin(std::uint32_t seq) { return to_server({.seq_num = seq, .ack_num = no_number, .fin = 1}); }
    int established_server(std::uint32_t isn = client_isn) {
        const int s = accepting_server();
        arrive(syn(isn));
        arrive(to_server({.seq_num = no_number, .ack_num = first_random + 1, .ack = 1}));
        EXPECT_EQ(load_state(tab_sockets[s]), ESTABLISHED);
        world().sent.clear();
        return s;
    }

    // ---- The client's side, against a scripted server ----
    static header to_client(header h) {
        h.source_port = server_port;
        return h;
    }
    int connected_client(std::uint32_t server_isn = 0x70000) {
        const int s = zavik_socket(CLIENT);
        world().on_period = [server_isn](int period) {
            if (period == 1)
                arrive(to_client({.seq_num = server_isn, .ack_num = first_random + 1, .syn = 1, .ack = 1}));
        };
        EXPECT_EQ(zavik_connect(s, zavik_sock_addr{host, 10, server_port}), 0);
        world().on_period = nullptr;
        world().sent.clear();
        world().periods = 0;  // the test's periods count from the connection
        return s;
    }

    static void arrive(const header& h, std::string payload = "") {
        process_received_PDU(zavik_pdu{h.record(), {payload.data(), static_cast<std::int32_t>(payload.size())}},
                             zavik_sock_addr{host, 10, h.source_port});
    }
    static std::string take() {
        char buffer[2000];
        const int n = app_buffer_get({buffer, sizeof buffer});
        return std::string(buffer, n > 0 ? n : 0);
    }
    static header last_sent() { return header::of(world().sent.back().header); }
};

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
    arrive(to_server({.seq_num = no_number, .ack_num = 0x999, .ack = 1}));  // a connection ACK of another SYN-ACK
    EXPECT_EQ(load_state(tab_sockets[s]), SYN_RECEIVED);
    arrive(to_server({.seq_num = no_number, .ack_num = first_random + 1, .ack = 1}));
    EXPECT_EQ(load_state(tab_sockets[s]), ESTABLISHED);
}

TEST_F(Session, ConnectSendsANonZeroInitialNumberAndAcknowledgesTheSynAck) {
    const int s = zavik_socket(CLIENT);
    world().on_period = [](int period) {
        if (period == 1) arrive(to_client({.seq_num = 0x70000, .ack_num = 0x2222, .syn = 1, .ack = 1}));  // not ours
        if (period == 2) arrive(to_client({.seq_num = 0x70000, .ack_num = first_random + 1, .syn = 1, .ack = 1}));
    };
    EXPECT_EQ(zavik_connect(s, zavik_sock_addr{host, 10, server_port}), 0);
    ASSERT_GE(world().sent.size(), 3u);
    EXPECT_EQ(header::of(world().sent[0].header).seq_num, first_random);
    EXPECT_EQ(world().sent[0].header.syn, 1);
    EXPECT_EQ(world().periods, 2) << "the foreign SYN-ACK did not end the wait";
    EXPECT_EQ(last_sent().ack_num, 0x70001u);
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
        }
    }
    for (const char* expected : {"A", "B", "C"}) EXPECT_EQ(take(), expected);
    EXPECT_EQ(zavik::core::app_buffer_count(), 0u);
}

TEST_F(Session, ASendEndsOnlyOnTheAckOfItsOwnNumber) {
    const int s = connected_client();
    world().on_period = [](int period) {
        if (period == 1) arrive(to_client({.seq_num = no_number, .ack_num = first_random + 1, .ack = 1}));  // late
        if (period == 3) arrive(to_client({.seq_num = no_number, .ack_num = first_random + 2, .ack = 1}));
    };
    char message[] = "one";
    EXPECT_EQ(zavik_send(s, message, 3), 3);
    EXPECT_EQ(world().periods, 3);
    EXPECT_EQ(header::of(world().sent[0].header).seq_num, first_random + 1);
    EXPECT_EQ(tab_sockets[s].next_to_send, first_random + 2);
}

TEST_F(Session, ASynBeforeAcceptIsNotTakenForARestartedPeer) {
    const int s = zavik_socket(SERVER);
    ASSERT_EQ(zavik_bind(s, zavik_sock_addr{host, 10, server_port}), 0);  // WAITING, as a sending socket is
    arrive(syn(client_isn));
    EXPECT_TRUE(world().sent.empty());
    EXPECT_EQ(load_state(tab_sockets[s]), WAITING);
    EXPECT_EQ(zavik_accept(s, nullptr), 0);
}

TEST_F(Session, APeerWithoutTheModeIsNamedAndNotConnected) {
    const int s = accepting_server();
    stdout_capture output;
    arrive(syn(0));  // a default client's SYN
    EXPECT_TRUE(world().sent.empty());
    EXPECT_EQ(load_state(tab_sockets[s]), ACCEPTING);
    EXPECT_EQ(output.occurrences("le pair n'a pas l'option session=1"), 1) << output.text();
}

TEST_F(Session, AClientMeetingADefaultServerSaysSoAndGivesUp) {
    ASSERT_EQ(zavik_set_options("session=1,retries=2"), 0);
    const int s = zavik_socket(CLIENT);
    world().on_period = [](int) { arrive(to_client({.seq_num = no_number, .ack_num = 0, .syn = 1, .ack = 1})); };
    stdout_capture output;
    EXPECT_EQ(zavik_connect(s, zavik_sock_addr{host, 10, server_port}), -1);
    EXPECT_EQ(load_state(tab_sockets[s]), IDLE);
    EXPECT_GE(output.occurrences("le pair n'a pas l'option session=1"), 1);
}

TEST_F(Session, AFinClosesTheConnectionAndTheServerAcceptsTheNextClient) {
    const int s = established_server();
    arrive(data(client_isn + 1), "last");
    arrive(fin(client_isn + 2));
    const header fin_ack = last_sent();
    EXPECT_EQ(fin_ack.fin, 1);
    EXPECT_EQ(fin_ack.ack, 1);
    EXPECT_EQ(fin_ack.ack_num, client_isn + 3);
    EXPECT_EQ(load_state(tab_sockets[s]), ACCEPTING);
    arrive(fin(client_isn + 2));  // resent: its FIN-ACK was lost; no connection now
    EXPECT_EQ(last_sent().syn, 1) << "answered by a reset";
    EXPECT_EQ(last_sent().fin, 1);
    EXPECT_EQ(last_sent().ack_num, client_isn + 3);
    arrive(syn(0x90000));  // the next client
    EXPECT_EQ(load_state(tab_sockets[s]), SYN_RECEIVED);
    EXPECT_EQ(last_sent().ack_num, 0x90001u);
    EXPECT_EQ(take(), "last");
}

TEST_F(Session, CloseSendsAFinUntilItIsAnsweredByAFinAckOrAReset) {
    for (const std::uint8_t answered_by_reset : {0, 1}) {
        SetUp();
        const int s = connected_client();
        world().on_period = [answered_by_reset](int period) {
            if (period == 2) {
                arrive(to_client({.seq_num = no_number,
                                  .ack_num = first_random + 2,
                                  .syn = answered_by_reset,
                                  .ack = static_cast<std::uint8_t>(answered_by_reset ? 0 : 1),
                                  .fin = 1}));
            }
        };
        EXPECT_EQ(zavik_close(s), 0);
        EXPECT_EQ(load_state(tab_sockets[s]), CLOSED);
        ASSERT_EQ(world().sent.size(), 2u) << "the FIN, and its resend at the first look";
        EXPECT_EQ(header::of(world().sent[0].header).fin, 1);
        EXPECT_EQ(header::of(world().sent[0].header).seq_num, first_random + 1);
        EXPECT_EQ(world().periods, 2);
    }
}

TEST_F(Session, DataForNoConnectionIsResetAndTheSenderReturnsMinusOne) {
    // The server restarted: its new socket accepts and knows no connection.
    accepting_server();
    arrive(data(client_isn + 4), "x");
    EXPECT_EQ(last_sent().syn, 1);
    EXPECT_EQ(last_sent().fin, 1);
    EXPECT_EQ(last_sent().ack, 0);
    EXPECT_EQ(last_sent().ack_num, client_isn + 5);
    EXPECT_EQ(zavik::core::app_buffer_count(), 0u);
}

TEST_F(Session, ASenderThatIsResetReturnsMinusOneAtTheNextLook) {
    const int s = connected_client();
    world().on_period = [](int period) {
        if (period == 1) arrive(to_client({.seq_num = no_number, .ack_num = first_random + 2, .syn = 1, .fin = 1}));
    };
    char message[] = "gone";
    stdout_capture output;
    EXPECT_EQ(zavik_send(s, message, 4), -1);
    EXPECT_EQ(world().periods, 1);
    EXPECT_EQ(load_state(tab_sockets[s]), CLOSED);
    EXPECT_EQ(output.occurrences("PDU RST recu"), 1);
}

TEST_F(Session, AResetForAnotherNumberIsIgnored) {
    const int s = connected_client();
    world().on_period = [](int period) {
        if (period == 1) arrive(to_client({.seq_num = no_number, .ack_num = 0x3333, .syn = 1, .fin = 1}));
        if (period == 2) arrive(to_client({.seq_num = no_number, .ack_num = first_random + 2, .ack = 1}));
    };
    char message[] = "kept";
    EXPECT_EQ(zavik_send(s, message, 4), 4);
    EXPECT_EQ(world().periods, 2);
}

TEST_F(Session, ARestartedClientsSynReplacesTheConnectionAndACopyOfTheCurrentOneIsIgnored) {
    const int s = established_server();
    arrive(data(client_isn + 1), "before");
    arrive(syn(client_isn));  // a late copy of the current SYN
    EXPECT_EQ(load_state(tab_sockets[s]), ESTABLISHED);
    EXPECT_EQ(world().sent.size(), 1u) << "only the data's ACK";
    arrive(syn(0xA0000));  // the client restarted
    EXPECT_EQ(load_state(tab_sockets[s]), SYN_RECEIVED);
    EXPECT_EQ(last_sent().ack_num, 0xA0001u);
    EXPECT_EQ(last_sent().syn, 1);
    arrive(data(client_isn + 2), "of the old connection");
    arrive(data(0xA0001), "after");  // also completes the handshake: its connection ACK was lost
    EXPECT_EQ(load_state(tab_sockets[s]), ESTABLISHED);
    EXPECT_EQ(take(), "before");
    EXPECT_EQ(take(), "after");
    EXPECT_EQ(zavik::core::app_buffer_count(), 0u);
}

TEST_F(Session, TheDefaultModeIsUntouchedWithoutTheOption) {
    ASSERT_EQ(zavik_set_options(""), 0);
    const int s = zavik_socket(CLIENT);
    world().on_period = [](int period) {
        if (period == 1) arrive(to_client({.seq_num = no_number, .ack_num = 0, .syn = 1, .ack = 1}));
    };
    EXPECT_EQ(zavik_connect(s, zavik_sock_addr{host, 10, server_port}), 0);
    EXPECT_EQ(world().sent[0].header.seq_num, 0u);
    EXPECT_EQ(world().sent[0].header.ack_num, no_number);
}

}  // namespace
