// Processing of incoming PDUs, shown by what goes on the wire, the socket's
// state and counters, what zavik_recv delivers and what the trace says.
#include "support/engine_peer.h"

namespace {

using namespace zavik::test;
using zavik::engine::tab_sockets;

// ---- Passive side --------------------------------------------------------

TEST_F(PassiveEngine, SynIsAnsweredAndTheSynAckResentUntilTheConnectionAck) {
    ASSERT_EQ(zavik_accept(sock, nullptr), 0);
    send_syn();
    const auto syn_ack = reply();
    ASSERT_TRUE(syn_ack.has_value());
    EXPECT_EQ(syn_ack->source_port, zavik_port);
    EXPECT_EQ(syn_ack->dest_port, 0);
    EXPECT_EQ(syn_ack->seq_num, 0xFFFFFFFFu);
    EXPECT_EQ(syn_ack->ack_num, 0u);
    EXPECT_EQ(syn_ack->syn, 1);
    EXPECT_EQ(syn_ack->ack, 1);
    EXPECT_EQ(syn_ack->fin, 0);
    EXPECT_TRUE(syn_ack->payload.empty());
    EXPECT_EQ(state_of(sock), SYN_RECEIVED);

    const auto resent = reply();  // one period later
    ASSERT_TRUE(resent.has_value());
    EXPECT_EQ(resent->bytes(), syn_ack->bytes());

    send(ack_pdu(0, zavik_port, 0xFFFFFFFFu));
    ASSERT_TRUE(wait_state(sock, ESTABLISHED));
    drain_syn_acks();
    EXPECT_FALSE(reply(2500ms).has_value()) << "the cycle must stop once established";
    // Read only now: ESTABLISHED, set after them, publishes the counters.
    EXPECT_EQ(tab_sockets[sock].NoSeqLoc, 1);
    EXPECT_EQ(tab_sockets[sock].NoSeqDist, 0);
    EXPECT_TRUE(output.wait_for("pdu reçu\n"));
    EXPECT_TRUE(output.wait_for("PDU SYN recu\nà l'adresse:\nIP Address: localhost\nPort: 0\n"));
    EXPECT_GE(output.occurrences("PDU SYN ACK envoyé\n"), 2);
}

TEST_F(PassiveEngine, SynBeforeAcceptIsIgnoredAndTheNextOneTaken) {
    send_syn();
    EXPECT_FALSE(reply(500ms).has_value());
    EXPECT_EQ(state_of(sock), WAITING);
    half_open();
}

TEST_F(PassiveEngine, DataAfterALostConnectionAckCompletesTheHandshake) {
    half_open();
    send_data(0, std::string("hello\n\0", 7));
    std::optional<test_pdu> ack;
    while ((ack = reply()) && ack->syn == 1) {
    }  // skip SYN-ACK resends
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->ack, 1);
    EXPECT_EQ(ack->ack_num, 1u);
    EXPECT_EQ(state_of(sock), ESTABLISHED);
    EXPECT_EQ(receive_message(sock), std::string("hello\n\0", 7));
    drain_syn_acks();
    EXPECT_FALSE(reply(2500ms).has_value()) << "the cycle must stop once established";
}

TEST_F(PassiveEngine, CopiesAndResendsAreAcknowledgedButDeliveredOnce) {
    establish();
    struct step {
        const char* text;
        std::uint32_t seq;
        std::uint32_t expected_ack;
    };
    // Each message twice at once, then a resend after a lost ACK.
    const step steps[] = {{"A", 0, 1}, {"A", 0, 1}, {"A", 0, 1}, {"B", 1, 0},
                          {"B", 1, 0}, {"C", 0, 1}, {"C", 0, 1}, {"D", 1, 0}};
    for (const step& s : steps) {
        send_data(s.seq, s.text);
        const auto ack = reply();
        ASSERT_TRUE(ack.has_value()) << "no ACK for seq " << s.seq;
        EXPECT_EQ(ack->syn, 0);
        EXPECT_EQ(ack->ack, 1);
        EXPECT_EQ(ack->ack_num, s.expected_ack);
        EXPECT_EQ(ack->seq_num, 0xFFFFFFFFu);
    }
    for (const char* expected : {"A", "B", "C", "D"}) EXPECT_EQ(receive_message(sock), expected);
    EXPECT_EQ(zavik::core::app_buffer_count(), 0u);
}

TEST_F(PassiveEngine, ResentSynAfterEstablishmentIsNeverDelivered) {
    establish();
    send_syn();
    send(test_pdu{0, zavik_port, 1, 0xFFFFFFFFu, 1, 0, 0, ""});  // the other number: would pass as a copy
    EXPECT_FALSE(reply(500ms).has_value());
    EXPECT_EQ(zavik::core::app_buffer_count(), 0u);
    send_data(0, "first");  // the expected number has not moved
    ASSERT_TRUE(reply().has_value());
    EXPECT_EQ(receive_message(sock), "first");
}

struct ignored_case {
    const char* name;
    test_pdu pdu;
};

void PrintTo(const ignored_case& c, std::ostream* os) { *os << c.name; }

class PassiveEngineIgnores : public PassiveEngine, public ::testing::WithParamInterface<ignored_case> {};

TEST_P(PassiveEngineIgnores, NoReplyNoDeliveryNoStateChange) {
    establish();
    send(GetParam().pdu);
    EXPECT_FALSE(reply(500ms).has_value());
    EXPECT_EQ(state_of(sock), ESTABLISHED);
    EXPECT_EQ(zavik::core::app_buffer_count(), 0u);
    send_data(0, "after");  // and the next real message is still the expected one
    const auto ack = reply();
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->ack_num, 1u);
    EXPECT_EQ(receive_message(sock), "after");
}

INSTANTIATE_TEST_SUITE_P(
    Pdus, PassiveEngineIgnores,
    ::testing::Values(ignored_case{"sequence_out_of_range", data_pdu(0, zavik_port, 7, "x")},
                      ignored_case{"sequence_minus_one", data_pdu(0, zavik_port, 0xFFFFFFFFu, "x")},
                      ignored_case{"late_connection_ack", ack_pdu(0, zavik_port, 0xFFFFFFFFu)},
                      ignored_case{"ack_flag_two", test_pdu{0, zavik_port, 0, 0, 0, 2, 0, "x"}},
                      ignored_case{"syn_flag_two", test_pdu{0, zavik_port, 0, 0xFFFFFFFFu, 2, 0, 0, "x"}},
                      ignored_case{"unknown_port", data_pdu(0, 4321, 0, "x")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PassiveEngine, UnknownPortIsReported) {
    send_data(0, "lost");
    EXPECT_TRUE(output.wait_for("pdu reçu\n"));
    send(data_pdu(0, 999, 0, "x"));
    EXPECT_TRUE(output.wait_for("socket non trouvé\n"));
}

TEST_F(PassiveEngine, FinFlagChangesNothing) {
    establish();
    send(test_pdu{0, zavik_port, 0, 0xFFFFFFFFu, 0, 0, 1, "fin"});
    const auto ack = reply();
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->ack_num, 1u);
    EXPECT_EQ(receive_message(sock), "fin");
}

TEST_F(PassiveEngine, LowerDescriptorTakesEveryPduOfASharedPort) {
    const int second = zavik_socket(SERVER);
    ASSERT_EQ(zavik_bind(second, zavik_sock_addr{loopback_text, 10, zavik_port}), 0);
    ASSERT_EQ(zavik_accept(second, nullptr), 0);
    half_open();
    EXPECT_EQ(state_of(second), ACCEPTING);
}

TEST_F(PassiveEngine, ClosedEntryStillMatchesButNothingHappens) {
    establish();
    ASSERT_EQ(zavik_close(sock), 0);
    send_data(0, "too late");
    EXPECT_FALSE(reply(500ms).has_value());
    EXPECT_EQ(zavik::core::app_buffer_count(), 0u);
    EXPECT_EQ(state_of(sock), CLOSED);
}

TEST_F(PassiveEngine, AnswersOnTheAcceptedSocketStopAndWait) {
    establish();
    auto sent = run_detached([s = sock] {
        static char text[] = "pong";
        return zavik_send(s, text, 5);
    });
    for (int copy = 0; copy < 2; ++copy) {
        const auto data = reply();
        ASSERT_TRUE(data.has_value());
        EXPECT_EQ(data->seq_num, 1u);  // the passive side's first number
        EXPECT_EQ(data->source_port, zavik_port);
        EXPECT_EQ(data->dest_port, 0);
        EXPECT_EQ(data->payload, std::string("pong\0", 5));
    }
    send(ack_pdu(0, zavik_port, 0));
    ASSERT_TRUE(finishes(sent));
    EXPECT_EQ(sent.get(), 5);
}

TEST_F(PassiveEngine, AnsweringSocketStillAcknowledgesACopyOfTheLastMessage) {
    establish();
    send_data(0, "ping");
    ASSERT_TRUE(reply().has_value());  // this ACK is taken as lost by the peer
    ASSERT_EQ(receive_message(sock), "ping");
    auto answered = run_detached([s = sock] {
        static char text[] = "pong";
        return zavik_send(s, text, 4);
    });
    ASSERT_TRUE(wait_state(sock, WAITING));
    send_data(0, "ping");  // the peer's resend reaches the answering socket
    std::optional<test_pdu> ack;
    while ((ack = reply()) && ack->ack == 0) {
    }  // skip the answer's own data copies
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->ack_num, 1u);
    EXPECT_EQ(zavik::core::app_buffer_count(), 0u);
    send_data(1, "new");  // new data while waiting: refused, not delivered
    send(ack_pdu(0, zavik_port, 0));
    ASSERT_TRUE(finishes(answered));
    EXPECT_EQ(answered.get(), 4);
    EXPECT_EQ(zavik::core::app_buffer_count(), 0u);
}

TEST_F(PassiveEngine, BoundSocketAnswersNoData) {
    send_data(1, "x");
    send_data(0, "x");
    EXPECT_FALSE(reply(500ms).has_value());
    EXPECT_EQ(zavik::core::app_buffer_count(), 0u);
}

// ---- Active side ---------------------------------------------------------

TEST_F(ActiveEngine, ConnectSendsTheSynResendsItAndEstablishesOnTheSynAck) {
    auto connected = start_connect();
    const auto syn = peer.receive_bytes();
    ASSERT_TRUE(syn.has_value());
    EXPECT_EQ(*syn, (std::vector<std::uint8_t>{0x00, 0x00, 0xD2, 0x04, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,
                                               0x01, 0x00, 0x00}));
    const auto resent = peer.receive_bytes();
    ASSERT_TRUE(resent.has_value());
    EXPECT_EQ(*resent, *syn);
    EXPECT_FALSE(finishes(connected, 0ms));

    send_syn_ack();
    const auto connection_ack = reply();
    ASSERT_TRUE(connection_ack.has_value());
    EXPECT_EQ(connection_ack->source_port, 0);
    EXPECT_EQ(connection_ack->dest_port, zavik_port);
    EXPECT_EQ(connection_ack->seq_num, 0xFFFFFFFFu);
    EXPECT_EQ(connection_ack->ack_num, 0xFFFFFFFFu);
    EXPECT_EQ(connection_ack->syn, 0);
    EXPECT_EQ(connection_ack->ack, 1);
    ASSERT_TRUE(finishes(connected));
    EXPECT_EQ(connected.get(), 0);
    EXPECT_EQ(state_of(sock), ESTABLISHED);
    EXPECT_EQ(tab_sockets[sock].NoSeqLoc, 0);
    EXPECT_EQ(tab_sockets[sock].NoSeqDist, -1);

    while (auto late = reply(200ms)) ASSERT_EQ(late->syn, 1);
    send_syn_ack();  // a resent SYN-ACK draws the same connection ACK again
    const auto again = reply();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->bytes(), connection_ack->bytes());
    EXPECT_TRUE(output.wait_for("PDU SYN ACK recu a nouveau\n"));
    EXPECT_EQ(output.occurrences("PDU ACK de connexion envoyé\n"), 1);
    EXPECT_EQ(state_of(sock), ESTABLISHED);
}

TEST_F(ActiveEngine, ConnectRefusesADescriptorNeverHandedOut) {
    EXPECT_EQ(zavik_connect(-1, zavik_sock_addr{}), -1);
    EXPECT_EQ(zavik_connect(sock + 1, zavik_sock_addr{}), -1);
    EXPECT_FALSE(peer.receive(300ms).has_value());
}

TEST_F(ActiveEngine, OnlyTheAckOfTheCurrentMessageEndsTheWait) {
    establish();
    auto first = start_send("abc");
    for (int copy = 0; copy < 2; ++copy) {
        const auto data = reply();
        ASSERT_TRUE(data.has_value());
        EXPECT_EQ(data->seq_num, 0u);
        EXPECT_EQ(data->ack_num, 0xFFFFFFFFu);
        EXPECT_EQ(data->source_port, 0);
        EXPECT_EQ(data->dest_port, zavik_port);
        EXPECT_EQ(data->payload, "abc");
    }
    ASSERT_TRUE(wait_state(sock, WAITING));
    send(ack_pdu(zavik_port, 0, 0xFFFFFFFFu));                   // a late connection ACK
    send(test_pdu{zavik_port, 0, 0xFFFFFFFFu, 1, 1, 1, 0, ""});  // a resent SYN-ACK
    send(ack_pdu(zavik_port, 0, 0));                             // not the expected number
    const auto resend = reply();                                 // still waiting: the PDU goes again
    ASSERT_TRUE(resend.has_value());
    EXPECT_EQ(resend->seq_num, 0u);
    EXPECT_EQ(state_of(sock), WAITING);
    EXPECT_FALSE(finishes(first, 0ms));
    send(ack_pdu(zavik_port, 0, 1));
    ASSERT_TRUE(finishes(first));
    EXPECT_EQ(first.get(), 3);

    while (reply(200ms)) {
    }
    auto second = start_send("de");
    const auto data = reply();
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->seq_num, 1u);
    send(ack_pdu(zavik_port, 0, 1));   // the previous message's ACK, late
    ASSERT_TRUE(reply().has_value());  // second copy
    EXPECT_FALSE(finishes(second, 1500ms));
    send(ack_pdu(zavik_port, 0, 0));
    ASSERT_TRUE(finishes(second));
    EXPECT_EQ(second.get(), 2);
}

TEST_F(ActiveEngine, TakesThePassiveSidesMessagesOnceInOrder) {
    establish();
    struct step {
        const char* text;
        std::uint32_t seq;
        std::uint32_t expected_ack;
    };
    const step steps[] = {{"s1", 1, 0}, {"s1", 1, 0}, {"s2", 0, 1}, {"s2", 0, 1}, {"s3", 1, 0}};
    for (const step& s : steps) {
        send(data_pdu(zavik_port, 0, s.seq, s.text));
        const auto ack = reply();
        ASSERT_TRUE(ack.has_value());
        EXPECT_EQ(ack->ack_num, s.expected_ack);
        EXPECT_EQ(ack->dest_port, zavik_port);
    }
    for (const char* expected : {"s1", "s2", "s3"}) EXPECT_EQ(receive_message(sock), expected);
    EXPECT_EQ(zavik::core::app_buffer_count(), 0u);
}

struct bad_message {
    const char* name;
    bool null_data;
    int size;
};

void PrintTo(const bad_message& c, std::ostream* os) { *os << c.name; }

class ActiveEngineRefuses : public ActiveEngine, public ::testing::WithParamInterface<bad_message> {};

TEST_P(ActiveEngineRefuses, MessageTheReceiverCouldNotTakeWhole) {
    establish();
    std::string storage(2000, 'q');
    char* data = GetParam().null_data ? nullptr : storage.data();
    EXPECT_EQ(zavik_send(sock, data, GetParam().size), -1);
    EXPECT_FALSE(reply(500ms).has_value());
    EXPECT_EQ(state_of(sock), ESTABLISHED);
}

INSTANTIATE_TEST_SUITE_P(Messages, ActiveEngineRefuses,
                         ::testing::Values(bad_message{"negative", false, -1}, bad_message{"too_long", false, 1486},
                                           bad_message{"null_data", true, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ActiveEngine, LargestMessageGoesWhole) {
    establish();
    auto sent = start_send(std::string(1485, 'L'));
    const auto data = reply();
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->payload.size(), 1485u);
    send(ack_pdu(zavik_port, 0, 1));
    ASSERT_TRUE(finishes(sent));
    EXPECT_EQ(sent.get(), 1485);
}

TEST_F(ActiveEngine, EmptyMessageIsSentAndAcknowledged) {
    establish();
    auto sent = start_send("");
    const auto data = reply();
    ASSERT_TRUE(data.has_value());
    EXPECT_TRUE(data->payload.empty());
    send(ack_pdu(zavik_port, 0, 1));
    ASSERT_TRUE(finishes(sent));
    EXPECT_EQ(sent.get(), 0);
}

// The misuse ends the process.  Each case runs in a child of its own; the
// child sends its standard output to stderr, where the death test reads.
int send_on_fresh_socket(bool established_then_closed) {
    dup2(STDERR_FILENO, STDOUT_FILENO);
    const int s = zavik_socket(CLIENT);
    if (established_then_closed) {
        zavik::engine::store_state(tab_sockets[s], ESTABLISHED);
        if (zavik_close(s) != 0) return 99;
    }
    static char text[] = "x";
    return zavik_send(s, text, 2);
}

TEST(SendDeathTest, SocketNotEstablishedEndsTheProcessWithStatusOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* message = "non non non, t.*es pas connect";
    EXPECT_EXIT(send_on_fresh_socket(false), ::testing::ExitedWithCode(1), message);
    EXPECT_EXIT(send_on_fresh_socket(true), ::testing::ExitedWithCode(1), message);
    static char text[] = "x";
    EXPECT_EXIT((dup2(STDERR_FILENO, STDOUT_FILENO), zavik_send(3, text, 2)), ::testing::ExitedWithCode(1), message);
    EXPECT_EXIT((dup2(STDERR_FILENO, STDOUT_FILENO), zavik_send(-1, text, 2)), ::testing::ExitedWithCode(1), message);
}

}  // namespace
