// The event log's writer in the datagram core, against a peer socket of the
// test's own: one line for each datagram sent, dropped, received or refused,
// each line following the schema and matching what crossed the wire; how the
// log is chosen (the call, ZAVIK_EVENTS) and refused; lines of many threads
// that never mix; a datagram's lines kept for one write; and ZAVIK_LOSS.
#include "event_log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// ---- A datagram's lines, kept for one write

// What the log says of one data PDU taken: its arrival, its ACK sent (a step,
// as the core's send is) and the message queued (a step, as the engine's
// delivery is).  now, the log's clock, moves on before each.
void one_datagrams_lines(zavik::event_log::log& to, std::uint32_t seq, std::uint64_t* now = nullptr) {
    const auto tick = [now] {
        if (now != nullptr) *now += 10;
    };
    tick();
    to.datagram_received(zavik_header{0, 1234, seq, none, 0, 0, 0}, 4);
    tick();
    {
        const zavik::event_log::log::step sending(to);
        to.datagram_sent(zavik_header{1234, 0, none, seq, 0, 1, 0}, 0, {}, 15);
    }
    tick();
    {
        const zavik::event_log::log::step putting(to);
        to.message_queued(0, static_cast<std::int32_t>(seq), false);
    }
}

// An output whose every write the test sees.
struct counted_writes {
    std::vector<std::string> writes;
    static void take(void* self, const char* text, std::size_t size) {
        static_cast<counted_writes*>(self)->writes.emplace_back(text, size);
    }
    std::string all() const {
        std::string joined;
        for (const auto& w : writes) joined += w;
        return joined;
    }
};

std::size_t lines_in(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(EventLogGathering, EachDatagramsLinesLeaveInOneWriteTheBytesOfLineByLine) {
    using zavik::event_log::output;
    counted_writes gathered, line_by_line;
    output to_gathered(&counted_writes::take, &gathered), to_lines(&counted_writes::take, &line_by_line);
    std::uint64_t now = 7000;
    zavik::event_log::log kept_log(
        to_gathered, SERVER, [&now] { return now; }, 5000);
    zavik::event_log::log plain_log(
        to_lines, SERVER, [&now] { return now; }, 5000);
    for (std::uint32_t seq = 0; seq < 3; ++seq) {
        const std::uint64_t began = now;
        {
            const output::gathering kept(to_gathered);
            one_datagrams_lines(kept_log, seq, &now);
            EXPECT_EQ(gathered.writes.size(), seq) << "a line left before its datagram's end";
        }
        now = began;
        one_datagrams_lines(plain_log, seq, &now);
    }
    ASSERT_EQ(gathered.writes.size(), 3u);
    for (const auto& w : gathered.writes) EXPECT_EQ(lines_in(w), 3u) << w;
    EXPECT_EQ(line_by_line.writes.size(), 9u);
    EXPECT_EQ(gathered.all(), line_by_line.all()) << "the same lines, stamped alike";
    EXPECT_NE(gathered.all().find("{\"t_us\":2010,\"role\":\"server\",\"event\":\"datagram_received\""),
              std::string::npos)
        << "stamped when it came, not when it left: " << gathered.all();
}

// A line of another thread is later than what the gathering thread kept: it
// takes the kept lines with it, in one write and in time order.
TEST(EventLogGathering, AnotherThreadsLineTakesTheKeptLinesWithIt) {
    using zavik::event_log::output;
    counted_writes w;
    output out(&counted_writes::take, &w);
    std::uint64_t ticks = 0;  // read under the output's lock
    zavik::event_log::log log(
        out, CLIENT, [&ticks] { return ++ticks; }, 0);
    {
        const output::gathering kept(out);
        log.message_taken(0, 1);
        std::thread([&log] { log.message_taken(1, 2); }).join();
        log.message_taken(0, 3);
        log.message_taken(0, 4);
        EXPECT_EQ(w.writes.size(), 1u) << "the last two are kept";
    }
    ASSERT_EQ(w.writes.size(), 2u);
    EXPECT_EQ(w.writes[0],
              "{\"t_us\":1,\"role\":\"client\",\"event\":\"message_taken\",\"fd\":0,\"size\":1}\n"
              "{\"t_us\":2,\"role\":\"client\",\"event\":\"message_taken\",\"fd\":1,\"size\":2}\n");
    EXPECT_EQ(w.writes[1],
              "{\"t_us\":3,\"role\":\"client\",\"event\":\"message_taken\",\"fd\":0,\"size\":3}\n"
              "{\"t_us\":4,\"role\":\"client\",\"event\":\"message_taken\",\"fd\":0,\"size\":4}\n");
}

// A step of more lines than one write to a pipe keeps whole (PIPE_BUF) leaves
// in several, each of whole lines.
TEST(EventLogGathering, LinesBeyondOnePipeWriteLeaveInSeveralWholeWrites) {
    using zavik::event_log::output;
    counted_writes gathered, line_by_line;
    output to_gathered(&counted_writes::take, &gathered), to_lines(&counted_writes::take, &line_by_line);
    constexpr int lines = 100;
    zavik::event_log::log kept_log(
        to_gathered, CLIENT, [] { return std::uint64_t{42}; }, 0);
    zavik::event_log::log plain_log(
        to_lines, CLIENT, [] { return std::uint64_t{42}; }, 0);
    {
        const output::gathering kept(to_gathered);
        for (int i = 0; i < lines; ++i) kept_log.state_changed(i, ESTABLISHED, WAITING);
    }
    for (int i = 0; i < lines; ++i) plain_log.state_changed(i, ESTABLISHED, WAITING);
    ASSERT_GE(line_by_line.all().size(), 4096u * 2) << "the case needs more than two writes' worth";
    EXPECT_GE(gathered.writes.size(), 3u);
    EXPECT_LT(gathered.writes.size(), 10u);
    for (const auto& w : gathered.writes) {
        EXPECT_LE(w.size(), 4096u);
        EXPECT_EQ(w.back(), '\n');
    }
    EXPECT_EQ(gathered.all(), line_by_line.all());
}

// The process's log into its file: nothing of a datagram reaches the file
// before the end of its step, then all of it.
TEST_F(EventLogOnTheWire, ADatagramsLinesReachTheFileOnceItsStepIsOver) {
    const auto lines_in_file = [this] { return lines_in(read_all(log.str())); };
    const test_pdu ack{0, 1234, none, 1, 0, 1, 0, ""};
    ASSERT_EQ(lines_in_file(), 1u);  // log_started
    {
        const zavik::event_log::datagram_lines lines;
        zavik::event_log::process().datagram_received(zavik_header{1234, 0, 1, none, 0, 0, 0}, 2);
        EXPECT_TRUE(send(ack, {}).has_value());
        zavik::event_log::process().message_queued(0, 2, false);
        EXPECT_EQ(lines_in_file(), 1u) << "a line left before the datagram's end";
    }
    const auto events = logged();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].event(), "datagram_received");
    EXPECT_EQ(events[1].event(), "datagram_sent");
    EXPECT_EQ(events[2].event(), "message_queued");
}

// A thread that takes datagrams, each datagram's lines kept for one write,
// among threads that write theirs at once: every line whole, the file in the
// order of the lines' times, each datagram's lines in their order.
TEST_F(EventLogOnTheWire, DatagramsKeptAmongOtherThreadsLinesKeepTheFileInTimeOrder) {
    constexpr int threads = 3, lines_each = 2000, datagrams = 300;
    std::vector<std::thread> writers;
    writers.reserve(threads + 1);
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([t] {
            for (int i = 0; i < lines_each; ++i) zavik::event_log::process().message_taken(t, i % 1000);
        });
    writers.emplace_back([this] {
        const test_pdu ack{0, 1234, none, 1, 0, 1, 0, ""};
        for (int i = 0; i < datagrams; ++i) {
            const zavik::event_log::datagram_lines lines;
            zavik::event_log::process().datagram_received(
                zavik_header{1234, 0, static_cast<std::uint32_t>(i), none, 0, 0, 0}, 0);
            EXPECT_TRUE(send(ack, {}).has_value());
            zavik::event_log::process().message_queued(9, i, false);
        }
    });
    for (auto& w : writers) w.join();
    const auto events = logged();
    ASSERT_EQ(events.size(), static_cast<std::size_t>(threads * lines_each + 3 * datagrams));
    for (std::size_t i = 1; i < events.size(); ++i)
        ASSERT_LE(events[i - 1].number("t_us"), events[i].number("t_us")) << "line " << i + 1;
    std::vector<std::string> datagram_lines;
    for (const auto& e : events)
        if (e.event() != "message_taken") datagram_lines.push_back(e.event());
    ASSERT_EQ(datagram_lines.size(), static_cast<std::size_t>(3 * datagrams));
    for (std::size_t i = 0; i < datagram_lines.size(); i += 3) {
        EXPECT_EQ(datagram_lines[i], "datagram_received") << i;
        EXPECT_EQ(datagram_lines[i + 1], "datagram_sent") << i;
        EXPECT_EQ(datagram_lines[i + 2], "message_queued") << i;
    }
}

// A process killed in the middle of a datagram's step (SIGKILL) loses that
// step's lines, and only them: every step before it is in the file, whole.
TEST(EventLogKilled, ALogKilledInAStepIsWholeUpToTheStepBefore) {
    constexpr std::uint32_t whole_steps = 50;
    temp_path log{"zavik-event-killed"};
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        if (zavik_set_event_log(log.c_str()) != 0) _exit(2);
        zavik::event_log::begin(CLIENT, zavik::platform::monotonic_usec);
        for (std::uint32_t seq = 1; seq <= whole_steps; ++seq) {
            const zavik::event_log::datagram_lines lines;
            one_datagrams_lines(zavik::event_log::process(), seq);
        }
        const zavik::event_log::datagram_lines lines;
        zavik::event_log::process().datagram_received(zavik_header{0, 1234, whole_steps + 1, none, 0, 0, 0}, 4);
        zavik::event_log::process().state_changed(0, ESTABLISHED, WAITING);
        const char mid_step = 1;
        if (write(ready[1], &mid_step, 1) != 1) _exit(3);
        for (;;) pause();
    }
    close(ready[1]);
    char mid_step = 0;
    const bool reached = read(ready[0], &mid_step, 1) == 1;
    close(ready[0]);
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(reached) << "the child ended with status " << status;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    const auto events = read_event_log(log.str());  // each line whole and valid
    ASSERT_EQ(events.size(), 1 + 3 * whole_steps);
    EXPECT_EQ(events[0].event(), "log_started");
    for (std::uint32_t step = 0; step < whole_steps; ++step) {
        const std::size_t first = 1 + 3 * step;
        EXPECT_EQ(events[first].event(), "datagram_received") << step;
        EXPECT_EQ(events[first].number("seq_num"), step + 1) << step;
        EXPECT_EQ(events[first + 1].event(), "datagram_sent") << step;
        EXPECT_EQ(events[first + 2].event(), "message_queued") << step;
        EXPECT_EQ(events[first + 2].number("size"), step + 1) << step;
    }
}

// A log into a socket whose reader has gone (its other end closed) raises
// no SIGPIPE, which would end the process: the log closes, saying why.  Into
// a regular file each line is written as it is.
TEST(EventLogFileKinds, ASocketsGoneReaderEndsTheLogNotTheProcess) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    close(ends[1]);
    zavik::event_log::output out(ends[0]);
    zavik::event_log::log log(
        out, CLIENT, [] { return std::uint64_t{1}; }, 0);
    testing::internal::CaptureStderr();
    log.message_taken(0, 1);
    log.message_taken(0, 2);
    const std::string complaint = testing::internal::GetCapturedStderr();
    EXPECT_EQ(complaint, "zavik: the event log's reader has gone: no more event log\n");
    EXPECT_FALSE(out.open());
}

TEST(EventLogFileKinds, ARegularFileTakesEachLine) {
    temp_path path{"zavik-event-regular"};
    const int fd = zavik::platform::open_append(path.c_str());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(zavik::platform::kind_of_file(fd), zavik::platform::file_kind::regular);
    {
        zavik::event_log::output out(fd);
        zavik::event_log::log log(
            out, SERVER, [] { return std::uint64_t{3}; }, 0);
        log.message_taken(4, 5);
        log.state_changed(4, ESTABLISHED, CLOSED);
    }
    zavik::platform::close_file(fd);
    EXPECT_EQ(read_all(path.str()),
              "{\"t_us\":3,\"role\":\"server\",\"event\":\"message_taken\",\"fd\":4,\"size\":5}\n"
              "{\"t_us\":3,\"role\":\"server\",\"event\":\"state_changed\",\"fd\":4,\"from\":\"ESTABLISHED\","
              "\"to\":\"CLOSED\"}\n");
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
