// Options: what the parser takes and refuses, and what each option changes
// in the engine's waits, on the fake world.
#include "options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "api/zavik_core.h"
#include "core.h"
#include "engine.h"
#include "support/fake_world.h"
#include "support/header.h"

namespace {

using namespace zavik::test;
using zavik::engine::tab_sockets;

// One option list and the verdict expected on it. reason_names is searched for inside the reason,
// so it can be a bare key or a longer piece of the message; accepted lists leave it empty, and it
// is not read for them.
struct parse_case {
    const char* name;
    const char* text;
    bool accepted;
    const char* reason_names;  // what the reason must name when refused
};

void PrintTo(const parse_case& c, std::ostream* os) { *os << c.name; }

class OptionsParse : public ::testing::TestWithParam<parse_case> {};

// A refused list must leave the caller's settings as they were: retries holds 77 beforehand and
// must still hold it. An accepted one must leave the reason empty.
TEST_P(OptionsParse, TakesKnownKeysWithValuesInRangeAndNamesTheKeyOtherwise) {
    const parse_case& c = GetParam();
    zavik::options::settings out;
    out.retries = 77;  // untouched on refusal
    std::string reason;
    EXPECT_EQ(zavik::options::parse(c.text, out, reason), c.accepted);
    if (c.accepted) {
        EXPECT_TRUE(reason.empty());
    } else {
        EXPECT_NE(reason.find(c.reason_names), std::string::npos) << reason;
        EXPECT_EQ(out.retries, 77);
    }
}

// The window bounds follow from how many numbers there are: 3 bits give 8, of which go-back-n may
// have 2^3 - 1 = 7 in flight and selective-repeat half, 4. A list that names no arq is held to
// go-back-n's bound. Several limits are tried from both sides, such as 60000 and 60001 for
// period_ms. The generator at the end makes each name part of its case's name, so names must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Texts, OptionsParse,
    ::testing::Values(
        parse_case{"empty", "", true, ""},
        parse_case{"all", "period_ms=200,prompt=1,retries=3,peer=10.0.0.2,session=1", true, ""},
        parse_case{"period_lowest", "period_ms=1", true, ""}, parse_case{"period_highest", "period_ms=60000", true, ""},
        parse_case{"period_zero", "period_ms=0", false, "period_ms"},
        parse_case{"period_too_long", "period_ms=60001", false, "period_ms"},
        parse_case{"period_negative", "period_ms=-5", false, "period_ms"},
        parse_case{"period_not_a_number", "period_ms=1s", false, "period_ms"},
        parse_case{"retries_zero", "retries=0", true, ""}, parse_case{"spin_lowest", "spin_us=0", true, ""},
        parse_case{"spin_highest", "spin_us=1000", true, ""},
        parse_case{"spin_too_long", "spin_us=1001", false, "spin_us"},
        parse_case{"spin_negative", "spin_us=-1", false, "spin_us"},
        parse_case{"prompt_two", "prompt=2", false, "prompt"}, parse_case{"no_value", "prompt", false, "prompt"},
        parse_case{"empty_value", "retries=", false, "retries"}, parse_case{"unknown_key", "speed=9", false, "speed"},
        parse_case{"peer_with_a_slash", "peer=a/b", false, "peer"},
        parse_case{"peer_with_a_blank", "peer=a b", false, "peer"},
        parse_case{"peer_any_address", "peer=0.0.0.0", false, "'0.0.0.0'"},
        parse_case{"peer_this_network", "peer=0.1.2.3", false, "peer"},
        parse_case{"peer_broadcast", "peer=255.255.255.255", false, "peer"},
        parse_case{"peer_multicast", "peer=224.0.0.1", false, "'224.0.0.1'"},
        parse_case{"peer_multicast_last", "peer=239.255.255.255", false, "peer"},
        parse_case{"peer_reserved", "peer=240.0.0.1", false, "peer"},
        parse_case{"peer_last_unicast", "peer=223.255.255.254", true, ""},
        parse_case{"peer_loopback", "peer=127.0.0.1", true, ""},
        parse_case{"blank_items_skipped", ",prompt=1,,", true, ""},
        // The window's options: session mode's numbers only, within the bound
        // that keeps them unambiguous.
        parse_case{"window_needs_session", "window=8", false, "'window' needs session=1"},
        parse_case{"arq_needs_session", "arq=selective-repeat", false, "'arq' needs session=1"},
        parse_case{"seq_bits_needs_session", "seq_bits=8", false, "'seq_bits' needs session=1"},
        parse_case{"window_zero", "session=1,window=0", false, "bad value '0' for option 'window'"},
        parse_case{"window_past_256", "session=1,window=257", false, "bad value '257'"},
        parse_case{"unknown_rule", "session=1,window=2,arq=stop", false, "bad value 'stop' for option 'arq'"},
        parse_case{"one_bit", "session=1,seq_bits=1", false, "bad value '1' for option 'seq_bits'"},
        parse_case{"thirty_three_bits", "session=1,seq_bits=33", false, "seq_bits"},
        parse_case{"go_back_n_past_bound", "session=1,window=8,seq_bits=3", false, "at most 7"},
        parse_case{"selective_past_bound", "session=1,window=5,seq_bits=3,arq=selective-repeat", false, "at most 4"},
        parse_case{"go_back_n_at_bound", "session=1,window=7,seq_bits=3", true, ""},
        parse_case{"selective_at_bound", "session=1,window=4,seq_bits=3,arq=selective-repeat", true, ""},
        parse_case{"two_bits_go_back_n", "session=1,window=3,seq_bits=2", true, ""},
        parse_case{"widest", "session=1,window=256,arq=selective-repeat", true, ""},
        parse_case{"window_one_in_session", "session=1,window=1", true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The laboratory's --unsafe takes a window past its bound, to show why it
// is refused; nothing else it would refuse.
TEST(OptionsParse, AWindowPastItsBoundIsTakenOnlyWhenAskedFor) {
    zavik::options::settings out;
    std::string reason;
    EXPECT_FALSE(zavik::options::parse("session=1,window=8,seq_bits=3", out, reason));
    EXPECT_NE(reason.find("go-back-n with seq_bits=3"), std::string::npos) << reason;
    // The bound for 3 bits is 7, so a window of 8 passes only through the fourth argument. The
    // mask is still 2^3 - 1 = 7: numbers run from 0 to 7, then start again at 0.
    ASSERT_TRUE(zavik::options::parse("session=1,window=8,seq_bits=3", out, reason, true)) << reason;
    EXPECT_EQ(out.window, 8);
    EXPECT_EQ(out.number_mask(), 7u);
    EXPECT_TRUE(out.windowed());
    EXPECT_FALSE(zavik::options::parse("window=8", out, reason, true)) << "session mode is still needed";
    EXPECT_FALSE(zavik::options::parse("session=1,window=300", out, reason, true));
    // parse starts again from the defaults, so the 3 bits taken above do not linger; the check
    // below counts on 32.
    ASSERT_TRUE(zavik::options::parse("session=1,window=1", out, reason));
    EXPECT_FALSE(out.windowed()) << "window 1 in 32 bits is session mode's stop-and-wait";
}

TEST(OptionsParse, ReadsEachValue) {
    zavik::options::settings out;
    std::string reason;
    ASSERT_TRUE(zavik::options::parse("period_ms=250,prompt=1,retries=4,peer=host-2.example,session=1", out, reason));
    EXPECT_EQ(out.period_ms, 250);
    EXPECT_TRUE(out.prompt);
    EXPECT_EQ(out.retries, 4);
    EXPECT_EQ(out.peer, "host-2.example");
    EXPECT_TRUE(out.session);
    // The same settings, still holding 250 and 4, show that parse resets the keys a list leaves
    // out instead of merging into earlier values.
    ASSERT_TRUE(zavik::options::parse("", out, reason));
    EXPECT_EQ(out.period_ms, 0) << "an empty list is the default";
    EXPECT_EQ(out.retries, -1);
    EXPECT_FALSE(out.prompt);
}

// Addresses hold a pointer to this text, so it lives at file scope and outlasts the calls that
// store it in a socket. The size passed with it, 10, is its nine characters and the final zero.
char host[] = "127.0.0.1";

// The engine's waits under each option.  The fake core never starts an
// endpoint, so the options can be set before every case.
class WaitsWithOptions : public ::testing::Test {
   protected:
    // Clears the fake world's record and the engine's sockets, so that the counts of periods and
    // sent PDUs start from zero in each case.
    void SetUp() override {
        world().reset();
        zavik::engine::default_engine().forget_everything();
    }
    // The options outlive a case. The empty list brings back the defaults, so that a case that
    // sets none, such as the last one, does not run under its neighbour's.
    void TearDown() override { ASSERT_EQ(zavik_set_options(""), 0); }

    // Fills in the peer's address by hand, the descriptor serving as index into tab_sockets. A
    // case can then store ESTABLISHED and send with no handshake, which keeps world().sent down to
    // the PDUs of the wait it tests.
    int socket_of(start_mode role) {
        const int s = zavik_socket(role);
        tab_sockets[s].dist_addr = zavik_sock_addr{host, 10, 1234};
        return s;
    }
    // Hands the engine a PDU without payload by a direct call, with the header's source port as
    // the sender's. Called from on_period, it makes an answer come in during a wait.
    static void arrive(zavik_header header) {
        process_received_PDU(zavik_pdu{header, {nullptr, 0}}, zavik_sock_addr{host, 10, header.source_port});
    }
    // From the server's port 1234 to the unbound client.
    static zavik_header ack_of(std::uint32_t ack_num, std::uint8_t syn = 0) {
        // With syn = 1 this is a SYN-ACK, otherwise a plain ACK.
        return header{.source_port = 1234, .seq_num = no_number, .ack_num = ack_num, .syn = syn, .ack = 1};
    }
    // Counts opening SYNs alone: a SYN-ACK has ack set as well, so it does not add to the total.
    static int syns_sent() {
        int count = 0;
        for (const sent_pdu& pdu : world().sent) count += pdu.header.syn == 1 && pdu.header.ack == 0 ? 1 : 0;
        return count;
    }
};

// The first three looks each resend the SYN and the fourth gives up, hence retries + 1 periods and
// as many SYNs. The socket goes back to IDLE, whereas a send that gives up ends in CLOSED.
TEST_F(WaitsWithOptions, ConnectGivesUpAfterItsResendsAndLeavesTheSocketAsBefore) {
    ASSERT_EQ(zavik_set_options("retries=3"), 0);
    const int s = socket_of(CLIENT);
    testing::internal::CaptureStdout();
    EXPECT_EQ(zavik_connect(s, zavik_sock_addr{host, 10, 1234}), -1);
    // Ends the capture before the checks that follow, whose failure messages also go to standard
    // output and would be swallowed.
    const std::string trace = testing::internal::GetCapturedStdout();
    EXPECT_EQ(world().periods, 4) << "three resends, then one more look";
    EXPECT_EQ(syns_sent(), 4);
    EXPECT_EQ(zavik::engine::load_state(tab_sockets[s]), IDLE);
    EXPECT_NE(trace.find("abandon : pas de PDU SYN ACK recu apres 3 renvois\n"), std::string::npos) << trace;
}

// The first transmission is two copies and each resend a single one: 2 + 2 = 4 PDUs over 3
// periods, since the last look sends nothing.
TEST_F(WaitsWithOptions, SendGivesUpAndClosesTheConnection) {
    ASSERT_EQ(zavik_set_options("retries=2"), 0);
    const int s = socket_of(CLIENT);
    zavik::engine::store_state(tab_sockets[s], ESTABLISHED);
    char message[] = "lost";
    testing::internal::CaptureStdout();
    EXPECT_EQ(zavik_send(s, message, 4), -1);
    const std::string trace = testing::internal::GetCapturedStdout();
    EXPECT_EQ(world().sent.size(), 4u) << "two copies, two resends";
    EXPECT_EQ(world().periods, 3);
    EXPECT_EQ(zavik::engine::load_state(tab_sockets[s]), CLOSED);
    EXPECT_NE(trace.find("abandon : pas de PDU ACK recu apres 2 renvois\n"), std::string::npos) << trace;
}

// 0 is a real limit, distinct from the default of -1: one SYN, one period, then the end with no
// resend.
TEST_F(WaitsWithOptions, ZeroRetriesGivesUpAtTheFirstLook) {
    ASSERT_EQ(zavik_set_options("retries=0"), 0);
    const int s = socket_of(CLIENT);
    EXPECT_EQ(zavik_connect(s, zavik_sock_addr{host, 10, 1234}), -1);
    EXPECT_EQ(world().periods, 1);
    EXPECT_EQ(syns_sent(), 1);
}

TEST_F(WaitsWithOptions, AnAnswerInTheLastPeriodStillCounts) {
    ASSERT_EQ(zavik_set_options("retries=2"), 0);
    const int s = socket_of(CLIENT);
    zavik::engine::store_state(tab_sockets[s], ESTABLISHED);
    // Period 3 is the last that retries=2 allows. The look that ends it must see the ACK before it
    // gives up, or a message that was acknowledged would return -1 and close the connection.
    world().on_period = [](int period) {
        if (period == 3) arrive(ack_of(1));
    };
    char message[] = "late";
    EXPECT_EQ(zavik_send(s, message, 4), 4);
    EXPECT_EQ(zavik::engine::load_state(tab_sockets[s]), ESTABLISHED);
}

TEST_F(WaitsWithOptions, TheSynAckCycleGivesUpAndTheSocketAcceptsANewSyn) {
    ASSERT_EQ(zavik_set_options("retries=2"), 0);
    const int s = zavik_socket(SERVER);
    ASSERT_EQ(zavik_bind(s, zavik_sock_addr{host, 10, 1234}), 0);
    // accept returns at once, though no SYN has come yet; the handshake goes on later, as PDUs
    // arrive.
    ASSERT_EQ(zavik_accept(s, nullptr), 0);
    const header syn{.dest_port = 1234, .seq_num = 0, .ack_num = no_number, .syn = 1};
    arrive(syn);
    ASSERT_EQ(zavik::engine::load_state(tab_sockets[s]), SYN_RECEIVED);
    testing::internal::CaptureStdout();
    // The resends of the SYN-ACK run as a task beside the caller, which the fake world holds until
    // this call. That is why SYN_RECEIVED could be checked first; the one task now runs to its
    // end, two resends and then the give-up.
    EXPECT_EQ(world().run_tasks_beside(), 1);
    const std::string trace = testing::internal::GetCapturedStdout();
    EXPECT_EQ(world().sent.size(), 3u) << "the SYN-ACK, then two resends";
    EXPECT_EQ(zavik::engine::load_state(tab_sockets[s]), ACCEPTING);
    // Giving up takes back both numbers, or the next client would meet those of the lost
    // connection.
    EXPECT_EQ(tab_sockets[s].NoSeqLoc, 0);
    EXPECT_EQ(tab_sockets[s].NoSeqDist, 0);
    EXPECT_NE(trace.find("abandon : pas de PDU ACK de connexion recu apres 2 renvois"), std::string::npos) << trace;
    // The very same SYN, number 0 again, opens a fresh attempt, and NoSeqLoc goes from 0 to 1.
    arrive(syn);
    EXPECT_EQ(zavik::engine::load_state(tab_sockets[s]), SYN_RECEIVED) << "a new client is taken";
    EXPECT_EQ(tab_sockets[s].NoSeqLoc, 1) << "the numbers of a first connection";
}

// The answer comes inside period 1. With prompt the wait ends on it, so the trace has no timeout
// line, and the single SYN shows that nothing was resent.
TEST_F(WaitsWithOptions, PromptReturnsWithoutTheLookAndItsTimeoutLine) {
    ASSERT_EQ(zavik_set_options("prompt=1"), 0);
    const int s = socket_of(CLIENT);
    world().on_period = [](int period) {
        if (period == 1) arrive(ack_of(no_number, 1));  // the SYN-ACK within the first period
    };
    testing::internal::CaptureStdout();
    EXPECT_EQ(zavik_connect(s, zavik_sock_addr{host, 10, 1234}), 0);
    const std::string trace = testing::internal::GetCapturedStdout();
    EXPECT_EQ(trace.find("timeout\n"), std::string::npos) << "no look happened";
    EXPECT_EQ(syns_sent(), 1);
}

// The same answer at the same moment as in the case above, under the default options. The ACK goes
// out as soon as the SYN-ACK comes in, but connect returns only after the look, as the order of
// the two trace lines shows.
TEST_F(WaitsWithOptions, WithoutPromptTheAnswerWaitsForTheLook) {
    const int s = socket_of(CLIENT);
    world().on_period = [](int period) {
        if (period == 1) arrive(ack_of(no_number, 1));
    };
    testing::internal::CaptureStdout();
    EXPECT_EQ(zavik_connect(s, zavik_sock_addr{host, 10, 1234}), 0);
    const std::string trace = testing::internal::GetCapturedStdout();
    EXPECT_NE(trace.find("PDU ACK de connexion envoyé\ntimeout\n"), std::string::npos) << trace;
}

}  // namespace
