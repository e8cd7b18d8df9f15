// The real client and server with their event logs on, under the core's loss
// emulation (ZAVIK_LOSS): every line follows the schema, the log tells what
// the trace of the same run tells, what one side sent the other received,
// and the stats and the chart read the two logs; then ZAVIK_TRACE on the
// programs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "support/event_lines.h"
#include "support/program_pair.h"

namespace {

using namespace zavik::test;
using namespace std::chrono_literals;

const std::string server_path = ZAVIK_SERVER;
const std::string client_path = ZAVIK_CLIENT;
const std::string source_dir = ZAVIK_SOURCE_DIR;

std::vector<int> numbers_after(const std::string& text, const std::string& label) {
    std::vector<int> found;
    for (auto at = text.find(label); at != std::string::npos; at = text.find(label, at + 1))
        found.push_back(std::stoi(text.substr(at + label.size())));
    return found;
}

// What a run printed and logged, each side.
struct side {
    std::string console;
    std::vector<logged_event> events;

    int count(const std::string& event, const std::string& kind = "") const {
        return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const logged_event& e) {
            return e.event() == event && (kind.empty() || e.text("kind") == kind);
        }));
    }
    int leaving(const std::string& kind) const {
        return count("datagram_sent", kind) + count("datagram_dropped", kind);
    }
    int copies(const std::string& which) const {
        return static_cast<int>(std::count_if(events.begin(), events.end(),
                                              [&](const logged_event& e) {
                                                  return e.event() == "datagram_sent" && e.text("kind") == "data" &&
                                                         e.text("copy") == which;
                                              }) +
                                std::count_if(events.begin(), events.end(), [&](const logged_event& e) {
                                    return e.event() == "datagram_dropped" && e.text("kind") == "data" &&
                                           e.text("copy") == which;
                                }));
    }
    int says(const std::string& line) const { return count_occurrences(console, line); }
};

// A datagram as both ends see it: the header fields and the payload size.
using on_wire = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                           std::int64_t, std::int64_t>;
std::vector<on_wire> datagrams(const side& s, const std::string& event) {
    std::vector<on_wire> out;
    for (const auto& e : events_named(s.events, event))
        out.emplace_back(e.number("source_port"), e.number("dest_port"), e.number("seq_num"), e.number("ack_num"),
                         e.number("syn"), e.number("ack"), e.number("fin"), e.number("payload_size"));
    std::sort(out.begin(), out.end());  // two threads of a side may log in either order
    return out;
}

std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
        EXPECT_EQ(pclose(pipe), 0) << command;
    }
    return out;
}

class LoggedSession : public ::testing::Test {
   protected:
    void run_session(const std::string& input, const std::vector<std::string>& extra_env) {
        std::vector<std::string> server_env{"ZAVIK_EVENTS=" + server_log.str()};
        std::vector<std::string> client_env{"ZAVIK_EVENTS=" + client_log.str()};
        server_env.insert(server_env.end(), extra_env.begin(), extra_env.end());
        client_env.insert(client_env.end(), extra_env.begin(), extra_env.end());
        program_pair pair({server_path, {}, server_env}, server_ready_line);
        ASSERT_TRUE(pair.server_ready);
        ASSERT_EQ(pair.run_client({client_path, {}, client_env}, input, 180s), 0);
        ASSERT_TRUE(pair.server.interrupt()) << "ended by Ctrl+C, its log must still be whole";
        server = {pair.server.output(), read_event_log(server_log.str())};
        client = {pair.client->output(), read_event_log(client_log.str())};
    }

    temp_path server_log{"zavik-server-events"};
    temp_path client_log{"zavik-client-events"};
    side server, client;
};

TEST_F(LoggedSession, UnderLossTheLogsTellWhatTheTracesTellAndWhatCrossedTheWire) {
    const std::string input = "abcd\nhello\nzavik\nlast one\n";
    run_session(input, {"ZAVIK_LOSS=30"});
    ASSERT_FALSE(HasFailure());

    // The run did meet the emulation, else the rest proves little.
    EXPECT_GT(server.count("datagram_dropped") + client.count("datagram_dropped"), 0);
    for (const side* s : {&server, &client}) {
        EXPECT_EQ(s->count("log_started"), 1);
        EXPECT_EQ(s->count("datagram_dropped"), s->says("[ZAVIK-CORE] Perte du paquet\n"));
        EXPECT_EQ(s->count("datagram_received"), s->says("pdu reçu\n"));
    }
    // Each sending the trace announces, against the log's kinds.
    EXPECT_EQ(client.leaving("syn"), client.says("timeout\n")) << "the first SYN, then one resend a look";
    EXPECT_EQ(client.says("envoi du pdu :\n"), 1);
    EXPECT_EQ(server.leaving("syn-ack"), server.says("PDU SYN ACK envoyé\n"));
    EXPECT_EQ(client.leaving("conn-ack"),
              client.says("PDU ACK de connexion envoyé\n") + client.says("PDU SYN ACK recu a nouveau\n"));
    EXPECT_EQ(server.leaving("ack"), server.says("PDU dat recu \n"));
    EXPECT_EQ(client.copies("first"), 4);
    EXPECT_EQ(client.copies("second"), 4);
    EXPECT_EQ(server.count("message_queued"), server.says("data in the buffer\n"));
    EXPECT_EQ(server.count("message_taken"), server.says("payload récupéré\n"));

    // What one side sent (and the emulation let go), the other received.
    EXPECT_EQ(datagrams(client, "datagram_sent"), datagrams(server, "datagram_received"));
    EXPECT_EQ(datagrams(server, "datagram_sent"), datagrams(client, "datagram_received"));

    // The messages, by the calls' results against the programs' own lines.
    std::vector<int> sent, taken;
    for (const auto& e : events_named(client.events, "call_returned"))
        if (e.text("call") == "zavik_send") sent.push_back(static_cast<int>(e.number("result")));
    for (const auto& e : events_named(server.events, "message_taken"))
        taken.push_back(static_cast<int>(e.number("size")));
    EXPECT_EQ(sent, numbers_after(client.console, "[HOVRA] Appel de zavik_send valeur de retour : "));
    EXPECT_EQ(taken, numbers_after(server.console, "[HOVRA] Reception d'un message de taille : "));
    EXPECT_EQ(sent, (std::vector<int>{6, 7, 7, 10}));

    // The summary and the chart of the two logs.
    const std::string logs = " '" + server_log.str() + "' '" + client_log.str() + "'";
    const std::string summary = run("python3 '" + source_dir + "/tools/zavik-stats' --json" + logs +
                                    " | python3 -c 'import json,sys; d=json.load(sys.stdin); "
                                    "print(d[\"messages\"], d[\"drops\"][\"total\"], d[\"datagrams\"][\"total\"])'");
    const int drops = server.count("datagram_dropped") + client.count("datagram_dropped");
    const int leaving = server.count("datagram_sent") + client.count("datagram_sent") + drops;
    EXPECT_EQ(summary, "4 " + std::to_string(drops) + " " + std::to_string(leaving) + "\n");
    const std::string chart = run("python3 '" + source_dir + "/tools/zavik-chart'" + logs);
    EXPECT_EQ(count_occurrences(chart, "<g class=\"datagram\""), leaving);
    EXPECT_EQ(count_occurrences(chart, "data-dropped=\"yes\""), drops);
}

// Session mode names its connection ACK as the default mode does: the first
// one, and each one that answers a SYN-ACK again, is a conn-ack, not an ack.
TEST_F(LoggedSession, InSessionModeTheConnectionAckIsLoggedAsConnAck) {
    run_session("abcd\nhello\n", {"ZAVIK_OPTIONS=session=1", "ZAVIK_LOSS=30"});
    ASSERT_FALSE(HasFailure());
    const int announced = client.says("PDU ACK de connexion envoyé\n") + client.says("PDU SYN ACK recu a nouveau\n");
    EXPECT_GE(announced, 1);
    EXPECT_EQ(client.leaving("conn-ack"), announced);
    EXPECT_EQ(client.leaving("ack"), 0) << "the client acknowledges no data: every ACK it sent is a connection ACK";
}

struct trace_case {
    const char* name;
    bool to_file;  // else off
};
void PrintTo(const trace_case& c, std::ostream* os) { *os << c.name; }

class ProgramsTraceSwitch : public ::testing::TestWithParam<trace_case> {};

bool only_own_lines(const std::string& console) {
    static const std::regex own("^\\[HOVRA\\] ");
    std::size_t start = 0;
    while (start < console.size()) {
        const std::size_t end = console.find('\n', start);
        const std::string line = console.substr(start, end - start);
        if (!std::regex_search(line, own)) return false;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return true;
}

TEST_P(ProgramsTraceSwitch, LeavesOnlyTheProgramsOwnLinesOnStandardOutput) {
    temp_path server_trace{"zavik-server-trace"}, client_trace{"zavik-client-trace"};
    const auto setting = [&](const temp_path& file) {
        return std::string("ZAVIK_TRACE=") + (GetParam().to_file ? file.str() : "off");
    };
    program_pair pair({server_path, {}, {setting(server_trace)}}, server_ready_line);
    ASSERT_TRUE(pair.server_ready);
    ASSERT_EQ(pair.run_client({client_path, {}, {setting(client_trace)}}, "abcd\nxy\n", 60s), 0);
    ASSERT_TRUE(pair.server.interrupt());

    EXPECT_TRUE(only_own_lines(pair.server.output())) << pair.server.output();
    EXPECT_TRUE(only_own_lines(pair.client->output())) << pair.client->output();
    EXPECT_EQ(numbers_after(pair.server.output(), "[HOVRA] Reception d'un message de taille : "),
              (std::vector<int>{6, 4}));
    EXPECT_EQ(pair.server.occurrences("[HOVRA] Message Recu : abcd\n"), 1);
    const std::string server_text = read_all(server_trace.str()), client_text = read_all(client_trace.str());
    if (!GetParam().to_file) {
        EXPECT_EQ(server_text + client_text, "");
        return;
    }
    EXPECT_EQ(server_text.find("[HOVRA]"), std::string::npos);
    EXPECT_EQ(client_text.find("[HOVRA]"), std::string::npos);
    EXPECT_EQ(count_occurrences(server_text, "Payload Data: abcd\n"), 2) << "both copies";
    EXPECT_NE(server_text.find("PDU ACK de connexion recu, connexion etablie\n"), std::string::npos);
    EXPECT_NE(client_text.find("envoi du pdu :\n"), std::string::npos);
    EXPECT_NE(client_text.find("[ZAVIK] Appel de la fonction :  zavik_close\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Settings, ProgramsTraceSwitch,
                         ::testing::Values(trace_case{"off", false}, trace_case{"file", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A log named by a FIFO that nobody reads is refused at once, with the
// message of an unwritable file, instead of holding the program in open
// before its first line.
TEST(ProgramsLogs, AFifoWithoutAReaderIsRefusedWithoutWaiting) {
    temp_path events{"zavik-events-fifo"}, trace{"zavik-trace-fifo"};
    ASSERT_EQ(mkfifo(events.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(trace.c_str(), 0600), 0);
    program server(server_path, "", {}, true, {"ZAVIK_EVENTS=" + events.str(), "ZAVIK_TRACE=" + trace.str()});
    EXPECT_TRUE(server.wait_output(server_ready_line, 1, 20s));
    const std::string errors = server.error_output();
    // The reason of a FIFO without a reader, as the trace's line gives it.
    EXPECT_NE(errors.find("zavik: cannot open the event log " + events.str() + " (" + std::strerror(ENXIO) +
                          "): no event log\n"),
              std::string::npos)
        << errors;
    EXPECT_NE(errors.find("zavik: cannot open the trace file " + trace.str() + " ("), std::string::npos) << errors;
    EXPECT_TRUE(server.wait_output("[ZAVIK-CORE] Demarrage du thread de reception reseau...\n"))
        << "the trace stays on standard output";
    EXPECT_TRUE(server.interrupt());
}

// A log or trace whose reader goes away after its first bytes: the server
// says so once on standard error and goes on serving; it is never ended by
// SIGPIPE.
struct gone_case {
    const char* name;
    const char* fifo_stem;
    const char* variable;
    const char* said;
};
void PrintTo(const gone_case& c, std::ostream* os) { *os << c.name; }

class ProgramsLogReaderGone : public ::testing::TestWithParam<gone_case> {};

TEST_P(ProgramsLogReaderGone, ClosesTheLogWithOneLineAndTheServerGoesOn) {
    const gone_case& c = GetParam();
#if defined(__SANITIZE_THREAD__)
    // Under the thread sanitizer's runtime the trace's case hangs when the
    // suite runs at full load (its stream is a stdio cookie stream); the
    // default and address-sanitizer builds run it.
    if (std::string(c.variable) == "ZAVIK_TRACE") GTEST_SKIP() << "not under the thread sanitizer";
#endif
    temp_path fifo{c.fifo_stem};
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A reader that takes the first bytes and leaves, as head -c 100 does:
    // open before the server starts, gone before the client comes.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // not the server's too
    ASSERT_GE(reader, 0);
    const std::string fast = "ZAVIK_OPTIONS=prompt=1,period_ms=50";
    program server(server_path, "", {}, true, {std::string(c.variable) + "=" + fifo.str(), fast});
    ASSERT_TRUE(server.wait_output(server_ready_line, 1, 60s));
    char first[100];
    EXPECT_GT(read(reader, first, sizeof first), 0) << "the server wrote its first lines";
    close(reader);
    std::string input;
    for (int i = 0; i < 20; ++i) input += "line " + std::to_string(i) + "\n";
    program client(client_path, input, {}, false, {fast});
    ASSERT_EQ(client.wait_exit(120s), 0);
    ASSERT_TRUE(server.wait_output("[HOVRA] Message Recu : line 19\n", 1, 30s)) << "the server went on";
    EXPECT_TRUE(server.interrupt()) << "still running, not ended by SIGPIPE";
    EXPECT_EQ(count_occurrences(server.error_output(), std::string("zavik: ") + c.said + "\n"), 1)
        << server.error_output();
}

INSTANTIATE_TEST_SUITE_P(Sinks, ProgramsLogReaderGone,
                         ::testing::Values(gone_case{"events", "zavik-gone-events", "ZAVIK_EVENTS",
                                                     "the event log's reader has gone: no more event log"},
                                           gone_case{"trace", "zavik-gone-trace", "ZAVIK_TRACE",
                                                     "the trace's reader has gone: no more trace"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
