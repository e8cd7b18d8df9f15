// The reception thread: every datagram handed on with the sender's address,
// the capacity restored before each receive, failed receives reported.
#include <gtest/gtest.h>

#include <string>

#include "api/zavik_core.h"
#include "support/capture.h"
#include "support/peer.h"
#include "support/recording_engine.h"

namespace {

using namespace zavik::test;

// Sends real datagrams to the reception thread and reads back what it hands on from the recorded
// calls. The fixture captures stdout before it starts the components, then waits for the line
// printed ahead of a receive, so that a test's first datagram finds the thread started. The peer
// sends from client_port, the source whose datagrams are taken here.
class Reception : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(peer.bound());
        ASSERT_EQ(initialize_components(SERVER), 1);
        ASSERT_TRUE(output.wait_for("je vais recv\n"));
    }
    stdout_capture output;
    udp_peer peer{client_port};
};

TEST_F(Reception, HandsEachPduOnWithTheCoresSenderAddress) {
    ASSERT_TRUE(peer.send(server_port, test_pdu{77, 1234, 0, 0, 0, 0, 0, ""}));
    const auto records = wait_for_records(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].dest_port, 1234u);
    EXPECT_EQ(records[0].payload_size, 0);
    EXPECT_FALSE(records[0].data_is_null);  // points at the thread's buffer
    EXPECT_EQ(records[0].addr_text, "localhost");
    // The nine letters of "localhost" and the terminating zero make 10.
    EXPECT_EQ(records[0].addr_size, 10);
    EXPECT_EQ(records[0].addr_port, 77u);
    EXPECT_TRUE(output.wait_for("[ZAVIK-CORE] Demarrage du thread de reception reseau...\nje vais recv\nj'ai recv\n"));
}

TEST_F(Reception, RestoresTheFullCapacityAfterAShortPdu) {
    // A payload of 1485 fills the 1500-byte limit beside a 15-byte header; 1600 would make 1615.
    // If the 2-byte message left its size behind as the capacity, the next one would be cut.
    const std::string oversized(1600, 'x');
    ASSERT_TRUE(peer.send(server_port, test_pdu{1, 1, 0, 0, 0, 0, 0, "ab"}));
    ASSERT_TRUE(peer.send(server_port, test_pdu{1, 2, 0, 0, 0, 0, 0, std::string(1485, 'y')}));
    ASSERT_TRUE(peer.send(server_port, test_pdu{1, 3, 0, 0, 0, 0, 0, oversized}));
    const auto records = wait_for_records(3);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].payload, "ab");
    EXPECT_EQ(records[1].payload, std::string(1485, 'y'));
    EXPECT_EQ(records[2].payload_size, 1485);  // a datagram over 1500 bytes is cut
}

TEST_F(Reception, ReportsAFailedReceiveAndGoesOn) {
    ASSERT_TRUE(peer.send_bytes(server_port, {1, 2, 3}));
    udp_peer stranger(40001);
    ASSERT_TRUE(stranger.send(server_port, test_pdu{5, 5, 0, 0, 0, 0, 0, "foreign"}));
    // Two failures: three bytes cannot hold the header, and the stranger sends from port 40001.
    ASSERT_TRUE(output.wait_for("Error in recv\n", 2));
    ASSERT_TRUE(peer.send(server_port, test_pdu{6, 6, 0, 0, 0, 0, 0, "real"}));
    const auto records = wait_for_records(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].payload, "real");
    // Waits on for a second record, so a late hand-over of either bad datagram would show.
    EXPECT_EQ(wait_for_records(2, std::chrono::milliseconds(300)).size(), 1u);
}

}  // namespace
