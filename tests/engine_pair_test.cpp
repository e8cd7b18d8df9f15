// Two engines in one process, a client's and a server's, joined by a link in
// memory and moved by one fake clock: the handshake, the messages, the
// losses and the close, in both numbering modes.  No port, no thread, no
// real second: each engine is an object with a host of the test's own.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine.h"
#include "support/capture.h"

namespace {

using namespace zavik::engine;

char host_name[] = "localhost";
constexpr std::uint16_t server_port = 1234;

// One side's host: its datagrams onto the link, its deliveries kept in order.
class side_host final : public host {
   public:
    side_host(std::uint64_t& clock, std::uint32_t first_random) : clock_(clock), next_random_(first_random) {}

    struct datagram {
        zavik_header header;
        std::string payload;
    };
    std::deque<datagram> outgoing;  // sent, not yet carried
    std::set<int> dropped;          // the numbers (from 1) of this side's datagrams the link loses
    int sent = 0;                   // datagrams this side has sent
    std::vector<std::string> delivered;
    std::vector<std::pair<std::uint64_t, int>> finished;  // the calls the engine ended, with their results

    int send_pdu(const zavik_pdu& pdu, const zavik_sock_addr& /*addr*/,
                 const zavik::event_log::send_note& /*note*/) override {
        ++sent;
        std::string payload;
        if (pdu.payload.data != nullptr && pdu.payload.size > 0)
            payload.assign(pdu.payload.data, static_cast<std::size_t>(pdu.payload.size));
        if (dropped.count(sent) == 0) outgoing.push_back({pdu.header, std::move(payload)});
        return pdu.payload.size;
    }
    std::uint64_t now_usec() override { return clock_; }
    std::uint32_t random_u32() override { return next_random_++; }
    void state_changed() override {}
    bool cycle_started(int /*descriptor*/, std::uint64_t /*cycle*/) override { return true; }
    void call_finished(int /*descriptor*/, std::uint64_t call, int result) override {
        finished.emplace_back(call, result);
    }
    bool buffer_full() override { return delivered.size() >= app_buffer_capacity_; }
    bool buffer_put(int /*descriptor*/, const zavik_payload& message) override {
        delivered.emplace_back(message.data, static_cast<std::size_t>(message.size));
        return true;
    }

   private:
    static constexpr std::size_t app_buffer_capacity_ = 2048;
    std::uint64_t& clock_;
    std::uint32_t next_random_;
};

void carry_one(side_host& from, engine& to) {
    if (from.outgoing.empty()) return;
    side_host::datagram d = std::move(from.outgoing.front());
    from.outgoing.pop_front();
    zavik_pdu pdu{.header = d.header, .payload = {d.payload.data(), static_cast<std::int32_t>(d.payload.size())}};
    to.receive(pdu, zavik_sock_addr{host_name, 10, d.header.source_port});
}

// Every datagram in flight reaches the other side, answers included, until
// the link is empty: a trip takes no time on this clock.
void carry_between(side_host& client_host, engine& client, side_host& server_host, engine& server) {
    while (!client_host.outgoing.empty() || !server_host.outgoing.empty()) {
        carry_one(client_host, server);
        carry_one(server_host, client);
    }
}

struct pair_case {
    const char* name;
    bool session;
    std::set<int> client_drops, server_drops;
    int connect_periods;
    std::vector<int> message_periods;
    int close_periods;  // 0: the close returns at once (the default mode tells the peer nothing)
};

void PrintTo(const pair_case& c, std::ostream* os) { *os << c.name; }

class EnginePair : public ::testing::TestWithParam<pair_case> {
   protected:
    void SetUp() override {
        const pair_case& c = GetParam();
        settings.session = c.session;
        client_host.dropped = c.client_drops;
        server_host.dropped = c.server_drops;
        client = std::make_unique<engine>(client_host, settings);
        server = std::make_unique<engine>(server_host, settings);
    }

    void carry_all() { carry_between(client_host, *client, server_host, *server); }

    // A call that may wait, run as a host in one thread runs every wait: a
    // period passes, then each engine fires what is due at that time (the
    // call's look, then the SYN-ACK cycles, started after the call's own
    // wait), and what they sent is carried.  The number of periods the call
    // took; its result as the engine told it.
    int run_call(engine& e, side_host& own, call_start started, int& result) {
        carry_all();
        if (started.how == call_start::done) {
            result = started.result;
            return 0;
        }
        EXPECT_EQ(started.how, call_start::waiting);
        for (int periods = 1; periods <= 50; ++periods) {
            clock += e.period_usec();
            EXPECT_LE(e.next_deadline().value_or(clock), clock) << "every wait due within a period";
            client->on_deadline(clock);
            server->on_deadline(clock);
            carry_all();
            if (const std::optional<int> ended = e.call_result(started.call)) {
                result = *ended;
                EXPECT_EQ(own.finished, (std::vector<std::pair<std::uint64_t, int>>{{started.call, *ended}}))
                    << "the host is told once, with the result";
                own.finished.clear();
                return periods;
            }
        }
        ADD_FAILURE() << "the call never ended";
        return -1;
    }

    zavik::test::stdout_capture trace;  // both engines narrate; kept off the test's output
    std::uint64_t clock = 0;
    zavik::options::settings settings;
    side_host client_host{clock, 0x1000};
    side_host server_host{clock, 0x9000};
    std::unique_ptr<engine> client, server;
};

TEST_P(EnginePair, ConnectSendAndCloseDeliverEveryMessageOnceInOrder) {
    const pair_case& c = GetParam();
    const int listening = server->open_socket();
    ASSERT_EQ(listening, 0);
    ASSERT_EQ(server->bind(listening, zavik_sock_addr{host_name, 10, server_port}), 0);
    ASSERT_EQ(server->accept(listening), 0);
    const int sock = client->open_socket();
    ASSERT_EQ(sock, 0);

    int result = -99;
    EXPECT_EQ(
        run_call(*client, client_host, client->connect(sock, zavik_sock_addr{host_name, 10, server_port}), result),
        c.connect_periods);
    EXPECT_EQ(result, 0) << "connect";
    EXPECT_EQ(load_state(server->sockets[listening]), ESTABLISHED);

    const std::vector<std::string> messages{std::string("one\n\0", 5), std::string("two\n\0", 5)};
    for (std::size_t i = 0; i < messages.size(); ++i) {
        std::string text = messages[i];
        const int size = static_cast<int>(text.size());
        EXPECT_EQ(run_call(*client, client_host, client->send(sock, text.data(), size), result), c.message_periods[i])
            << "message " << i;
        EXPECT_EQ(result, size) << "message " << i;
    }
    EXPECT_EQ(server_host.delivered, messages) << "each message once, in order";

    EXPECT_EQ(run_call(*client, client_host, client->close(sock), result), c.close_periods);
    EXPECT_EQ(result, 0) << "close";
    EXPECT_EQ(load_state(client->sockets[sock]), CLOSED);
    // Session mode tells the server, which waits for the next client; the
    // default mode tells it nothing.
    EXPECT_EQ(load_state(server->sockets[listening]), c.session ? ACCEPTING : ESTABLISHED);
    EXPECT_EQ(client_host.delivered, std::vector<std::string>{}) << "nothing flows back";
}

// The client's datagrams, numbered from 1: SYN, connection ACK, the two
// copies of each message, then (session mode) the FIN; the server's: SYN-ACK,
// then the ACK of each copy taken.  A resend takes the next number.
INSTANTIATE_TEST_SUITE_P(BothModes, EnginePair,
                         ::testing::Values(pair_case{"default_no_loss", false, {}, {}, 1, {1, 1}, 0},
                                           pair_case{"default_syn_lost", false, {1}, {}, 2, {1, 1}, 0},
                                           // The client's resent SYN meets SYN_RECEIVED; the cycle's SYN-ACK,
                                           // after the client's look, connects it by the next one.
                                           pair_case{"default_syn_ack_lost", false, {}, {1}, 2, {1, 1}, 0},
                                           // The cycle's resent SYN-ACK is answered again.
                                           pair_case{"default_connection_ack_lost", false, {2}, {}, 1, {1, 1}, 0},
                                           pair_case{"default_both_copies_lost", false, {3, 4}, {}, 1, {2, 1}, 0},
                                           // Both ACKs of message one lost: its resend is a copy, acknowledged again.
                                           pair_case{"default_acks_lost", false, {}, {2, 3}, 1, {2, 1}, 0},
                                           pair_case{"session_no_loss", true, {}, {}, 1, {1, 1}, 1},
                                           pair_case{"session_syn_lost", true, {1}, {}, 2, {1, 1}, 1},
                                           pair_case{"session_syn_ack_lost", true, {}, {1}, 2, {1, 1}, 1},
                                           pair_case{"session_connection_ack_lost", true, {2}, {}, 1, {1, 1}, 1},
                                           pair_case{"session_both_copies_lost", true, {3, 4}, {}, 1, {2, 1}, 1},
                                           pair_case{"session_acks_lost", true, {}, {2, 3}, 1, {2, 1}, 1},
                                           pair_case{"session_fin_lost", true, {7}, {}, 1, {1, 1}, 2},
                                           // The FIN-ACK lost: the resent FIN is not the connection's any more
                                           // (the server has closed it) and is answered all the same.
                                           pair_case{"session_fin_ack_lost", true, {}, {6}, 1, {1, 1}, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The engine's timers, as a host of its own drives them ---------------------

class EngineTimers : public ::testing::Test {
   protected:
    // A listening server and a client socket, each engine with its own table.
    void make(const char* options, int table_entries = table_size) {
        std::string reason;
        ASSERT_TRUE(zavik::options::parse(options, settings, reason)) << options << ": " << reason;
        client = std::make_unique<engine>(client_host, settings, process_observer(), table_entries);
        server = std::make_unique<engine>(server_host, settings, process_observer(), table_entries);
        listening = server->open_socket();
        ASSERT_EQ(server->bind(listening, zavik_sock_addr{host_name, 10, server_port}), 0);
        ASSERT_EQ(server->accept(listening), 0);
        sock = client->open_socket();
        ASSERT_GE(sock, 0);
    }
    void carry_all() { carry_between(client_host, *client, server_host, *server); }
    void at(std::uint64_t time) {
        clock = time;
        client->on_deadline(clock);
        server->on_deadline(clock);
        carry_all();
    }
    zavik_sock_addr server_addr() { return zavik_sock_addr{host_name, 10, server_port}; }

    zavik::test::stdout_capture trace;
    std::uint64_t clock = 0;
    zavik::options::settings settings;
    side_host client_host{clock, 0x1000};
    side_host server_host{clock, 0x9000};
    std::unique_ptr<engine> client, server;
    int listening = -1, sock = -1;
};

// In session mode a full table looks for a closed entry to use again, and
// finds none while every entry is open: no entry past its end.
TEST_F(EngineTimers, ATableOfItsOwnSizeHandsOutThatManySockets) {
    for (const char* options : {"", "session=1"}) {
        make(options, 3);
        EXPECT_EQ(client->table_entries(), 3) << options;
        EXPECT_EQ(client->open_socket(), 1) << options;
        EXPECT_EQ(client->open_socket(), 2) << options;
        EXPECT_EQ(client->open_socket(), -1) << "the table is full: " << options;
        EXPECT_EQ(client->open_socket(), -1) << "still full: " << options;
        EXPECT_EQ(client->count.load(), 3) << options;
        EXPECT_FALSE(client->handed_out(3)) << options;
        EXPECT_EQ(client->bind(3, server_addr()), -1) << "no entry past the end: " << options;
        EXPECT_EQ(engine(client_host, settings).table_entries(), table_size) << "the process's size by default";
    }
}

TEST_F(EngineTimers, NextDeadlineIsTheEarliestWaitAndNothingFiresBeforeIt) {
    make("period_ms=100");
    EXPECT_EQ(client->next_deadline(), std::nullopt) << "no wait yet";
    server_host.dropped = {1};  // the first SYN-ACK: the server's cycle resends it
    clock = 5;
    const call_start connecting = client->connect(sock, server_addr());
    ASSERT_EQ(connecting.how, call_start::waiting);
    client_host.dropped = {1};  // the SYN too: the client's look resends it
    client_host.outgoing.clear();
    EXPECT_EQ(client->next_deadline(), 5 + 100000u);
    EXPECT_EQ(client->call_deadline(connecting.call), 5 + 100000u);
    at(5 + 99999);
    EXPECT_EQ(client_host.sent, 1) << "nothing resent before the look is due";
    EXPECT_FALSE(client->call_finished(connecting.call));
    at(5 + 100000);
    EXPECT_EQ(client_host.sent, 2) << "the look resends the SYN";
    EXPECT_EQ(server->next_deadline(), 5 + 200000u) << "the server's cycle, a period after its SYN-ACK";
    EXPECT_EQ(client->next_deadline(), 5 + 200000u);
    at(5 + 200000);  // the client's look first, which resends again; then the server's cycle
    EXPECT_EQ(server_host.sent, 2) << "the cycle resent its SYN-ACK";
    EXPECT_EQ(load_state(client->sockets[sock]), ESTABLISHED);
    EXPECT_EQ(client->call_result(connecting.call), std::nullopt) << "without prompt returns, only a look ends a wait";
    EXPECT_EQ(client->next_deadline(), 5 + 300000u);
    at(5 + 300000);
    EXPECT_EQ(client_host.sent, 4) << "SYN, its two resends, the connection ACK: the last look resent nothing";
    EXPECT_EQ(client->call_result(connecting.call), std::optional<int>(0)) << "connected at that look";
    EXPECT_EQ(client->call_result(connecting.call), std::nullopt) << "a result is taken once";
    EXPECT_EQ(client->next_deadline(), std::nullopt);
}

TEST_F(EngineTimers, WithPromptReturnsTheStepThatAnswersACallEndsIt) {
    make("prompt=1");
    const call_start connecting = client->connect(sock, server_addr());
    ASSERT_EQ(connecting.how, call_start::waiting);
    EXPECT_FALSE(client->call_finished(connecting.call));
    carry_all();  // the SYN-ACK arrives: no look, no time
    EXPECT_TRUE(client->call_answered(connecting.call));
    EXPECT_TRUE(client_host.finished.empty()) << "it ends at its own turn, not within the arrival's step";
    client->finish_answered_calls();
    EXPECT_EQ(client_host.finished, (std::vector<std::pair<std::uint64_t, int>>{{connecting.call, 0}}));
    EXPECT_EQ(client->call_result(connecting.call), std::optional<int>(0));
    EXPECT_EQ(client->next_deadline(), std::nullopt) << "its timer is gone with it";
}

TEST_F(EngineTimers, TwoCallsOnOneSocketKeepTheirOwnWaits) {
    make("");
    const call_start connecting = client->connect(sock, server_addr());
    carry_all();  // connected, but the connect waits for its look
    ASSERT_EQ(load_state(client->sockets[sock]), ESTABLISHED);
    server_host.dropped = {2, 3};  // both ACKs of the message: its send resends
    char text[] = "one";
    const call_start sending = client->send(sock, text, 3);
    ASSERT_EQ(sending.how, call_start::waiting);
    ASSERT_NE(sending.call, connecting.call);
    carry_all();
    const int sent_before = client_host.sent;
    at(client->period_usec());
    EXPECT_EQ(client_host.sent, sent_before + 1) << "the send's own look resent its message";
    EXPECT_EQ(client->call_result(connecting.call), std::nullopt) << "a connect ends in ESTABLISHED, not WAITING";
    EXPECT_EQ(client->call_result(sending.call), std::nullopt);
    at(2 * client->period_usec());
    EXPECT_EQ(client->call_result(connecting.call), std::optional<int>(0));
    EXPECT_EQ(client->call_result(sending.call), std::optional<int>(3)) << "the resend's ACK ended it";
    EXPECT_EQ(server_host.delivered, std::vector<std::string>{"one"}) << "once";
}

}  // namespace
