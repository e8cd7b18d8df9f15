// The engine on the real endpoint and threads, against a peer on the other
// role's UDP port: the SYN-ACK cycle on a thread of its own, a blocked
// zavik_connect taking the SYN-ACK from the reception thread, the exact wire
// bytes, and messages at the datagram's bounds.  The processing rules case by
// case are in engine_test.cpp, on the fake world.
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

}  // namespace
