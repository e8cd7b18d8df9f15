// What the engine tells the event log, on the fake world: what each PDU it
// sends is (first copy, second copy, resend, connection ACK), the state
// changes and socket calls in order, and the messages queued, refused and
// taken; every time on the world's clock, so a simulated clock shows.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "api/zavik_core.h"
#include "core.h"
#include "engine.h"
#include "support/event_lines.h"
#include "support/fake_world.h"

namespace {

using namespace zavik::test;
using zavik::engine::tab_sockets;
using zavik::event_log::copy;
using zavik::event_log::pdu_kind;

// The size of 10 passed along with this host counts the terminator after its nine characters.
char host[] = "127.0.0.1";
constexpr std::uint16_t zavik_port = 1234;
// One period of the fake world's clock, in microseconds. The expected times are whole multiples of
// it, so a change at 2 * period_us is logged at 2000000.
constexpr std::uint64_t period_us = 1000000;

zavik_header pdu_header(std::uint16_t source, std::uint16_t dest, std::uint32_t seq, std::uint32_t ack_num,
                        std::uint8_t syn, std::uint8_t ack) {
    return {source, dest, seq, ack_num, syn, ack, 0};
}
// Stands in the sequence or acknowledgement field of a PDU that carries no such number; the
// connection ACK has it in both.
constexpr std::uint32_t none = 0xFFFFFFFFu;

// Hands a PDU to the engine on the calling thread, as if it had just been received. The payload is
// taken by value, which gives the PDU a writable buffer that lives until process_received_PDU
// returns.
void arrive(zavik_header header, std::string payload = "") {
    process_received_PDU(zavik_pdu{header, {payload.data(), static_cast<std::int32_t>(payload.size())}},
                         zavik_sock_addr{host, 10, header.source_port});
}

// A line of the log reduced to what a case names: the event and the one or
// two fields that tell it apart, and its time.
struct step {
    // The defaulted comparison covers the time as well, so a right event at the wrong moment fails
    // a case.
    std::string event;
    std::string detail;
    std::int64_t t_us;
    bool operator==(const step&) const = default;
};
void PrintTo(const step& s, std::ostream* os) { *os << s.event << "(" << s.detail << ")@" << s.t_us; }

// An event with no branch here keeps an empty detail, so it still shows up in a comparison by its
// name. A call that returns 3 becomes "zavik_send=3", and a one-byte message that found no room
// becomes "1 refused".
step step_of(const logged_event& e) {
    const std::string name = e.event();
    std::string detail;
    if (name == "state_changed") detail = e.text("from") + "->" + e.text("to");
    if (name == "call_entered") detail = e.text("call");
    if (name == "call_returned") detail = e.text("call") + "=" + std::to_string(e.number("result"));
    if (name == "message_queued")
        detail = std::to_string(e.number("size")) + (std::get<bool>(*e.find("refused")) ? " refused" : "");
    if (name == "message_taken") detail = std::to_string(e.number("size"));
    return {name, detail, e.number("t_us")};
}

using note = std::tuple<pdu_kind, copy>;

class EngineEvents : public ::testing::Test {
   protected:
    // The log has to be set before the test makes its first socket, since zavik_set_event_log
    // refuses with -1 after that. The world is reset so that its clock and its list of sent PDUs
    // start afresh.
    void SetUp() override {
        std::freopen("/dev/null", "w", stdout);  // the trace is not under test here
        world().reset();
        ASSERT_EQ(zavik_set_event_log(log.c_str()), 0);
    }

    // The file is read anew at each call, so the steps are those written so far. The log's own
    // opening line is left out, as no call of the test causes it.
    std::vector<step> steps() const {
        std::vector<step> out;
        for (const auto& e : read_event_log(log.str()))
            if (e.event() != "log_started") out.push_back(step_of(e));
        return out;
    }
    // These come from the PDUs that reached the fake world, not from the log, so they check what
    // the engine passes to send_pdu.
    static std::vector<note> notes() {
        std::vector<note> out;
        for (const sent_pdu& pdu : world().sent) out.emplace_back(pdu.note.kind, pdu.note.which);
        return out;
    }

    // The order matters: accept fails on a socket that is not bound. Accept returns 0 before any
    // client has come, so the caller plays the handshake afterwards with arrive.
    int accepting_server() {
        const int s = zavik_socket(SERVER);
        EXPECT_EQ(zavik_bind(s, zavik_sock_addr{host, 10, zavik_port}), 0);
        EXPECT_EQ(zavik_accept(s, nullptr), 0);
        return s;
    }

    temp_path log{"zavik-engine-events"};
};

TEST_F(EngineEvents, ClientHandshakeAndSendSayWhatEachPduIsOnTheWorldsClock) {
    const int s = zavik_socket(CLIENT);
    // The first SYN is lost: the SYN-ACK answers the resend.  The message's
    // two copies are lost too: its ACK answers the resend.
    world().on_period = [](int period) {
        // Period 1 passes unanswered, so the SYN is sent again before the SYN-ACK of period 2 ends
        // the connect. The count runs on into the send: period 3 passes unanswered, the message is
        // sent again, and the ACK in period 4 ends the call.
        if (period == 2) arrive(pdu_header(zavik_port, 0, none, 0, 1, 1));
        if (period == 4) arrive(pdu_header(zavik_port, 0, none, 1, 0, 1));
    };
    ASSERT_EQ(zavik_connect(s, zavik_sock_addr{host, 10, zavik_port}), 0);
    char message[] = "hi";
    ASSERT_EQ(zavik_send(s, message, sizeof message), 3);

    // The SYN goes out once before its resend, while the message goes out as a first and a second
    // copy. Only the ACK that ends the handshake has a kind of its own; the others are told by
    // their header.
    EXPECT_EQ(notes(), (std::vector<note>{{pdu_kind::from_header, copy::first},
                                          {pdu_kind::from_header, copy::resend},
                                          {pdu_kind::conn_ack, copy::none},
                                          {pdu_kind::from_header, copy::first},
                                          {pdu_kind::from_header, copy::second},
                                          {pdu_kind::from_header, copy::resend}}));
    // The sent size of 3 counts the terminator of "hi". Each return has the same time as the state
    // change that let the call go on, so no further period is waited for after an answer.
    EXPECT_EQ(steps(), (std::vector<step>{{"call_entered", "zavik_socket", 0},
                                          {"call_returned", "zavik_socket=0", 0},
                                          {"call_entered", "zavik_connect", 0},
                                          {"state_changed", "IDLE->SYN_SENT", 0},
                                          {"state_changed", "SYN_SENT->ESTABLISHED", 2 * period_us},
                                          {"call_returned", "zavik_connect=0", 2 * period_us},
                                          {"call_entered", "zavik_send", 2 * period_us},
                                          {"state_changed", "ESTABLISHED->WAITING", 2 * period_us},
                                          {"state_changed", "WAITING->ESTABLISHED", 4 * period_us},
                                          {"call_returned", "zavik_send=3", 4 * period_us}}));
}

TEST_F(EngineEvents, ServerRepliesQueuesAndTakesAreLoggedAndASecondStoreOfAStateIsNoChange) {
    const int s = accepting_server();
    arrive(pdu_header(0, zavik_port, 0, none, 1, 0));  // the SYN
    world().on_period = [](int period) {
        // The first SYN-ACK leaves when the SYN arrives, and period 1 brings no answer, so one
        // resend goes out before this ACK ends the cycle.
        if (period == 2) arrive(pdu_header(0, zavik_port, none, none, 0, 1));  // the connection ACK
    };
    EXPECT_EQ(world().run_tasks_beside(), 1);
    arrive(pdu_header(0, zavik_port, 0, none, 0, 0), "abc");
    arrive(pdu_header(0, zavik_port, 0, none, 0, 0), "abc");  // its copy: acknowledged, not queued
    char taken[16];
    ASSERT_EQ(zavik_recv(s, taken, sizeof taken), 3);

    // Two SYN-ACKs come first, then one ACK for each arrival of "abc". The second ACK must be sent
    // although its message is a copy, and the steps below hold a single message_queued for the
    // two.
    EXPECT_EQ(notes(), (std::vector<note>{{pdu_kind::from_header, copy::first},
                                          {pdu_kind::from_header, copy::resend},
                                          {pdu_kind::from_header, copy::none},
                                          {pdu_kind::from_header, copy::none}}));
    const auto all = steps();
    const std::vector<step> expected{{"call_entered", "zavik_socket", 0},
                                     {"call_returned", "zavik_socket=0", 0},
                                     {"call_entered", "zavik_bind", 0},
                                     {"state_changed", "IDLE->WAITING", 0},
                                     {"call_returned", "zavik_bind=0", 0},
                                     {"call_entered", "zavik_accept", 0},
                                     {"state_changed", "WAITING->ACCEPTING", 0},
                                     {"call_returned", "zavik_accept=0", 0},
                                     {"state_changed", "ACCEPTING->SYN_RECEIVED", 0},
                                     {"state_changed", "SYN_RECEIVED->ESTABLISHED", 2 * period_us},
                                     {"message_queued", "3", 2 * period_us},
                                     {"call_entered", "zavik_recv", 2 * period_us},
                                     {"message_taken", "3", 2 * period_us},
                                     {"call_returned", "zavik_recv=3", 2 * period_us}};
    EXPECT_EQ(all, expected);
}

// No cycle is run here: the connection ACK arrives straight after the SYN, so the socket is
// established before any period passes.
TEST_F(EngineEvents, AMessageThatFindsTheBufferFullIsLoggedRefused) {
    accepting_server();
    arrive(pdu_header(0, zavik_port, 0, none, 1, 0));
    arrive(pdu_header(0, zavik_port, none, none, 0, 1));
    // The sequence number alternates between 0 and 1, so each message counts as new rather than as
    // a copy of the one before. The loop runs one past the capacity, and only that last message
    // finds no room.
    for (int i = 0; i <= app_buffer_capacity; ++i)
        arrive(pdu_header(0, zavik_port, static_cast<std::uint32_t>(i % 2), none, 0, 0), "m");
    const auto queued = events_named(read_event_log(log.str()), "message_queued");
    ASSERT_EQ(queued.size(), static_cast<std::size_t>(app_buffer_capacity) + 1);
    for (int i = 0; i < app_buffer_capacity; ++i) EXPECT_FALSE(std::get<bool>(*queued[i].find("refused"))) << i;
    EXPECT_TRUE(std::get<bool>(*queued.back().find("refused")));
    EXPECT_EQ(zavik::core::app_buffer_count(), static_cast<std::size_t>(app_buffer_capacity));
}

// Each call fails for its own reason: an unbound socket, a descriptor that was never given out, a
// socket with no connection to close, and a negative descriptor. The log keeps the descriptor as
// the caller passed it, even 57 or -3.
TEST_F(EngineEvents, CallsThatFailAreLoggedWithTheirResultAndNoStateChange) {
    const int s = zavik_socket(SERVER);
    EXPECT_EQ(zavik_accept(s, nullptr), -1);  // not bound
    EXPECT_EQ(zavik_bind(57, zavik_sock_addr{host, 10, zavik_port}), -1);
    EXPECT_EQ(zavik_close(s), -1);
    char buffer[4];
    EXPECT_EQ(zavik_recv(-3, buffer, sizeof buffer), -1);
    const auto logged = read_event_log(log.str());
    EXPECT_TRUE(events_named(logged, "state_changed").empty());
    // The -100 stands for an event without a descriptor field, as with zavik_socket, which has
    // none to name when it is called. It differs from the descriptors used here, -3 among them.
    std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> returned;
    for (const auto& e : events_named(logged, "call_returned"))
        returned.emplace_back(e.text("call"), e.find("fd") ? e.number("fd") : -100, e.number("result"));
    EXPECT_EQ(returned, (std::vector<std::tuple<std::string, std::int64_t, std::int64_t>>{{"zavik_socket", -100, 0},
                                                                                          {"zavik_accept", 0, -1},
                                                                                          {"zavik_bind", 57, -1},
                                                                                          {"zavik_close", 0, -1},
                                                                                          {"zavik_recv", -3, -1}}));
}

// This test stays outside the fixture, whose SetUp would turn the log on. The environment variable
// is removed as well, so that it cannot turn the log on when the first socket is made.
TEST(EngineEventsOff, WithoutALogNothingIsWrittenAndTheEngineSendsTheSame) {
    std::freopen("/dev/null", "w", stdout);
    world().reset();
    unsetenv("ZAVIK_EVENTS");
    const int s = zavik_socket(CLIENT);
    EXPECT_FALSE(zavik::event_log::enabled());
    world().on_period = [](int period) {
        if (period == 1) arrive(pdu_header(zavik_port, 0, none, 0, 1, 1));
    };
    ASSERT_EQ(zavik_connect(s, zavik_sock_addr{host, 10, zavik_port}), 0);
    // The SYN-ACK comes in period 1, before a resend is due, so only the SYN and the connection
    // ACK are sent.
    ASSERT_EQ(world().sent.size(), 2u);
    EXPECT_EQ(world().sent[0].header.syn, 1);
    EXPECT_EQ(world().sent[1].header.ack, 1);
    // A refused log must leave no trace either: the file is not even created.
    EXPECT_EQ(zavik_set_event_log("/tmp/zavik-too-late"), -1) << "the first socket has been made";
    EXPECT_NE(access("/tmp/zavik-too-late", F_OK), 0);
}

}  // namespace
