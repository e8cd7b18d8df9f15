// The event log's writer in the datagram core, against a peer socket of the
// test's own: one line for each datagram sent, dropped, received or refused,
// each line following the schema and matching what crossed the wire; how the
// log is chosen (the call, ZAVIK_EVENTS) and refused; lines of many threads
// that never mix; and ZAVIK_LOSS.
#include "event_log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/zavik_core.h"
#include "core.h"
#include "platform.h"
#include "support/capture.h"
#include "support/event_lines.h"
#include "support/peer.h"

namespace {

using namespace zavik::test;
using zavik::event_log::copy;
using zavik::event_log::pdu_kind;

constexpr std::uint32_t none = 0xFFFFFFFFu;

std::string shown(const json_value& v) {
    if (std::holds_alternative<std::int64_t>(v)) return std::to_string(std::get<std::int64_t>(v));
    if (std::holds_alternative<bool>(v)) return std::get<bool>(v) ? "true" : "false";
    return std::get<std::string>(v);
}

// The fields of a line but its time, as text, for comparison with a table.
std::map<std::string, std::string> fields_of(const logged_event& e) {
    std::map<std::string, std::string> out;
    for (const auto& [name, value] : e.fields)
        if (name != "t_us") out[name] = shown(value);
    return out;
}

std::map<std::string, std::string> datagram(const char* event, const char* kind, const char* which, const test_pdu& p) {
    std::map<std::string, std::string> out{{"role", "client"},
                                           {"event", event},
                                           {"kind", kind},
                                           {"source_port", std::to_string(p.source_port)},
                                           {"dest_port", std::to_string(p.dest_port)},
                                           {"seq_num", std::to_string(p.seq_num)},
                                           {"ack_num", std::to_string(p.ack_num)},
                                           {"syn", std::to_string(p.syn)},
                                           {"ack", std::to_string(p.ack)},
                                           {"fin", std::to_string(p.fin)},
                                           {"payload_size", std::to_string(p.payload.size())}};
    if (which != nullptr) out["copy"] = which;
    return out;
}

zavik_pdu pdu_of(const test_pdu& p) {
    zavik_pdu pdu{};
    pdu.header = {p.source_port, p.dest_port, p.seq_num, p.ack_num, p.syn, p.ack, p.fin};
    pdu.payload = {const_cast<char*>(p.payload.data()), static_cast<std::int32_t>(p.payload.size())};
    return pdu;
}

class EventLogOnTheWire : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(peer.bound());
        ASSERT_EQ(zavik_set_event_log(log.c_str()), 0);
        ASSERT_EQ(zavik::core::open_endpoint(CLIENT), 1);
        ASSERT_TRUE(zavik::event_log::enabled());
    }
    // Sends through the core with what the engine would say of it; returns
    // what reached the peer, if anything.
    std::optional<test_pdu> send(const test_pdu& p, zavik::event_log::send_note note) {
        zavik::core::send_noted(pdu_of(p), note);
        return peer.receive(std::chrono::milliseconds(300));
    }
    std::vector<logged_event> logged() const {
        auto all = read_event_log(log.str());
        EXPECT_FALSE(all.empty());
        if (!all.empty()) all.erase(all.begin());  // log_started, tested on its own
        return all;
    }

    temp_path log{"zavik-event-log"};
    udp_peer peer{server_port};
    stdout_capture output;
};

TEST_F(EventLogOnTheWire, EverySendSaysWhatItIsAndMatchesTheWire) {
    const test_pdu conn_ack{0, 1234, none, none, 0, 1, 0, ""};
    const test_pdu syn{0, 1234, 0, none, 1, 0, 0, ""};
    const test_pdu data{0, 1234, 1, none, 0, 0, 0, "abcd"};
    const test_pdu ack{0, 1234, none, 1, 0, 1, 0, ""};
    struct send_case {
        test_pdu pdu;
        zavik::event_log::send_note note;
        std::map<std::string, std::string> expected;
    } cases[] = {
        {conn_ack, {.kind = pdu_kind::conn_ack}, datagram("datagram_sent", "conn-ack", nullptr, conn_ack)},
        {syn, {.which = copy::resend}, datagram("datagram_sent", "syn", "resend", syn)},
        {data, {.which = copy::first}, datagram("datagram_sent", "data", "first", data)},
        {data, {.which = copy::second}, datagram("datagram_sent", "data", "second", data)},
        {ack, {}, datagram("datagram_sent", "ack", nullptr, ack)},
        {data, {}, datagram("datagram_sent", "data", nullptr, data)},  // no note: the header alone
    };
    int number = 0;
    for (auto& c : cases) {
        const auto arrived = send(c.pdu, c.note);
        ASSERT_TRUE(arrived.has_value());
        EXPECT_EQ(arrived->bytes(), c.pdu.bytes());
        c.expected["number"] = std::to_string(++number);  // the process's datagrams, one after the other
        c.expected["result"] = std::to_string(15 + c.pdu.payload.size());
    }
    const auto events = logged();
    ASSERT_EQ(events.size(), std::size(cases));
    for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(fields_of(events[i]), cases[i].expected) << i;
}

TEST_F(EventLogOnTheWire, EachDropIsOneLineBesideOneLineOfTheTrace) {
    const test_pdu data{0, 1234, 0, none, 0, 0, 0, "xy"};
    set_loss_rate(100);
    EXPECT_FALSE(send(data, {.which = copy::second}).has_value());
    EXPECT_FALSE(send(data, {.which = copy::resend}).has_value());
    set_loss_rate(0);
    std::srand(1);  // a first draw far above 0, the threshold of rate 0
    EXPECT_TRUE(send(data, {.which = copy::resend}).has_value());
    const auto events = logged();
    ASSERT_EQ(events.size(), 3u);
    auto numbered = [](std::map<std::string, std::string> fields, const char* number) {
        fields["number"] = number;
        return fields;
    };
    EXPECT_EQ(fields_of(events[0]), numbered(datagram("datagram_dropped", "data", "second", data), "1"));
    EXPECT_EQ(fields_of(events[1]), numbered(datagram("datagram_dropped", "data", "resend", data), "2"));
    EXPECT_EQ(events[2].event(), "datagram_sent");
    EXPECT_EQ(fields_of(events[2]).at("number"), "3") << "a drop takes its number as a send does";
    EXPECT_EQ(output.occurrences("[ZAVIK-CORE] Perte du paquet\n"), 2);
}

TEST_F(EventLogOnTheWire, ReceivedAndRefusedDatagramsSayWhatAndFromWhom) {
    const test_pdu from_peer{1234, 0, none, 1, 0, 1, 0, "z"};
    udp_peer stranger{0};  // any port but the peer role's
    ASSERT_TRUE(stranger.bound());
    char buffer[64];
    zavik_pdu into{};
    into.payload = {buffer, sizeof buffer};
    ASSERT_TRUE(peer.send(client_port, from_peer));
    ASSERT_EQ(IP_recv(&into, nullptr, 2000), 1);
    ASSERT_TRUE(peer.send_bytes(client_port, {1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(IP_recv(&into, nullptr, 2000), -1);
    ASSERT_TRUE(stranger.send(client_port, from_peer));
    EXPECT_EQ(IP_recv(&into, nullptr, 2000), -1);

    const auto events = logged();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(fields_of(events[0]), datagram("datagram_received", "ack", nullptr, from_peer));
    EXPECT_EQ(fields_of(events[1]), (std::map<std::string, std::string>{{"role", "client"},
                                                                        {"event", "datagram_refused"},
                                                                        {"reason", "short"},
                                                                        {"from", "127.0.0.1:13563"},
                                                                        {"size", "7"}}));
    EXPECT_EQ(events[2].text("reason"), "foreign");
    EXPECT_EQ(events[2].text("from").rfind("127.0.0.1:", 0), 0u);
    EXPECT_NE(events[2].text("from"), "127.0.0.1:13563");
    EXPECT_EQ(events[2].number("size"), 16);
}

// A received datagram is named by the codec's kind of its three flags: session
// mode's closing and reset, and every combination no side sends as other,
// whichever flag holds a byte past 1.
TEST_F(EventLogOnTheWire, ReceivedDatagramsAreNamedByAllThreeFlags) {
    struct row {
        std::uint8_t syn, ack, fin;
        const char* kind;
    };
    const row rows[] = {{0, 0, 1, "fin"},   {0, 1, 1, "fin-ack"}, {1, 0, 1, "rst"},
                        {1, 1, 1, "other"}, {2, 0, 0, "other"},   {0, 2, 0, "other"},
                        {0, 0, 2, "other"}, {255, 1, 0, "other"}, {1, 0, 255, "other"}};
    char buffer[64];
    zavik_pdu into{};
    into.payload = {buffer, sizeof buffer};
    std::vector<test_pdu> sent;
    for (const row& r : rows) {
        sent.push_back({1234, 0, 7, none, r.syn, r.ack, r.fin, "q"});
        ASSERT_TRUE(peer.send(client_port, sent.back()));
        ASSERT_EQ(IP_recv(&into, nullptr, 2000), 1);
    }
    const auto events = logged();
    ASSERT_EQ(events.size(), std::size(rows));
    for (std::size_t i = 0; i < events.size(); ++i)
        EXPECT_EQ(fields_of(events[i]), datagram("datagram_received", rows[i].kind, nullptr, sent[i]))
            << "flags " << int(rows[i].syn) << " " << int(rows[i].ack) << " " << int(rows[i].fin);
}

TEST_F(EventLogOnTheWire, LinesOfManyThreadsAreWholeAndNeverMix) {
    constexpr int threads = 6, lines_each = 3000;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([t] {
            for (int i = 0; i < lines_each; ++i) zavik::event_log::process().state_changed(t, IDLE, WAITING);
        });
    for (auto& w : writers) w.join();
    const auto events = logged();
    ASSERT_EQ(events.size(), static_cast<std::size_t>(threads * lines_each));
    std::vector<int> per_thread(threads);
    for (const auto& e : events) ++per_thread.at(static_cast<std::size_t>(e.number("fd")));
    for (int count : per_thread) EXPECT_EQ(count, lines_each);
}

// Each line is stamped and written in one step: the lines of threads that
// log at once, sends among them, reach the file in the order of their times.
TEST_F(EventLogOnTheWire, LinesOfManyThreadsReachTheFileInTheOrderOfTheirTimes) {
    constexpr int threads = 4, lines_each = 2000, sends = 300;
    std::vector<std::thread> writers;
    writers.reserve(threads + 1);
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([t] {
            for (int i = 0; i < lines_each; ++i) zavik::event_log::process().message_taken(t, i % 1000);
        });
    writers.emplace_back([this] {
        const test_pdu ack{0, 1234, none, 1, 0, 1, 0, ""};
        for (int i = 0; i < sends; ++i) EXPECT_TRUE(send(ack, {}).has_value());
    });
    for (auto& w : writers) w.join();
    const auto events = logged();
    ASSERT_EQ(events.size(), static_cast<std::size_t>(threads * lines_each + sends));
    for (std::size_t i = 1; i < events.size(); ++i)
        ASSERT_LE(events[i - 1].number("t_us"), events[i].number("t_us")) << "line " << i + 1;
}

// A step (a send, a message put in the buffer) stamps its lines with the time
// it began, and holds the lines of other threads until it is over, so that
// what it causes elsewhere is logged after it.
TEST_F(EventLogOnTheWire, AStepsLinesCarryItsStartAndOtherThreadsLinesComeAfter) {
    std::optional<std::thread> other;
    std::uint64_t began = 0, ended = 0;
    {
        const zavik::event_log::step held;
        began = zavik::platform::monotonic_usec();
        other.emplace([] { zavik::event_log::process().message_taken(1, 2); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the other line waits meanwhile
        zavik::event_log::process().message_taken(0, 1);
        ended = zavik::platform::monotonic_usec();
    }
    other->join();
    const auto all = read_event_log(log.str());
    ASSERT_EQ(all.size(), 3u);
    const auto on_the_clock = [&](const logged_event& e) {
        return static_cast<std::uint64_t>(all[0].number("clock_us") + e.number("t_us"));
    };
    EXPECT_EQ(all[1].number("size"), 1);
    EXPECT_LE(on_the_clock(all[1]), began) << "the step's time, not its line's";
    EXPECT_EQ(all[2].number("size"), 2);
    EXPECT_GE(on_the_clock(all[2]), ended) << "written once the step was over, stamped then";
}

// Refusals on a clock of the test's own, so that a second passes when the
// test says: the first five of each sender and reason in full, then one line
// a second with the count since the last line.
std::uint64_t refusal_clock_usec = 1000000;
std::uint64_t refusal_clock() { return refusal_clock_usec; }

TEST(EventLogRefusals, AFewInFullThenOneLineASecondPerSenderWithTheCount) {
    temp_path log{"zavik-event-refusals"};
    udp_peer peer{server_port}, stranger{0}, another{0};
    ASSERT_TRUE(peer.bound() && stranger.bound() && another.bound());
    ASSERT_EQ(zavik_set_event_log(log.c_str()), 0);
    zavik::event_log::begin(CLIENT, refusal_clock);
    ASSERT_EQ(zavik::core::open_endpoint(CLIENT), 1);
    char buffer[64];
    const auto refuse = [&](const udp_peer& from, int count, std::size_t size = 20) {
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(from.send_bytes(client_port, std::vector<std::uint8_t>(size, 7)));
            zavik_pdu into{};
            into.payload = {buffer, sizeof buffer};
            ASSERT_EQ(IP_recv(&into, nullptr, 2000), -1);
        }
    };
    refuse(stranger, 8);  // 5 in full, 3 counted
    refuse(peer, 6, 3);   // short, from the peer: a sender and reason of its own
    refusal_clock_usec += 500000;
    refuse(another, 1);   // a new sender: in full
    refuse(stranger, 3);  // within the second: counted
    refusal_clock_usec += 600000;
    refuse(stranger, 1, 9);  // a second after its last line: one line for 7
    refuse(stranger, 4);     // counted again

    struct expected_line {
        std::string reason;
        const udp_peer* from;
        std::int64_t count;  // 0: a line in full, without a count
        std::int64_t t_us;
        std::int64_t size;
    };
    std::vector<expected_line> expected;
    for (int i = 0; i < 5; ++i) expected.push_back({"foreign", &stranger, 0, 0, 20});
    for (int i = 0; i < 5; ++i) expected.push_back({"short", &peer, 0, 0, 3});
    expected.push_back({"foreign", &another, 0, 500000, 20});
    expected.push_back({"foreign", &stranger, 7, 1100000, 9});
    auto events = read_event_log(log.str());
    ASSERT_FALSE(events.empty());
    events.erase(events.begin());  // log_started
    ASSERT_EQ(events.size(), expected.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].event(), "datagram_refused") << i;
        EXPECT_EQ(events[i].text("reason"), expected[i].reason) << i;
        EXPECT_EQ(events[i].text("from"), "127.0.0.1:" + std::to_string(expected[i].from->port())) << i;
        EXPECT_EQ(events[i].find("count") != nullptr ? events[i].number("count") : 0, expected[i].count) << i;
        EXPECT_EQ(events[i].number("t_us"), expected[i].t_us) << i;
        EXPECT_EQ(events[i].number("size"), expected[i].size) << i;
    }
}

TEST(EventLogChoice, TheFirstLineGivesTheOriginOnTheHostsClock) {
    temp_path log{"zavik-event-origin"};
    ASSERT_EQ(setenv("ZAVIK_EVENTS", log.c_str(), 1), 0);
    ASSERT_EQ(zavik::core::open_endpoint(SERVER), 1);
    const auto events = read_event_log(log.str());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event(), "log_started");
    EXPECT_EQ(events[0].text("role"), "server");
    EXPECT_EQ(events[0].number("t_us"), 0);
    EXPECT_GT(events[0].number("clock_us"), 0);
    EXPECT_EQ(zavik_set_event_log(log.c_str()), -1) << "too late: the endpoint has started";
}

TEST(EventLogChoice, WithNeitherCallNorVariableThereIsNoLog) {
    unsetenv("ZAVIK_EVENTS");
    ASSERT_EQ(zavik::core::open_endpoint(CLIENT), 1);
    EXPECT_FALSE(zavik::event_log::enabled());
}

TEST(EventLogChoice, AFileThatCannotBeOpenedIsRefusedAndLeavesTheLogOff) {
    EXPECT_EQ(zavik_set_event_log(nullptr), -1);
    EXPECT_EQ(zavik_set_event_log(""), -1);
    EXPECT_EQ(zavik_set_event_log("/nonexistent-directory/events.jsonl"), -1);
    ASSERT_EQ(setenv("ZAVIK_EVENTS", "/nonexistent-directory/events.jsonl", 1), 0);
    testing::internal::CaptureStderr();
    ASSERT_EQ(zavik::core::open_endpoint(CLIENT), 1);
    const std::string complaint = testing::internal::GetCapturedStderr();
    EXPECT_NE(complaint.find("cannot open the event log /nonexistent-directory/events.jsonl (" +
                             std::string(std::strerror(ENOENT)) + "): no event log\n"),
              std::string::npos)
        << complaint;
    EXPECT_FALSE(zavik::event_log::enabled());
}

TEST(EventLogChoice, TheLaterCallWinsOverTheEarlierAndOverTheVariable) {
    temp_path first{"zavik-event-first"}, second{"zavik-event-second"}, variable{"zavik-event-variable"};
    ASSERT_EQ(setenv("ZAVIK_EVENTS", variable.c_str(), 1), 0);
    ASSERT_EQ(zavik_set_event_log(first.c_str()), 0);
    ASSERT_EQ(zavik_set_event_log(second.c_str()), 0);
    ASSERT_EQ(zavik::core::open_endpoint(CLIENT), 1);
    EXPECT_EQ(read_all(first.str()), "");
    EXPECT_EQ(read_all(variable.str()), "");
    EXPECT_EQ(read_event_log(second.str()).size(), 1u);
}

struct loss_setting {
    const char* value;
    std::uint16_t rate;  // what the emulation is set to; 7 is the rate before
    bool refused;
};
void PrintTo(const loss_setting& c, std::ostream* os) { *os << '"' << c.value << '"'; }

class LossFromEnvironment : public ::testing::TestWithParam<loss_setting> {};

TEST_P(LossFromEnvironment, APercentageSetsTheRateAndAnythingElseIsRefused) {
    set_loss_rate(7);
    ASSERT_EQ(setenv("ZAVIK_LOSS", GetParam().value, 1), 0);
    testing::internal::CaptureStderr();
    zavik::core::take_loss_rate_from_environment();
    const std::string complaint = testing::internal::GetCapturedStderr();
    EXPECT_EQ(zavik::core::loss_rate.load(), GetParam().rate);
    EXPECT_EQ(complaint.find("is not a percentage from 0 to 100") != std::string::npos, GetParam().refused)
        << complaint;
}

INSTANTIATE_TEST_SUITE_P(Values, LossFromEnvironment,
                         ::testing::Values(loss_setting{"30", 30, false}, loss_setting{"0", 0, false},
                                           loss_setting{"100", 100, false}, loss_setting{"", 7, false},
                                           loss_setting{"101", 7, true}, loss_setting{"-1", 7, true},
                                           loss_setting{"12x", 7, true}, loss_setting{"abc", 7, true},
                                           loss_setting{"99999999999999999999", 7, true}));

}  // namespace
