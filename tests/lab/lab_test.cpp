// zavik-lab as a user runs it: the same seed gives the same bytes, drops
// chosen by number give the schedule worked out by hand, the default rule
// holds on links that keep order and fails with late datagrams, and bad
// usage gets status 2 with a message.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "lab_run.h"
#include "support/event_lines.h"
#include "support/process.h"

namespace {

using zavik::test::count_occurrences;
using zavik::test::program;

using zavik::test::lab_run;
using zavik::test::read_file;
using zavik::test::run_lab;

// The value of a top-level field of the --json object, as text.
std::string field(const std::string& json, const std::string& name) {
    const std::string key = "\"" + name + "\":";
    const auto at = json.find(key);
    if (at == std::string::npos) return "(absent)";
    const auto start = at + key.size();
    const auto end = json.find_first_of(",}", start);
    return json.substr(start, end - start);
}

double number(const std::string& json, const std::string& name) { return std::atof(field(json, name).c_str()); }

// ---- determinism -----------------------------------------------------------

struct determinism_case {
    const char* name;
    std::vector<std::string> args;
};
void PrintTo(const determinism_case& c, std::ostream* os) {
    *os << c.name << ":";
    for (const std::string& arg : c.args) *os << ' ' << arg;
}

class Determinism : public ::testing::TestWithParam<determinism_case> {};

TEST_P(Determinism, TwoRunsGiveTheSameTraceCaptureAndSummary) {
    const std::string name = GetParam().name;
    const std::string traces[2] = {"lab-trace-" + name + "-1.txt", "lab-trace-" + name + "-2.txt"};
    const std::string captures[2] = {"lab-capture-" + name + "-1.pcap", "lab-capture-" + name + "-2.pcap"};
    lab_run runs[2];
    for (int i = 0; i < 2; ++i) {
        std::vector<std::string> args = GetParam().args;
        args.insert(args.end(), {"--trace", traces[i], "--pcap", captures[i], "--json"});
        runs[i] = run_lab(args);
    }
    const std::string first = read_file(traces[0]), second = read_file(traces[1]);
    const std::string first_capture = read_file(captures[0]), second_capture = read_file(captures[1]);
    EXPECT_EQ(runs[0].status, runs[1].status);
    EXPECT_EQ(runs[0].out, runs[1].out);
    EXPECT_NE(first.find("[LAB]"), std::string::npos);
    EXPECT_NE(first.find("[ZAVIK]"), std::string::npos) << "the engine's own trace is in it";
    EXPECT_TRUE(first == second) << "the traces differ (" << first.size() << " and " << second.size() << " bytes)";
    EXPECT_GT(first_capture.size(), 24u);
    EXPECT_TRUE(first_capture == second_capture) << "the captures differ";
    for (const auto& path : traces) std::remove(path.c_str());
    for (const auto& path : captures) std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Lab, Determinism,
    ::testing::Values(determinism_case{"loss", {"--seed", "7", "--loss", "30", "--messages", "30"}},
                      determinism_case{"everything",
                                       {"--seed", "11", "--loss", "20", "--dup", "10", "--delay", "5-400", "--late",
                                        "10:500-2000", "--partition", "3-6", "--messages", "30"}},
                      determinism_case{"preempt", {"--seed", "250", "--preempt", "--loss", "30", "--messages", "10"}},
                      determinism_case{"echo", {"--seed", "3", "--echo", "--loss", "25", "--messages", "15"}},
                      determinism_case{"core_loss", {"--seed", "5", "--core-loss", "30", "--messages", "15"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Lab, ReplayPrintsTheSameTraceAsTheSeedsSessionWithATraceFile) {
    const std::vector<std::string> settings{"--loss", "30", "--messages", "8", "--preempt"};
    std::vector<std::string> replay{"--replay", "42"}, traced{"--seed", "42", "--trace", "lab-replay.txt"};
    replay.insert(replay.end(), settings.begin(), settings.end());
    traced.insert(traced.end(), settings.begin(), settings.end());
    const lab_run replayed = run_lab(replay);
    const lab_run with_file = run_lab(traced);
    const std::string trace = read_file("lab-replay.txt");
    std::remove("lab-replay.txt");
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(replayed.out, trace + with_file.out) << "the trace, then the same summary";
}

// The capture holds every datagram sent, lost ones too, at its virtual time,
// as a capture on the loopback would; zavik-chart draws it.
TEST(Lab, CaptureHoldsEveryDatagramSentAndTheChartDrawsIt) {
    const lab_run run = run_lab({"--messages", "2", "--delay", "10", "--drop-to-server", "1,4,5", "--json", "--pcap",
                                 "lab-chart.pcap", "--chart", "lab-chart.svg"});
    const std::string pcap = read_file("lab-chart.pcap"), svg = read_file("lab-chart.svg");
    std::remove("lab-chart.pcap");
    std::remove("lab-chart.svg");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    ASSERT_GE(pcap.size(), 24u);
    std::vector<double> stamps;
    for (std::size_t at = 24; at + 16 <= pcap.size();) {
        auto u32 = [&](std::size_t i) {
            return static_cast<std::uint32_t>(static_cast<unsigned char>(pcap[i])) |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(pcap[i + 1])) << 8 |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(pcap[i + 2])) << 16 |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(pcap[i + 3])) << 24;
        };
        stamps.push_back(u32(at) + u32(at + 4) / 1e6);
        at += 16 + u32(at + 8);
    }
    EXPECT_EQ(stamps.size(), 12u) << "8 to the server, 4 to the client, as worked out below";
    ASSERT_GE(stamps.size(), 2u);
    EXPECT_DOUBLE_EQ(stamps[0], 0.0) << "the first SYN";
    EXPECT_DOUBLE_EQ(stamps[1], 1.0) << "the SYN resent at the first look";
    EXPECT_EQ(svg.rfind("<svg", 0), 0u) << svg.substr(0, 200);
    EXPECT_GE(count_occurrences(svg, "resend"), 2) << "the SYN and message 1 were resent";
}

// The same schedule as a page: zavik-view reads the session's event log, and
// the three datagrams lost by number are lost on the way, seen by no receiver.
TEST(Lab, ViewWritesThePageOfTheSessionFromItsEventLog) {
    const lab_run run =
        run_lab({"--messages", "2", "--delay", "10", "--drop-to-server", "1,4,5", "--view", "lab-view.html"});
    const std::string page = read_file("lab-view.html");
    std::remove("lab-view.html");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u) << page.substr(0, 200);
    EXPECT_NE(
        page.find("\"summary\":{\"messages\":2,\"datagrams\":12,\"dropped\":3,\"emulation_dropped\":0,\"lost\":3,"),
        std::string::npos)
        << "12 sent, 3 of them lost, as worked out below";
    EXPECT_EQ(count_occurrences(page, "lost on the way: never received"), 1) << "the fate, named once";
}

// ---- a schedule worked out by hand --------------------------------------------
// One-way delay 10 ms, period 1 s.  The client's first look at its SYN is at
// 1 s and every zavik_send returns at a look, a whole number of seconds after
// it started; each message's two first copies go out together.

struct schedule_case {
    const char* name;
    std::vector<std::string> args;
    double virtual_seconds;
    double mean, max;
    int to_server, to_client, lost, resends;
};
void PrintTo(const schedule_case& c, std::ostream* os) {
    *os << c.name << ":";
    for (const std::string& arg : c.args) *os << ' ' << arg;
}

class HandWorkedSchedule : public ::testing::TestWithParam<schedule_case> {};

TEST_P(HandWorkedSchedule, GivesTheTimesAndCountsWorkedOut) {
    const schedule_case& c = GetParam();
    std::vector<std::string> args{"--delay", "10", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const lab_run run = run_lab(args);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(field(run.out, "exactly_once_in_order"), "true");
    EXPECT_DOUBLE_EQ(number(run.out, "virtual_seconds"), c.virtual_seconds);
    EXPECT_DOUBLE_EQ(number(run.out, "mean_s_per_message"), c.mean);
    EXPECT_DOUBLE_EQ(number(run.out, "max_s_per_message"), c.max);
    const auto to_server = run.out.substr(run.out.find("\"to_server\""));
    const auto to_client = run.out.substr(run.out.find("\"to_client\""));
    EXPECT_EQ(number(to_server, "SYN") + number(to_server, "ACK") + number(to_server, "DATA"), c.to_server);
    EXPECT_EQ(number(to_client, "SYN-ACK") + number(to_client, "ACK"), c.to_client);
    EXPECT_EQ(number(run.out, "datagrams_sent"), c.to_server + c.to_client);
    EXPECT_EQ(number(run.out, "datagrams_lost"), c.lost);
    EXPECT_EQ(number(run.out, "resends"), c.resends);
}

INSTANTIATE_TEST_SUITE_P(
    Lab, HandWorkedSchedule,
    ::testing::Values(
        // Connected at the look of 1 s; three messages of one period: 4 s.
        // To the server: SYN, ACK, 3 x 2 copies; to the client: SYN-ACK, 6 ACKs.
        schedule_case{"no_loss", {"--messages", "3"}, 4.0, 1.0, 1.0, 8, 7, 0, 0},
        // SYN lost: resent at 1 s, SYN-ACK at 1.01, ACK at 1.02, connected at
        // the look of 2 s.  Both copies of message 1 lost: resent at 3 s,
        // returned at 4 s (2 s).  Message 2: 4 s to 5 s.
        // To the server: SYN x2, ACK, DATA 2+1+2; to the client: SYN-ACK, ACK x3.
        schedule_case{
            "syn_and_first_copies_lost", {"--messages", "2", "--drop-to-server", "1,4,5"}, 5.0, 1.5, 2.0, 8, 4, 3, 2},
        // As above, and both ACKs of message 2 lost (to the client, numbers 3
        // and 4): resent at 5 s, its copy acknowledged again, returned at 6 s.
        schedule_case{"acks_lost_too",
                      {"--messages", "2", "--drop-to-server", "1,4,5", "--drop-to-client", "3,4"},
                      6.0,
                      2.0,
                      2.0,
                      9,
                      5,
                      5,
                      3},
        // SYN-ACK lost: the client resends its SYN at 1 s (ignored, SYN_RECEIVED),
        // the server's cycle resends the SYN-ACK at 1.01 s; connected at 2 s,
        // message 1 from 2 s to 3 s.
        schedule_case{"syn_ack_lost", {"--messages", "1", "--drop-to-client", "1"}, 3.0, 1.0, 1.0, 5, 4, 1, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// The laboratory's generator, written again here from its definition:
// splitmix64 over a state started from the seed and the stream (the
// direction: 0 towards the server), six draws a datagram, the first of which
// decides its loss.
class link_draws {
   public:
    link_draws(std::uint64_t seed, std::uint64_t stream)
        : state_(seed * 0x9E3779B97F4A7C15ull ^ (stream + 1) * 0xD1B54A32D192ED03ull) {}
    bool next_datagram_lost(double loss) {
        const bool lost = static_cast<double>(next() >> 11) * 0x1.0p-53 < loss;
        for (int skipped = 0; skipped < 5; ++skipped) next();
        return lost;
    }

   private:
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::uint64_t state_;
};

// A seed whose first datagrams to the server, at 50 % loss, go kept, kept,
// lost, lost, kept: the SYN and the connection ACK arrive (connected at the
// look of 1 s), both copies of the message sent at 1 s are lost, the resend
// at 2 s arrives, and zavik_send returns at the look of 3 s.
TEST(Lab, ASeedWhoseDropsAreKnownGivesTheScheduleWorkedOutByHand) {
    const std::vector<bool> wanted{false, false, true, true, false};
    std::uint64_t seed = 0;
    for (std::uint64_t candidate = 1; candidate < 100000 && seed == 0; ++candidate) {
        link_draws draws(candidate, 0);
        bool matches = true;
        for (bool lost : wanted) matches = matches && draws.next_datagram_lost(0.5) == lost;
        if (matches) seed = candidate;
    }
    ASSERT_NE(seed, 0u);
    const lab_run run = run_lab(
        {"--seed", std::to_string(seed), "--loss-to-server", "50", "--delay", "10", "--messages", "1", "--json"});
    ASSERT_EQ(run.status, 0) << "seed " << seed << "\n" << run.out << run.err;
    EXPECT_DOUBLE_EQ(number(run.out, "virtual_seconds"), 3.0) << "seed " << seed;
    EXPECT_DOUBLE_EQ(number(run.out, "mean_s_per_message"), 2.0);
    EXPECT_EQ(number(run.out, "datagrams_sent"), 5 + 2) << "SYN, ACK, three copies; SYN-ACK, one ACK";
    EXPECT_EQ(number(run.out, "datagrams_lost"), 2);
    EXPECT_EQ(number(run.out, "resends"), 1);
}

// With echo, the client's two ACKs of the answer are datagrams 5 and 6 to the
// server (after SYN, connection ACK and the message's two copies).  Lost, the
// server resends its answer to a client that has closed, which never answers:
// the session ends all the same, naming the loop it leaves.
TEST(Lab, EchoNamesTheServersLoopLeftResendingToAClosedClient) {
    const lab_run answered = run_lab({"--echo", "--messages", "1", "--delay", "10", "--json"});
    const lab_run unanswered =
        run_lab({"--echo", "--messages", "1", "--delay", "10", "--drop-to-server", "5,6", "--json"});
    for (const lab_run* run : {&answered, &unanswered}) {
        EXPECT_EQ(run->status, 0) << run->out << run->err;
        EXPECT_EQ(field(run->out, "exactly_once_in_order"), "true");
        EXPECT_DOUBLE_EQ(number(run->out, "virtual_seconds"), 2.0) << "connected at 1 s, answered by the look of 2 s";
    }
    EXPECT_EQ(field(answered.out, "left_resending"), "\"\"");
    EXPECT_EQ(field(unanswered.out, "left_resending"), "\"server application\"");
}

// ---- the default rule: holds where order is kept, fails on late datagrams -----

TEST(Lab, DefaultRuleDeliversExactlyOnceOnLinksThatKeepOrder) {
    const lab_run run = run_lab({"--seeds", "1-300", "--mixed", "--messages", "20"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("300 sessions, 0 broke exactly-once in-order delivery, 0 did not finish"), std::string::npos)
        << run.out;
}

TEST(Lab, PreemptedSessionsOfTheEngineDeliverExactlyOnce) {
    const lab_run run = run_lab({"--seeds", "1-300", "--preempt", "--loss", "30", "--messages", "5"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("300 sessions, 0 broke"), std::string::npos) << run.out;
}

// Preemption shuffles what is due at one moment, but a link keeps order:
// two datagrams of one link reaching a side at once arrive as sent, or the
// default's one-bit numbers take a second copy for a new message.
TEST(Lab, PreemptionKeepsTheOrderOfALink) {
    const lab_run run = run_lab({"--seeds", "1-3000", "--mixed", "--preempt"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("3000 sessions, 0 broke exactly-once in-order delivery, 0 did not finish"),
              std::string::npos)
        << run.out;
}

// The options' waits and session mode under the same schedules: prompt
// returns wake on the reception thread's state change, session mode numbers
// and closes; preemption once found session mode taking a SYN on a bound
// socket that was not yet accepting.
struct options_case {
    const char* name;
    std::vector<std::string> args;
};

void PrintTo(const options_case& c, std::ostream* os) { *os << c.name; }

class LabOptions : public ::testing::TestWithParam<options_case> {};

TEST_P(LabOptions, DeliverExactlyOnceAndFinish) {
    std::vector<std::string> args{"--seeds", "1-200"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    const lab_run run = run_lab(args);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("200 sessions, 0 broke exactly-once in-order delivery, 0 did not finish"), std::string::npos)
        << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Settings, LabOptions,
    ::testing::Values(
        options_case{"prompt_mixed_echo", {"--mixed", "--echo", "--options", "prompt=1,period_ms=200"}},
        options_case{"prompt_preempted", {"--preempt", "--loss", "30", "--messages", "5", "--options", "prompt=1"}},
        options_case{"session_mixed_echo", {"--mixed", "--echo", "--options", "session=1,prompt=1,period_ms=200"}},
        options_case{"session_preempted", {"--preempt", "--loss", "30", "--messages", "5", "--options", "session=1"}},
        options_case{
            "session_late_lossy_duplicating",
            {"--late", "10:1000-4000", "--loss", "10", "--dup", "5", "--messages", "20", "--options", "session=1"}},
        // A window's sends return before their ACK: what a close or a later
        // send reports lost is allowed at most once, the rest is owed.
        options_case{"go_back_n_mixed", {"--mixed", "--options", "session=1,window=32"}},
        options_case{"selective_mixed", {"--mixed", "--options", "session=1,window=32,arq=selective-repeat"}},
        options_case{"go_back_n_mixed_retries", {"--mixed", "--options", "session=1,window=16,retries=2"}},
        options_case{"selective_mixed_retries",
                     {"--mixed", "--options", "session=1,window=16,arq=selective-repeat,retries=2"}},
        options_case{"go_back_n_mixed_prompt_echo",
                     {"--mixed", "--echo", "--options", "session=1,window=8,prompt=1,period_ms=200"}},
        options_case{
            "selective_preempted",
            {"--preempt", "--loss", "30", "--messages", "30", "--options", "session=1,window=8,arq=selective-repeat"}},
        options_case{"go_back_n_late_duplicating",
                     {"--late", "10:1000-4000", "--loss", "10", "--dup", "5", "--messages", "40", "--options",
                      "session=1,window=8"}}),
    [](const auto& info) { return std::string(info.param.name); });

const std::vector<std::string> late_settings{"--late", "10:1000-3000", "--messages", "20"};

// The seeds of --seeds 1-60 with late datagrams that the default delivers wrong.
std::vector<std::string> seeds_broken_by_late_datagrams(lab_run& run) {
    std::vector<std::string> args{"--seeds", "1-60"};
    args.insert(args.end(), late_settings.begin(), late_settings.end());
    run = run_lab(args);
    std::vector<std::string> seeds;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("seed ", 0) == 0) seeds.push_back(line.substr(5, line.find(':') - 5));
    }
    return seeds;
}

TEST(Lab, LateDatagramsMakeTheDefaultTakeACopyForANewMessage) {
    lab_run run;
    const std::vector<std::string> seeds = seeds_broken_by_late_datagrams(run);
    EXPECT_EQ(run.status, 1) << run.out;
    ASSERT_FALSE(seeds.empty()) << run.out;
    EXPECT_GE(count_occurrences(run.out, "is a second copy of message"), 1) << run.out;
    std::vector<std::string> replay{"--replay", seeds.front(), "--json", "--trace", "/dev/null"};
    replay.insert(replay.end(), late_settings.begin(), late_settings.end());
    const lab_run replayed = run_lab(replay);
    EXPECT_EQ(replayed.status, 1);
    EXPECT_EQ(field(replayed.out, "exactly_once_in_order"), "false");
    EXPECT_EQ(field(replayed.out, "finished"), "true");
}

// The other half: with session numbers (the option session=1), the same seeds
// deliver every message exactly once, and the late copies that the default
// took are dropped by their numbers.  It runs once the engine takes options.
TEST(Lab, SessionNumbersPassTheSeedsThatLateDatagramsBreak) {
    const lab_run probe = run_lab({"--options", "session=1", "--messages", "1"});
    if (probe.status == 2 && probe.err.find("takes no options") != std::string::npos)
        GTEST_SKIP() << "this engine takes no options yet";
    lab_run run;
    const std::vector<std::string> seeds = seeds_broken_by_late_datagrams(run);
    ASSERT_FALSE(seeds.empty());
    int dropped_by_number = 0;
    for (const std::string& seed : seeds) {
        std::vector<std::string> args{"--seed", seed, "--options", "session=1", "--json", "--trace", "lab-late.txt"};
        args.insert(args.end(), late_settings.begin(), late_settings.end());
        const lab_run with_sessions = run_lab(args);
        const std::string trace = read_file("lab-late.txt");
        std::remove("lab-late.txt");
        EXPECT_EQ(with_sessions.status, 0) << "seed " << seed << "\n" << with_sessions.out << with_sessions.err;
        EXPECT_EQ(field(with_sessions.out, "exactly_once_in_order"), "true") << "seed " << seed;
        EXPECT_EQ(field(with_sessions.out, "finished"), "true") << "seed " << seed;
        EXPECT_EQ(count_occurrences(trace, "abandon : connexion perdue"), 0)
            << "a late datagram ended a send: " << seed;
        dropped_by_number += count_occurrences(trace, "PDU dat hors fenetre : ignore sans reponse");
    }
    EXPECT_GE(dropped_by_number, 1) << "no late copy met the session numbers";
}

// ---- exit statuses ------------------------------------------------------------

struct status_case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* says;  // on the standard error for 2, on the standard output otherwise
};
void PrintTo(const status_case& c, std::ostream* os) {
    *os << c.name << ":";
    for (const std::string& arg : c.args) *os << ' ' << arg;
}

class ExitStatus : public ::testing::TestWithParam<status_case> {};

TEST_P(ExitStatus, SaysWhatHappened) {
    const status_case& c = GetParam();
    const lab_run run = run_lab(c.args);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    const std::string& said = c.status == 2 ? run.err : run.out;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    if (c.status == 2) {
        EXPECT_TRUE(run.out.empty()) << run.out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lab, ExitStatus,
    ::testing::Values(
        status_case{"delivered", {"--messages", "5", "--loss", "20"}, 0, "every message exactly once and in order"},
        status_case{"late_copy_taken", {"--seed", "1", "--late", "20:1000-3000", "--messages", "20"}, 1, "first wrong"},
        status_case{"bound_reached", {"--messages", "50", "--bound", "10"}, 1, "the bound was reached"},
        status_case{
            "partition_for_ever", {"--messages", "3", "--partition", "0-100000", "--bound", "60"}, 1, "did not finish"},
        status_case{"help", {"--help"}, 0, "usage: zavik-lab"},
        status_case{"version", {"--version"}, 0, "zavik-lab (zavik) " ZAVIK_PROJECT_VERSION "\n"},
        status_case{"unknown_option", {"--lose", "30"}, 2, "--lose: unknown option"},
        status_case{"not_an_option", {"30"}, 2, "30: not an option"},
        status_case{"missing_value", {"--loss"}, 2, "--loss: needs a value"},
        status_case{"unknown_option_last", {"--bogus"}, 2, "--bogus: unknown option"},
        status_case{"loss_above_100", {"--loss", "150"}, 2, "expected a percentage, 0 to 100"},
        status_case{"loss_not_a_number", {"--loss-to-server", "ten"}, 2, "expected a percentage"},
        status_case{"delay_backwards", {"--delay", "50-10"}, 2, "MS or MIN-MAX"},
        status_case{"late_without_range", {"--late", "10"}, 2, "P:MIN-MAX"},
        status_case{"partition_backwards", {"--partition", "9-3"}, 2, "FROM-TO"},
        status_case{"drop_both_ways", {"--drop", "1"}, 2, "--drop: unknown option"},
        status_case{"drop_number_zero", {"--drop-to-server", "0"}, 2, "datagram numbers from 1"},
        status_case{"seeds_of_every_number", {"--seeds", "0-18446744073709551615"}, 2, "--seeds"},
        status_case{"no_messages", {"--messages", "0"}, 2, "expected a count"},
        status_case{"seeds_backwards", {"--seeds", "9-3"}, 2, "expected A-B"},
        status_case{"two_modes", {"--seeds", "1-3", "--replay", "2"}, 2, "one at a time"},
        status_case{"sweep_of_no_setting", {"--sweep", "jitter=1,2"}, 2, "expected loss=L1,L2"},
        status_case{"sweep_of_a_broken_period", {"--sweep", "period_ms=0.5"}, 2, "period_ms=MS1"},
        status_case{"sweep_at_100", {"--sweep", "loss=0,100"}, 2, "each below 100"},
        status_case{"plot_without_sweep", {"--plot", "x.svg"}, 2, "--plot"},
        status_case{"mixed_alone", {"--mixed"}, 2, "--mixed"},
        status_case{"core_loss_above_100", {"--core-loss", "101"}, 2, "a whole percentage"},
        status_case{"pcap_unwritable", {"--pcap", "/nonexistent/dir/x.pcap"}, 2, "--pcap"},
        status_case{"chart_of_seeds", {"--seeds", "1-2", "--chart", "x.svg"}, 2, "for one session"},
        status_case{"jobs_zero", {"--seeds", "1-2", "--jobs", "0"}, 2, "a count from 1 to 1024"},
        status_case{"jobs_without_seeds", {"--jobs", "2"}, 2, "--jobs and --shard: for --seeds"},
        status_case{"shard_beyond_its_count", {"--seeds", "1-9", "--shard", "5/4"}, 2, "K/N, 1 <= K <= N"},
        status_case{"shard_without_a_count", {"--seeds", "1-9", "--shard", "2"}, 2, "K/N, 1 <= K <= N"},
        status_case{"merge_of_nothing", {"--merge"}, 2, "--merge: needs the files"},
        status_case{"merge_while_running", {"--merge", "a.jsonl", "--seeds", "1-2"}, 2, "--merge: adds up campaigns"},
        status_case{"view_of_sweep", {"--sweep", "loss=0,10", "--view", "x.html"}, 2, "for one session"},
        status_case{"view_unwritable", {"--messages", "1", "--view", "/nonexistent/dir/x.html"}, 2, "--view"},
        status_case{
            "json_of_seeds", {"--seeds", "1-2", "--json"}, 0, "{\"campaign\":{\"first_seed\":1,\"last_seed\":2,"},
        status_case{"bound_zero", {"--bound", "0"}, 2, "seconds above 0"},
        status_case{"server_closes_by_default", {"--server-closes"}, 2, "--server-closes: for session mode"},
        status_case{
            "fake_failure_of_nothing", {"--fake-failure", "recv"}, 2, "connect, send, fin, slow, one-copy or chatty"},
        status_case{"trace_unwritable", {"--trace", "/nonexistent/dir/trace.txt"}, 2, "cannot write it"},
        status_case{"sweep_of_one_key_twice", {"--sweep", "loss=0,10", "--sweep", "loss=20"}, 2, "swept twice"},
        status_case{
            "three_sweeps", {"--sweep", "loss=0", "--sweep", "delay=1", "--sweep", "dup=1"}, 2, "--sweep: at most two"},
        status_case{"plot_to_a_dash", {"--sweep", "loss=0", "--plot", "-"}, 2, "--plot -: the standard output"},
        status_case{"chart_to_a_dash", {"--messages", "1", "--chart", "-"}, 2, "--chart -: the standard output"},
        status_case{"view_to_a_dash", {"--messages", "1", "--view", "-"}, 2, "--view -: the standard output"},
        status_case{"pcap_to_a_dash", {"--messages", "1", "--pcap", "-"}, 2, "--pcap -: the standard output"},
        status_case{"records_to_a_dash", {"--messages", "1", "--records", "-"}, 2, "--records -: the standard output"},
        status_case{"runs_per_point_without_a_sweep", {"--runs-per-point", "3"}, 2, "--runs-per-point: for --sweep"},
        status_case{"one_run_per_point", {"--sweep", "loss=0", "--runs-per-point", "1"}, 2, "an interval needs two"},
        status_case{"runs_per_point_traced",
                    {"--sweep", "loss=0", "--runs-per-point", "2", "--trace", "-"},
                    2,
                    "keep no trace or event log"},
        status_case{"events_to_a_dash", {"--messages", "1", "--events", "-"}, 2, "--events -: the standard output"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the verdict on a call's -1 -------------------------------------------------

// A call may return -1 only when its resends (retries=N) ran out, or a reset
// or a crash ended its connection: an engine whose connects or sends fail
// otherwise (--fake-failure puts a broken engine's -1 in place of the
// engine's result) is broken, where one that gives up for a reason is not.
// The summary counts the sends that returned their size, not those asked for.
struct call_case {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* says;
};
void PrintTo(const call_case& c, std::ostream* os) {
    *os << c.name << ":";
    for (const std::string& arg : c.args) *os << ' ' << arg;
}

class CallVerdict : public ::testing::TestWithParam<call_case> {};

TEST_P(CallVerdict, CallsAFailureWithoutAReasonBroken) {
    const call_case& c = GetParam();
    const lab_run run = run_lab(c.args);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Lab, CallVerdict,
    ::testing::Values(
        call_case{"connect_fails_without_retries",
                  {"--fake-failure", "connect"},
                  1,
                  "first wrong         zavik_connect of connection 1 failed, which never gives up without retries"},
        call_case{"connect_fails_before_its_resends_ran_out",
                  {"--fake-failure", "connect", "--options", "retries=8"},
                  1,
                  "first wrong         zavik_connect of connection 1 failed before its resends ran out"},
        call_case{"session_send_fails_though_acknowledged",
                  {"--fake-failure", "send", "--options", "session=1,retries=8"},
                  1,
                  "zavik_send of message 1 failed on connection 1 before its resends ran out, with no reset or crash"},
        call_case{"default_send_fails_though_acknowledged",
                  {"--fake-failure", "send", "--options", "retries=8", "--seeds", "1-3"},
                  1,
                  "seed 1: zavik_send of message 1 failed on connection 1 before its resends ran out"},
        call_case{"window_send_fails_though_acknowledged",
                  {"--fake-failure", "send", "--options", "session=1,window=4,retries=8"},
                  1,
                  "zavik_send of message 1 failed on connection 1 before its resends ran out"},
        call_case{"connect_gives_up_on_total_loss",
                  {"--options", "retries=0", "--loss", "100"},
                  0,
                  "messages            0 sent, 0 delivered: every message exactly once and in order"},
        call_case{"session_connect_gives_up_on_total_loss",
                  {"--options", "session=1,retries=2", "--loss", "100"},
                  0,
                  "messages            0 sent, 0 delivered: every message exactly once and in order"},
        call_case{"send_gives_up_in_a_partition",
                  {"--options", "session=1,retries=2", "--partition", "5-100"},
                  0,
                  "messages            4 sent, 4 delivered: every message exactly once and in order"},
        call_case{"window_gives_up_in_a_partition",
                  {"--options", "session=1,window=4,retries=2", "--partition", "1-100", "--messages", "40"},
                  0,
                  "messages            4 sent, 0 acknowledged, 0 delivered: every message exactly once and in order"},
        call_case{"send_ended_by_a_crash",
                  {"--options", "retries=2", "--crash", "server@3", "--messages", "10"},
                  0,
                  "messages            2 sent, 2 delivered: every message exactly once and in order"}),
    [](const auto& info) { return std::string(info.param.name); });

// A stop-and-wait zavik_send returns at the look after its ACK reached the
// client (with prompt returns, at once) and sends its message twice at
// once, then once a look: an engine that misses its first ACK, sends one
// copy, or each copy twice, delivers every message and is still called
// beyond the design's bounds, seed by seed with its figures, and a campaign
// of a correct engine is not.
struct bounds_case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::vector<const char*> says;
};

void PrintTo(const bounds_case& c, std::ostream* os) { *os << c.name; }

class BoundsVerdict : public ::testing::TestWithParam<bounds_case> {};

TEST_P(BoundsVerdict, CallsTimeAndTrafficBeyondTheDesignAFault) {
    const bounds_case& c = GetParam();
    const lab_run run = run_lab(c.args);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    for (const char* said : c.says) EXPECT_NE(run.out.find(said), std::string::npos) << said << "\n" << run.out;
}

constexpr const char* all_twenty_beyond =
    "20 sessions, 0 broke exactly-once in-order delivery, 0 did not finish, 20 went beyond the time or datagrams the "
    "design allows, 0 ended waiting for an answer given up;";

INSTANTIATE_TEST_SUITE_P(
    Lab, BoundsVerdict,
    ::testing::Values(
        bounds_case{"slow_default",
                    {"--seeds", "1-20", "--mixed", "--fake-failure", "slow"},
                    1,
                    {"seed 1: too slow: zavik_send of message 1, from 6.000 s, returned at 17.000 s; its ACK reached "
                     "the client at 6.531 s, which allows its return by 7.000 s (10.00 periods late)",
                     all_twenty_beyond}},
        bounds_case{"slow_session_prompt",
                    {"--seeds", "1-20", "--mixed", "--fake-failure", "slow", "--options", "session=1,prompt=1"},
                    1,
                    {"seed 1: too slow: zavik_send of message 1 of connection 2, from 18.518 s, returned at 20.400 s",
                     all_twenty_beyond}},
        bounds_case{"one_copy_default",
                    {"--seeds", "1-20", "--mixed", "--fake-failure", "one-copy"},
                    1,
                    {"seed 1: too few datagrams: the client's zavik_send of message 11 returned its size after 1 data "
                     "PDU in 1.000 s, where it sends two at once",
                     all_twenty_beyond}},
        bounds_case{"one_copy_session",
                    {"--seeds", "1-20", "--mixed", "--fake-failure", "one-copy", "--options", "session=1"},
                    1,
                    {"seed 1: too few datagrams: the client's zavik_send of message 7 returned its size after 1 data "
                     "PDU",
                     all_twenty_beyond}},
        bounds_case{"chatty_default",
                    {"--seeds", "1-20", "--mixed", "--fake-failure", "chatty"},
                    1,
                    {"seed 1: too many datagrams: the client's zavik_send of message 1 sent 4 data PDUs in 1.000 s, "
                     "where two at once and one a look allow 3",
                     all_twenty_beyond}},
        bounds_case{"chatty_session_prompt",
                    {"--seeds", "1-20", "--mixed", "--fake-failure", "chatty", "--options", "session=1,prompt=1"},
                    1,
                    {"seed 1: too many datagrams: the client's zavik_send of message 1 sent 4 data PDUs in 0.531 s",
                     all_twenty_beyond}},
        bounds_case{"one_session_says_it_beside_its_delivery",
                    {"--messages", "10", "--fake-failure", "one-copy", "--json"},
                    1,
                    {"\"exactly_once_in_order\":true,\"finished\":true,",
                     "\"beyond_bounds\":\"too few datagrams: the client's zavik_send of message 1 returned its size "
                     "after 1 data PDU in 1.000 s, where it sends two at once\""}},
        // Looks, resends and prompt returns of a correct engine over lossy,
        // duplicating, slow links, preempted: never beyond.
        bounds_case{"correct_engine_preempted_prompt",
                    {"--seeds", "1-300", "--mixed", "--preempt", "--echo", "--options", "session=1,prompt=1"},
                    0,
                    {"300 sessions, 0 broke exactly-once in-order delivery, 0 did not finish;"}},
        bounds_case{"correct_engine_default_short_period",
                    {"--seeds", "1-300", "--mixed", "--options", "period_ms=200"},
                    0,
                    {"300 sessions, 0 broke exactly-once in-order delivery, 0 did not finish;"}}),
    [](const auto& info) { return std::string(info.param.name); });

// With retries a message, or its answer, can be given up: a client whose
// answer is given up waits in zavik_recv for ever, as the design lets it.
// The verdict holds what its window's peer had acknowledged, on the
// connection still open, to exactly once and in order, and counts such a
// session apart, neither broken nor unfinished.
TEST(Lab, AWindowsAnswerGivenUpBreaksNothingAndIsCountedApart) {
    const lab_run campaign =
        run_lab({"--seeds", "1-300", "--mixed", "--echo", "--options", "session=1,window=4,retries=2", "--json"});
    EXPECT_EQ(campaign.status, 0) << campaign.out << campaign.err;
    const std::string last = campaign.out.substr(campaign.out.rfind("{\"campaign\""));
    EXPECT_EQ(field(last, "broke"), "0") << campaign.out;
    EXPECT_EQ(field(last, "did_not_finish"), "0") << campaign.out;
    EXPECT_EQ(field(last, "beyond_bounds"), "0") << campaign.out;
    EXPECT_GT(number(last, "answers_given_up"), 0) << last;
    EXPECT_EQ(count_occurrences(campaign.out, "\"seed\":"), 0u) << "no seed is reported wrong: " << campaign.out;

    // Its message 14 left, was never acknowledged (its peer reset the
    // connection), and is not owed.
    const lab_run seed = run_lab({"--replay", "4", "--mixed", "--echo", "--options", "session=1,window=4,retries=2"});
    EXPECT_EQ(seed.status, 0) << seed.out << seed.err;
    EXPECT_NE(seed.out.find("messages            14 sent, 13 acknowledged, 13 delivered, 13 answers taken: what was "
                            "acknowledged exactly once and in order; an answer given up"),
              std::string::npos)
        << seed.out;
    EXPECT_NE(seed.out.find("answer given up     the client waits in zavik_recv for the answer to message 14 of "
                            "connection 1, given up after its resends ran out or its connection was reset"),
              std::string::npos)
        << seed.out;
    EXPECT_EQ(seed.out.find("first wrong"), std::string::npos) << seed.out;
}

// Without retries nothing is given up: a client left waiting for an answer
// (the default's restarted server never takes its message) has no excuse,
// and the session did not finish.
TEST(Lab, AnAnswerNeverSentWithoutAnExcuseIsNotFinishing) {
    const lab_run run = run_lab({"--messages", "5", "--echo", "--crash", "server@2.5"});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("did not finish"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("answer given up"), std::string::npos) << run.out;
}

// --mixed draws the server's answers too, one seed in four, from draws of
// their own: a seed's network is the one it drew before, and it says echo.
TEST(Lab, MixedDrawsEchoAfterTheSeedsOtherSettings) {
    int drawn = 0;
    for (int seed = 1; seed <= 16; ++seed) {
        const std::string s = std::to_string(seed);
        const lab_run mixed = run_lab({"--replay", s, "--mixed", "--trace", "/dev/null"});
        const lab_run echoed = run_lab({"--replay", s, "--mixed", "--echo", "--trace", "/dev/null"});
        EXPECT_EQ(mixed.status, 0) << mixed.out << mixed.err;
        const auto settings_line = [](const std::string& out) {
            const auto at = out.find("settings ");
            return at == std::string::npos ? std::string("(none)") : out.substr(at, out.find('\n', at) - at);
        };
        std::string with = settings_line(mixed.out);
        const auto echo_at = with.find("; echo");
        const bool answers = mixed.out.find("answers taken") != std::string::npos;
        EXPECT_EQ(echo_at != std::string::npos, answers) << "seed " << s << ": " << mixed.out;
        if (echo_at != std::string::npos) {
            ++drawn;
            with.erase(echo_at, 6);
        }
        EXPECT_EQ(with, settings_line(echoed.out)) << "seed " << s;
    }
    EXPECT_GE(drawn, 1) << "sixteen seeds drew no echo";
    EXPECT_LE(drawn, 12) << "sixteen seeds nearly all drew echo";
}

// The engine has options and an event log: the laboratory takes both, runs
// with them and writes the log; an option the engine does not know is a
// usage error that names --options.
TEST(Lab, OptionsAndEventLogNeedAnEngineThatHasThem) {
    const lab_run options = run_lab({"--options", "session=1", "--messages", "1", "--trace", "-"});
    EXPECT_EQ(options.status, 0) << options.out << options.err;
    EXPECT_NE(options.out.find("messages            1 sent, 1 delivered: every message exactly once and in order"),
              std::string::npos)
        << options.out;
    EXPECT_NE(options.out.find(" FIN "), std::string::npos) << "session mode closes with a FIN\n" << options.out;
    const lab_run bad = run_lab({"--options", "no_such_option=1", "--messages", "1"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("--options"), std::string::npos) << bad.err;
    std::remove("lab-events.txt");
    const lab_run events = run_lab({"--events", "lab-events.txt", "--messages", "1"});
    EXPECT_EQ(events.status, 0) << events.out << events.err;
    const std::string log = read_file("lab-events.txt");
    EXPECT_NE(log.find("\"role\":\"client\",\"event\":\"call_entered\",\"call\":\"zavik_connect\""), std::string::npos)
        << log;
    EXPECT_NE(log.find("\"role\":\"server\",\"event\":\"call_returned\",\"call\":\"zavik_recv\",\"fd\":0,"
                       "\"result\":11}"),
              std::string::npos)
        << "the message delivered\n"
        << log;
}

// The core's own loss emulation drops before the network sees a datagram.
TEST(Lab, CoreLossDropsAboveTheNetwork) {
    const lab_run run = run_lab({"--core-loss", "40", "--messages", "20", "--json", "--trace", "lab-core-loss.txt"});
    const std::string trace = read_file("lab-core-loss.txt");
    std::remove("lab-core-loss.txt");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(field(run.out, "datagrams_lost"), "0");
    EXPECT_GT(number(run.out, "resends"), 0);
    EXPECT_GE(count_occurrences(trace, "[ZAVIK-CORE] Perte du paquet"), 1);
}

// ---- the sweep ------------------------------------------------------------------

TEST(Lab, SweepPrintsARowPerLossAndDrawsThePlot) {
    const lab_run run = run_lab({"--sweep", "loss=0,20", "--messages", "200", "--plot", "lab-sweep.svg"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    std::istringstream lines(run.out);
    std::string header, zero, twenty;
    std::getline(lines, header);
    std::getline(lines, zero);
    std::getline(lines, twenty);
    EXPECT_NE(header.find("model s"), std::string::npos) << run.out;
    // At no loss every message takes exactly one period: mean 1, error 0.
    EXPECT_EQ(zero.rfind("      0       200     1.0000     0.0000     1.0000  1.0000", 0), 0u) << zero;
    EXPECT_NE(twenty.find("1.2025"), std::string::npos) << "the model at 20 %: " << twenty;
    const std::string svg = read_file("lab-sweep.svg");
    std::remove("lab-sweep.svg");
    EXPECT_EQ(svg.rfind("<svg", 0), 0u);
    EXPECT_EQ(count_occurrences(svg, "<circle"), 2 + 1) << "two points and the legend's";
    EXPECT_EQ(count_occurrences(svg, "<polyline"), 1) << "the model's curve";
}

// ---- only its flags -------------------------------------------------------------

// What a user's environment tells a program changes none of the laboratory's
// sessions: the summary is the flags' alone, and no log is written.
TEST(Lab, IgnoresTheUsersEnvironment) {
    const std::vector<std::string> args{"--messages", "30", "--loss", "10", "--seed", "4", "--json"};
    const std::string events = ::testing::TempDir() + "zavik-lab-env-events";
    std::remove(events.c_str());
    const lab_run plain = run_lab(args);
    const lab_run told = run_lab(args, {"ZAVIK_LOSS=50", "ZAVIK_OPTIONS=session=1,prompt=1,period_ms=100",
                                        "ZAVIK_TRACE=off", "ZAVIK_EVENTS=" + events});
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_EQ(told.status, 0) << told.err;
    EXPECT_EQ(told.out, plain.out);
    EXPECT_EQ(number(told.out, "datagrams_lost"), number(plain.out, "datagrams_lost"));
    EXPECT_FALSE(std::ifstream(events).good()) << "ZAVIK_EVENTS was followed";
}

TEST(Lab, AnEventLogThatCannotBeWrittenIsAnErrorBeforeAnyRun) {
    const lab_run run = run_lab({"--messages", "3", "--events", "/nonexistent/dir/log"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("--events /nonexistent/dir/log: cannot write it"), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty()) << "a session ran: " << run.out;
}

// Progress of --seeds on a terminal's standard error, and none into a file.
TEST(Lab, ShowsProgressOnlyOnATerminal) {
    const lab_run into_a_file = run_lab({"--seeds", "1-300", "--messages", "3"});
    EXPECT_EQ(into_a_file.status, 0);
    EXPECT_TRUE(into_a_file.err.empty()) << into_a_file.err;
    // script(1) gives the laboratory a terminal and copies what it shows.
    const std::string shown = ::testing::TempDir() + "zavik-lab-progress";
    const std::string command = std::string("script -qec '") + ZAVIK_LAB + " --seeds 1-300 --messages 3' " + shown +
                                " </dev/null >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) GTEST_SKIP() << "script(1) could not give a terminal";
    const std::string screen = read_file(shown);
    EXPECT_NE(screen.find("300 of 300 seeds, 0 broken"), std::string::npos) << screen;
    EXPECT_NE(screen.find("seeds 1-300: 300 sessions"), std::string::npos) << screen;
}

// ---- every core, many machines ---------------------------------------------------

// The lines of --seeds without the wall time of its summary.
std::string without_wall_time(const std::string& out) {
    const auto at = out.rfind(" virtual s in ");
    return at == std::string::npos ? out : out.substr(0, at);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t begin = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos; begin = end + 1, end = text.find('\n', begin))
        lines.push_back(text.substr(begin, end - begin));
    return lines;
}

// A campaign where late datagrams break some seeds, so that there are lines
// to compare: several sessions at a time give those of one at a time, in
// the seeds' order; four shards give the whole range between them.
TEST(Lab, JobsGiveTheLinesOfOneSessionAtATimeAndShardsShareTheRange) {
    const std::vector<std::string> campaign{"--seeds", "1-400", "--late", "10:1000-3000", "--messages", "8"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> args = campaign;
        args.insert(args.end(), more.begin(), more.end());
        return run_lab(args);
    };
    const lab_run one = with({"--jobs", "1"});
    const lab_run many = with({"--jobs", "7"});
    ASSERT_EQ(one.status, 1) << "no seed broke: the campaign compares nothing\n" << one.out;
    EXPECT_EQ(many.status, one.status);
    EXPECT_EQ(without_wall_time(many.out), without_wall_time(one.out));

    std::vector<std::string> broken_by_shards;
    long sessions = 0, broke = 0;
    for (const char* shard : {"1/4", "2/4", "3/4", "4/4"}) {
        const lab_run part = with({"--shard", shard});
        std::vector<std::string> lines = lines_of(part.out);
        ASSERT_FALSE(lines.empty()) << shard;
        const std::string summary = lines.back();
        lines.pop_back();
        EXPECT_NE(summary.find(std::string("(shard ") + shard[0] + " of 4)"), std::string::npos) << summary;
        sessions += std::atol(summary.substr(summary.find("): ") + 3).c_str());
        broke += std::atol(summary.substr(summary.find("sessions, ") + 10).c_str());
        broken_by_shards.insert(broken_by_shards.end(), lines.begin(), lines.end());
    }
    std::vector<std::string> broken_in_one = lines_of(one.out);
    broken_in_one.pop_back();  // its summary
    std::sort(broken_in_one.begin(), broken_in_one.end());
    std::sort(broken_by_shards.begin(), broken_by_shards.end());
    EXPECT_EQ(broken_by_shards, broken_in_one);
    EXPECT_EQ(sessions, 400);
    EXPECT_EQ(broke, static_cast<long>(broken_in_one.size()));

    // The shards' JSON summaries, kept apart as on four machines, add up to
    // the whole campaign's line.
    std::vector<std::string> merge{"--merge"};
    for (const char* shard : {"1/4", "2/4", "3/4", "4/4"}) {
        const lab_run part = with({"--shard", shard, "--json"});
        const std::string path = ::testing::TempDir() + "zavik-lab-shard-" + shard[0] + ".jsonl";
        std::ofstream(path) << part.out;
        merge.push_back(path);
    }
    const lab_run merged = run_lab(merge);
    EXPECT_EQ(merged.status, 1) << merged.err;
    EXPECT_EQ(without_wall_time(merged.out), without_wall_time(one.out.substr(one.out.rfind("seeds 1-400:"))));
}

// ---- what it draws ----------------------------------------------------------------

// Session mode's kinds by their name and its 32-bit numbers unsigned: a FIN
// is not counted as data, nor a FIN-ACK as an ACK, and no number prints
// negative however high its random initial number.
TEST(Lab, NamesSessionModesKindsAndPrintsNumbersUnsigned) {
    const lab_run run = run_lab({"--messages", "3", "--options", "session=1", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto to_server = run.out.substr(run.out.find("\"to_server\""));
    const auto to_client = run.out.substr(run.out.find("\"to_client\""));
    EXPECT_EQ(number(to_server, "DATA"), 6) << "two copies a message, and no FIN among them";
    EXPECT_EQ(number(to_server, "FIN"), 1);
    EXPECT_EQ(number(to_client, "ACK"), 6) << "an ACK a copy, and no FIN-ACK among them";
    EXPECT_EQ(number(to_client, "FIN-ACK"), 1);
    for (const char* seed : {"1", "2", "3", "4", "5", "6"}) {
        const lab_run traced = run_lab({"--seed", seed, "--messages", "2", "--options", "session=1", "--trace", "-"});
        EXPECT_EQ(traced.out.find(" seq -"), std::string::npos) << "seed " << seed;
        EXPECT_EQ(traced.out.find(" ack -"), std::string::npos) << "seed " << seed;
        EXPECT_NE(traced.out.find(" FIN seq "), std::string::npos) << "seed " << seed;
    }
}

// Both sides' event logs in one file, each line naming its role, in the
// order of their times.
TEST(Lab, EventsIsOneFileOfBothSidesInTimeOrder) {
    const std::string path = ::testing::TempDir() + "zavik-lab-one-log.jsonl";
    std::remove(path.c_str());
    const lab_run run = run_lab({"--messages", "4", "--loss", "30", "--seed", "9", "--events", path});
    ASSERT_EQ(run.status, 0) << run.err;
    std::ifstream log(path);
    long last_time = -1, lines = 0, client_lines = 0, server_lines = 0;
    for (std::string line; std::getline(log, line); ++lines) {
        const long time = std::atol(line.substr(line.find("\"t_us\":") + 7).c_str());
        EXPECT_GE(time, last_time) << "line " << lines + 1 << " goes back in time: " << line;
        last_time = time;
        if (line.find("\"role\":\"client\"") != std::string::npos) ++client_lines;
        if (line.find("\"role\":\"server\"") != std::string::npos) ++server_lines;
    }
    EXPECT_GT(client_lines, 10);
    EXPECT_GT(server_lines, 10);
    EXPECT_EQ(client_lines + server_lines, lines);
    EXPECT_FALSE(std::ifstream(path + ".client").good()) << "a file a side, as before";
}

// Whether an event log's lines run forward in time, both sides' first line
// the log_started at 0; how many lines it holds.
long lines_in_time_order(const std::string& path) {
    std::ifstream log(path);
    long last_time = -1, lines = 0;
    for (std::string line; std::getline(log, line); ++lines) {
        const long time = std::atol(line.substr(line.find("\"t_us\":") + 7).c_str());
        EXPECT_GE(time, last_time) << path << " line " << lines + 1 << " goes back in time: " << line;
        last_time = time;
        if (lines < 2) {
            EXPECT_NE(line.find("\"event\":\"log_started\""), std::string::npos) << path << ": " << line;
        }
    }
    return lines;
}

TEST(Lab, ACampaignKeepsTheLogAndTraceOfEachSeedThatWentWrongOnly) {
    const std::string folder = ::testing::TempDir() + "zavik-lab-stories";
    std::system(("rm -rf '" + folder + "'").c_str());
    const std::vector<std::string> network{"--late", "20:1000-3000", "--messages", "20"};
    std::vector<std::string> args{"--seeds", "1-40", "--jobs", "4", "--events", folder};
    args.insert(args.end(), network.begin(), network.end());
    const lab_run campaign = run_lab(args);
    ASSERT_EQ(campaign.status, 1) << campaign.out << campaign.err;
    int wrong = 0;
    for (int seed = 1; seed <= 40; ++seed) {
        const std::string stem = folder + "/seed-" + std::to_string(seed);
        const bool reported = campaign.out.find("seed " + std::to_string(seed) + ": ") != std::string::npos;
        EXPECT_EQ(std::ifstream(stem + ".jsonl").good(), reported) << "seed " << seed;
        EXPECT_EQ(std::ifstream(stem + ".trace").good(), reported) << "seed " << seed;
        if (!reported) continue;
        ++wrong;
        if (wrong > 3) continue;  // a few seeds in full: each its own session's story
        std::vector<std::string> one{"--seed",   std::to_string(seed), "--trace", stem + ".one.trace",
                                     "--events", stem + ".one.jsonl"};
        one.insert(one.end(), network.begin(), network.end());
        EXPECT_EQ(run_lab(one).status, 1);
        EXPECT_EQ(read_file(stem + ".trace"), read_file(stem + ".one.trace")) << "seed " << seed;
        EXPECT_EQ(read_file(stem + ".jsonl"), read_file(stem + ".one.jsonl")) << "seed " << seed;
        EXPECT_GT(lines_in_time_order(stem + ".jsonl"), 20);
    }
    EXPECT_GT(wrong, 0) << "late datagrams break the default rule in some seeds";
    EXPECT_LT(wrong, 40) << "and not in all";
}

TEST(Lab, ACampaignsStoriesNeedAFolderAndItsTraceComesWithThem) {
    const std::string file = ::testing::TempDir() + "zavik-lab-not-a-folder";
    std::ofstream(file) << "x";
    const lab_run into_a_file = run_lab({"--seeds", "1-3", "--events", file});
    EXPECT_EQ(into_a_file.status, 1);
    EXPECT_NE(into_a_file.err.find("a folder"), std::string::npos) << into_a_file.err;
    const lab_run traced = run_lab({"--seeds", "1-3", "--trace", file});
    EXPECT_EQ(traced.status, 2);
    EXPECT_NE(traced.err.find("--events DIR"), std::string::npos) << traced.err;
    EXPECT_EQ(read_file(file), "x") << "left as it was";
}

TEST(Lab, EachPointOfASweepWritesItsOwnLogAndTrace) {
    const std::string dir = ::testing::TempDir();
    const std::string events = dir + "zavik-lab-sweep.jsonl", trace = dir + "zavik-lab-sweep.trace";
    for (const char* point : {"loss0", "loss30"}) {
        std::remove((dir + "zavik-lab-sweep-" + point + ".jsonl").c_str());
        std::remove((dir + "zavik-lab-sweep-" + point + ".trace").c_str());
    }
    const lab_run run =
        run_lab({"--sweep", "loss=0,30", "--messages", "5", "--seed", "4", "--events", events, "--trace", trace});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_FALSE(std::ifstream(events).good()) << "no file of all the points";
    EXPECT_FALSE(std::ifstream(trace).good());
    for (const char* loss : {"0", "30"}) {
        const std::string point_events = dir + "zavik-lab-sweep-loss" + loss + ".jsonl";
        const std::string point_trace = dir + "zavik-lab-sweep-loss" + loss + ".trace";
        EXPECT_GT(lines_in_time_order(point_events), 20) << loss;
        // The point's session alone, as one run gives it.
        const std::string one_trace = dir + "zavik-lab-sweep-one.trace";
        const lab_run one = run_lab({"--messages", "5", "--seed", "4", "--loss", loss, "--trace", one_trace});
        EXPECT_EQ(one.status, 0);
        EXPECT_EQ(read_file(point_trace), read_file(one_trace)) << "loss " << loss;
    }
    EXPECT_NE(read_file(dir + "zavik-lab-sweep-loss0.trace"), read_file(dir + "zavik-lab-sweep-loss30.trace"));
}

// A sweep over another setting than loss: each point runs with its value,
// both ways for the network's, as the engine's option for the period.
TEST(Lab, SweepsDuplicationDelayAndPeriodToo) {
    const lab_run periods = run_lab({"--sweep", "period_ms=200,500", "--messages", "20", "--json"});
    ASSERT_EQ(periods.status, 0) << periods.err;
    const auto second_point = periods.out.find("\"swept\":\"period_ms\",\"value\":500");
    ASSERT_NE(second_point, std::string::npos) << periods.out;
    EXPECT_DOUBLE_EQ(number(periods.out, "mean_s_per_message"), 0.2) << "one period of 200 ms a message";
    EXPECT_DOUBLE_EQ(number(periods.out.substr(second_point), "mean_s_per_message"), 0.5);

    const lab_run dups = run_lab({"--sweep", "dup=0,50", "--messages", "20", "--json"});
    ASSERT_EQ(dups.status, 0) << dups.err;
    const auto with_dups = dups.out.find("\"value\":50");
    ASSERT_NE(with_dups, std::string::npos) << dups.out;
    EXPECT_EQ(number(dups.out.substr(dups.out.find("\"to_server\"")), "duplicated"), 0);
    EXPECT_GT(number(dups.out.substr(dups.out.find("\"to_server\"", with_dups)), "duplicated"), 0);

    const lab_run delays = run_lab({"--sweep", "delay=0.1,300", "--messages", "5"});
    ASSERT_EQ(delays.status, 0) << delays.err;
    EXPECT_EQ(delays.out.rfind(" delay ms", 0), 0u) << delays.out;
    EXPECT_NE(delays.out.find("\n      300 "), std::string::npos) << delays.out;
}

// A swept period runs each point at its own: at one seed and loss every point
// takes the same schedule, counted in periods, so its virtual time, its time
// a message and the model's scale with the period, and its datagrams and
// resends are the same.
TEST(Lab, ASweptPeriodScalesEachPointsTimes) {
    const lab_run run =
        run_lab({"--sweep", "period_ms=100,250,1000,60000", "--loss", "20", "--messages", "50", "--json"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const auto point = [&run](const std::string& period) {
        const auto at = run.out.find("\"swept\":\"period_ms\",\"value\":" + period + ",");
        return at == std::string::npos ? std::string() : run.out.substr(at);
    };
    const std::string second = point("1000");
    ASSERT_FALSE(second.empty()) << run.out;
    EXPECT_GT(number(second, "resends"), 0) << "a schedule with resends: " << second;
    for (const std::string period : {"100", "250", "60000"}) {
        const std::string p = point(period);
        ASSERT_FALSE(p.empty()) << period << ": " << run.out;
        const double scale = std::atof(period.c_str()) / 1000;
        const double rounding = 1e-6 * (scale + 1);  // the figures have six decimals
        for (const char* time : {"virtual_seconds", "mean_s_per_message", "model_mean_s_per_message"}) {
            EXPECT_NEAR(number(p, time), number(second, time) * scale, rounding) << time << " at " << period << " ms";
        }
        EXPECT_EQ(field(p, "datagrams_sent"), field(second, "datagrams_sent")) << period;
        EXPECT_EQ(field(p, "resends"), field(second, "resends")) << period;
    }

    // The swept period comes after those of --options, and is the one that holds.
    const lab_run over =
        run_lab({"--options", "period_ms=300", "--sweep", "period_ms=100", "--messages", "20", "--json"});
    ASSERT_EQ(over.status, 0) << over.err;
    EXPECT_DOUBLE_EQ(number(over.out, "mean_s_per_message"), 0.1) << over.out;
}

// A swept value that the laboratory or the engine would not take is bad usage
// before any point runs, the message naming it; a period is the engine's
// option, refused with the engine's own reason, as --options refuses it.
struct sweep_refusal_case {
    const char* name;
    std::vector<std::string> args;  // --sweep among them
    const char* said;               // in the message, naming what is refused
    const char* as_options;         // the same period given to --options; nullptr: the laboratory refuses it
};

void PrintTo(const sweep_refusal_case& c, std::ostream* os) { *os << c.name; }

class SweepRefusal : public ::testing::TestWithParam<sweep_refusal_case> {};

// The engine's reason in a refusal's message: what the parentheses after
// "refused by the engine" hold.
std::string engine_reason(const std::string& err) {
    const std::string opening = "refused by the engine (";
    const auto from = err.find(opening);
    if (from == std::string::npos) return "(no reason)";
    const auto to = err.find(")\n", from);
    return err.substr(from + opening.size(), to - from - opening.size());
}

TEST_P(SweepRefusal, IsBadUsageNamingTheValueBeforeAnyPointRuns) {
    const sweep_refusal_case& c = GetParam();
    const std::string trace = ::testing::TempDir() + "zavik-lab-refused-" + c.name + ".txt";
    std::remove(trace.c_str());
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--messages", "3", "--trace", trace});
    const lab_run run = run_lab(args);
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
    EXPECT_NE(run.err.find(std::string("zavik-lab: ") + c.said), std::string::npos) << run.err;
    EXPECT_FALSE(std::ifstream(trace).good()) << "a point ran before the refusal";
    std::remove(trace.c_str());
    if (c.as_options == nullptr) return;
    const lab_run options = run_lab({"--options", c.as_options, "--messages", "3"});
    EXPECT_EQ(options.status, 2) << options.out << options.err;
    EXPECT_NE(engine_reason(options.err), "(no reason)") << options.err;
    EXPECT_EQ(engine_reason(run.err), engine_reason(options.err)) << run.err << options.err;
}

INSTANTIATE_TEST_SUITE_P(
    Lab, SweepRefusal,
    ::testing::Values(
        // Periods the engine refuses.
        sweep_refusal_case{"period_beyond_the_engines",
                           {"--sweep", "period_ms=100000"},
                           "--sweep period_ms=100000: refused by the engine (bad value '100000' for option "
                           "'period_ms')",
                           "period_ms=100000"},
        sweep_refusal_case{
            "period_one_beyond", {"--sweep", "period_ms=60001"}, "--sweep period_ms=60001: ", "period_ms=60001"},
        sweep_refusal_case{
            "period_of_an_hour", {"--sweep", "period_ms=3600000"}, "--sweep period_ms=3600000: ", "period_ms=3600000"},
        sweep_refusal_case{"period_zero", {"--sweep", "period_ms=0"}, "--sweep period_ms=0: ", "period_ms=0"},
        sweep_refusal_case{"period_negative", {"--sweep", "period_ms=-5"}, "--sweep period_ms=-5: ", "period_ms=-5"},
        sweep_refusal_case{"period_among_good_ones",
                           {"--sweep", "period_ms=100,100000,200"},
                           "--sweep period_ms=100000: ",
                           "period_ms=100000"},
        sweep_refusal_case{"period_written_as_a_power",
                           {"--sweep", "period_ms=100,1e5"},
                           "--sweep period_ms=100000: ",
                           "period_ms=100000"},
        sweep_refusal_case{"period_after_other_options",
                           {"--options", "prompt=1,session=1", "--sweep", "period_ms=200,100000"},
                           "--sweep period_ms=100000: ",
                           "prompt=1,session=1,period_ms=100000"},
        // Values the laboratory refuses.
        sweep_refusal_case{"period_fraction", {"--sweep", "period_ms=100,0.5"}, "--sweep period_ms=100,0.5: ", nullptr},
        sweep_refusal_case{"period_infinite", {"--sweep", "period_ms=inf"}, "--sweep period_ms=inf: ", nullptr},
        sweep_refusal_case{"loss_at_100", {"--sweep", "loss=10,100"}, "--sweep loss=10,100: ", nullptr},
        sweep_refusal_case{"loss_negative", {"--sweep", "loss=-1"}, "--sweep loss=-1: ", nullptr},
        sweep_refusal_case{"loss_missing_after_a_comma", {"--sweep", "loss=10,"}, "--sweep loss=10,: ", nullptr},
        sweep_refusal_case{"dup_above_100", {"--sweep", "dup=0,101"}, "--sweep dup=0,101: ", nullptr},
        sweep_refusal_case{"dup_not_a_number", {"--sweep", "dup=half"}, "--sweep dup=half: ", nullptr},
        sweep_refusal_case{"delay_negative", {"--sweep", "delay=-1"}, "--sweep delay=-1: ", nullptr},
        sweep_refusal_case{
            "delay_beyond_eleven_days", {"--sweep", "delay=0.1,2e9"}, "--sweep delay=0.1,2e9: ", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- windows past the bound of their numbers ------------------------------------

// On a link that keeps order, K bits of numbers tell apart go-back-N's
// 2^K - 1 messages in flight and selective repeat's 2^(K-1); one more, which
// only --unsafe lets through, and a late copy passes for a new message.
struct bound_case {
    const char* name;
    const char* at_bound;
    const char* past_bound;
    const char* bound_said;
};
void PrintTo(const bound_case& c, std::ostream* os) { *os << c.name; }

class WindowBound : public ::testing::TestWithParam<bound_case> {};

TEST_P(WindowBound, HoldsAtTheBoundAndBreaksOnePastItOnlyWithUnsafe) {
    const bound_case& c = GetParam();
    const std::vector<std::string> link{"--seeds", "1-400", "--messages", "40", "--loss", "20", "--dup", "5"};
    std::vector<std::string> args = link;
    args.insert(args.end(), {"--options", c.at_bound});
    const lab_run at = run_lab(args);
    EXPECT_EQ(at.status, 0) << at.out << at.err;
    EXPECT_NE(at.out.find("400 sessions, 0 broke exactly-once in-order delivery, 0 did not finish"), std::string::npos)
        << at.out;
    const lab_run refused = run_lab({"--options", c.past_bound, "--messages", "3"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find(c.bound_said), std::string::npos) << refused.err;
    args = link;
    args.insert(args.end(), {"--unsafe", "--options", c.past_bound});
    const lab_run past = run_lab(args);
    EXPECT_EQ(past.status, 1) << past.out << past.err;
    EXPECT_GE(count_occurrences(past.out, "is a second copy of message"), 1) << past.out;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, WindowBound,
    ::testing::Values(bound_case{"go_back_n_three_bits", "session=1,window=7,seq_bits=3",
                                 "session=1,window=8,seq_bits=3", "at most 7 messages in flight"},
                      bound_case{"selective_repeat_three_bits", "session=1,window=4,seq_bits=3,arq=selective-repeat",
                                 "session=1,window=5,seq_bits=3,arq=selective-repeat", "at most 4 messages in flight"},
                      bound_case{"go_back_n_two_bits", "session=1,window=3,seq_bits=2", "session=1,window=4,seq_bits=2",
                                 "at most 3 messages in flight"}),
    [](const auto& info) { return std::string(info.param.name); });

// window=1 is session mode's stop-and-wait: the same trace, log, capture and
// summary, byte for byte, on a network that loses, duplicates and reorders.
TEST(Lab, AWindowOfOneIsSessionModeByteForByte) {
    std::string files[2][3];
    lab_run runs[2];
    const char* options[2] = {"session=1", "session=1,window=1"};
    for (int i = 0; i < 2; ++i) {
        const std::string base = ::testing::TempDir() + "lab-window-one-" + std::to_string(i);
        runs[i] =
            run_lab({"--seed",        "9",      "--loss",       "20",         "--dup",   "10",          "--delay",
                     "5-400",         "--late", "10:500-2000",  "--messages", "30",      "--clients",   "2",
                     "--crash",       "server", "--options",    options[i],   "--trace", base + ".txt", "--events",
                     base + ".jsonl", "--pcap", base + ".pcap", "--json"});
        const char* kinds[3] = {".txt", ".jsonl", ".pcap"};
        for (int k = 0; k < 3; ++k) {
            files[i][k] = read_file(base + kinds[k]);
            std::remove((base + kinds[k]).c_str());
        }
    }
    EXPECT_EQ(runs[0].status, 0) << runs[0].out;
    EXPECT_EQ(runs[0].out, runs[1].out);
    EXPECT_GT(files[0][0].size(), 1000u);
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(files[0][k] == files[1][k]) << "file " << k << " differs";
}

// --mixed draws each seed's window, from 1 to the one given, after its
// network: a seed's network is the same with a window as without.
TEST(Lab, MixedDrawsEachSeedsWindowAfterItsNetwork) {
    std::set<std::string> windows;
    for (const char* seed : {"1", "2", "3", "4", "5", "6", "7", "8"}) {
        const lab_run windowed =
            run_lab({"--replay", seed, "--mixed", "--options", "session=1,window=32", "--trace", "/dev/null"});
        const lab_run plain = run_lab({"--replay", seed, "--mixed", "--options", "session=1", "--trace", "/dev/null"});
        const auto settings_line = [](const std::string& out) {
            const auto at = out.find("settings ");
            return at == std::string::npos ? std::string("(none)") : out.substr(at, out.find('\n', at) - at);
        };
        const std::string with = settings_line(windowed.out);
        const auto window_at = with.find("; window ");
        ASSERT_NE(window_at, std::string::npos) << with;
        const int window = std::atoi(with.c_str() + window_at + 9);
        EXPECT_GE(window, 1) << with;
        EXPECT_LE(window, 32) << with;
        windows.insert(with.substr(window_at, with.find(';', window_at + 1) - window_at));
        std::string without_window = with;
        without_window.erase(window_at, with.find(';', window_at + 1) - window_at);
        EXPECT_EQ(without_window, settings_line(plain.out)) << "seed " << seed;
    }
    EXPECT_GE(windows.size(), 3u) << "eight seeds drew the same few windows";
}

TEST(Lab, SweepsTheWindow) {
    const lab_run run = run_lab({"--sweep", "window=1,4,16", "--messages", "200", "--loss", "10", "--options",
                                 "session=1,prompt=1,period_ms=100", "--json"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(count_occurrences(run.out, "\"exactly_once_in_order\":true"), 3) << run.out;
    const lab_run refused = run_lab({"--sweep", "window=1,4", "--messages", "3"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("--sweep window=1: refused by the engine (option 'window' needs session=1)"),
              std::string::npos)
        << refused.err;
}

// ---- a window's time per message beside its model ------------------------------

struct window_model_case {
    const char* name;
    const char* rule;
    const char* loss;
    const char* window;
};
void PrintTo(const window_model_case& c, std::ostream* os) { *os << c.name; }

class WindowModel : public ::testing::TestWithParam<window_model_case> {};

// Over a 10 ms link each way with prompt returns: within three standard
// errors of the model, and without loss N messages a round trip.
TEST_P(WindowModel, TheMeanIsWithinThreeStandardErrorsOfTheModel) {
    const window_model_case& c = GetParam();
    const lab_run run =
        run_lab({"--messages", "10000", "--loss", c.loss, "--delay", "10", "--options",
                 std::string("session=1,prompt=1,period_ms=100,arq=") + c.rule + ",window=" + c.window, "--json"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const double mean = number(run.out, "mean_s_per_message");
    const double stderr_of_mean = number(run.out, "stderr_s_per_message");
    const double model = number(run.out, "model_mean_s_per_message");
    ASSERT_GT(model, 0) << run.out;
    if (std::string(c.loss) == "0") {
        EXPECT_NEAR(model, 0.020 / std::atoi(c.window), 1e-9) << "a round trip for the window";
        EXPECT_NEAR(mean, model, 0.001 * model + 1e-6);
    } else {
        EXPECT_LE(std::abs(mean - model), 3 * stderr_of_mean) << "mean " << mean << ", model " << model;
    }
}

INSTANTIATE_TEST_SUITE_P(Rules, WindowModel,
                         ::testing::Values(window_model_case{"go_back_n_clean", "go-back-n", "0", "16"},
                                           window_model_case{"selective_clean", "selective-repeat", "0", "4"},
                                           window_model_case{"go_back_n_1", "go-back-n", "1", "32"},
                                           window_model_case{"selective_1", "selective-repeat", "1", "8"},
                                           window_model_case{"go_back_n_10", "go-back-n", "10", "4"},
                                           window_model_case{"selective_10", "selective-repeat", "10", "32"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- successive clients and restarts ----------------------------------------

// Session numbers are made for a server that takes one client after another
// and for either side restarted: every message a send acknowledged arrives
// once, in order, and on its own connection.
struct restart_case {
    const char* name;
    std::vector<std::string> args;
};

void PrintTo(const restart_case& c, std::ostream* os) { *os << c.name; }

class LabRestarts : public ::testing::TestWithParam<restart_case> {};

TEST_P(LabRestarts, DeliverWhatWasAcknowledgedOnceOnItsOwnConnection) {
    std::vector<std::string> args{"--seeds", "1-300", "--messages", "8", "--options", "session=1"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    const lab_run run = run_lab(args);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("300 sessions, 0 broke exactly-once in-order delivery, 0 did not finish"), std::string::npos)
        << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Settings, LabRestarts,
    ::testing::Values(restart_case{"three_clients", {"--clients", "3", "--loss", "20", "--dup", "10"}},
                      restart_case{"server_crash", {"--crash", "server", "--loss", "20", "--delay", "5-300"}},
                      restart_case{"client_crash", {"--crash", "client", "--loss", "20", "--dup", "10"}},
                      restart_case{"both_crash_late",
                                   {"--clients", "2", "--crash", "client", "--crash", "server", "--late",
                                    "10:1000-3000", "--loss", "10"}},
                      restart_case{"mixed", {"--mixed"}},
                      // The server crashes as it acknowledges: the message it had not handed to its
                      // program yet goes with it.
                      restart_case{"server_crash_after_its_ack", {"--crash", "server@1.0001", "--preempt"}},
                      restart_case{"mixed_prompt_echo",
                                   {"--mixed", "--echo", "--options", "session=1,prompt=1,period_ms=200"}},
                      restart_case{"mixed_preempted", {"--mixed", "--preempt"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Lab, CountsConnectionsAndCrashesAndNumbersEachConnectionsMessages) {
    const lab_run three = run_lab({"--clients", "3", "--messages", "4", "--options", "session=1", "--json"});
    ASSERT_EQ(three.status, 0) << three.out << three.err;
    EXPECT_EQ(field(three.out, "connections"), "3");
    EXPECT_EQ(field(three.out, "crashes"), "0");
    EXPECT_EQ(field(three.out, "delivered"), "12") << "four messages on each connection";

    // The server restarted at 2.5 s: the send then in flight is answered by
    // a reset, and the run goes on with its next message on a new connection.
    const lab_run restarted = run_lab({"--crash", "server@2.5", "--messages", "6", "--options", "session=1", "--json"});
    ASSERT_EQ(restarted.status, 0) << restarted.out << restarted.err;
    EXPECT_EQ(field(restarted.out, "crashes"), "1");
    EXPECT_EQ(field(restarted.out, "connections"), "2");
    EXPECT_EQ(field(restarted.out, "exactly_once_in_order"), "true");
    EXPECT_GE(number(restarted.out, "delivered"), 5) << "at most the message in flight is lost";

    const lab_run traced = run_lab({"--clients", "2", "--messages", "2", "--options", "session=1", "--trace", "-"});
    ASSERT_EQ(traced.status, 0) << traced.out << traced.err;
    EXPECT_NE(traced.out.find("Payload Data: message 2"), std::string::npos) << "the first connection's own text";
    EXPECT_NE(traced.out.find("Payload Data: connection 2 message 1"), std::string::npos);
}

// ---- a server that closes too ----------------------------------------------------

// With --server-closes the server's program closes each connection once it
// has taken its run's last message, as its client closes too: the two FINs
// cross.  On the engine each campaign breaks no seed; with the client
// dropping every FIN it does not close by (--fake-failure fin, as the
// engine did before a closing socket answered the peer's FIN), the server's
// close resends for ever and the laboratory says so.
struct closing_case {
    const char* name;
    std::vector<std::string> args;
};

void PrintTo(const closing_case& c, std::ostream* os) { *os << c.name; }

class ServerCloses : public ::testing::TestWithParam<closing_case> {};

TEST_P(ServerCloses, BreaksNoSeedAndCatchesAClientThatLeavesTheServersFinUnanswered) {
    std::vector<std::string> args{"--seeds", "1-300", "--mixed", "--server-closes"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    const lab_run run = run_lab(args);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("300 sessions, 0 broke exactly-once in-order delivery, 0 did not finish"), std::string::npos)
        << run.out;

    args.insert(args.end(), {"--fake-failure", "fin"});
    const lab_run unanswered = run_lab(args);
    EXPECT_EQ(unanswered.status, 1) << unanswered.out << unanswered.err;
    EXPECT_NE(unanswered.out.find("0 broke exactly-once in-order delivery"), std::string::npos) << unanswered.out;
    EXPECT_EQ(unanswered.out.find(" 0 did not finish"), std::string::npos) << unanswered.out;
}

INSTANTIATE_TEST_SUITE_P(
    Settings, ServerCloses,
    ::testing::Values(closing_case{"session", {"--options", "session=1"}},
                      closing_case{"prompt", {"--options", "session=1,prompt=1"}},
                      closing_case{"prompt_three_clients", {"--options", "session=1,prompt=1", "--clients", "3"}},
                      closing_case{"prompt_echo_preempted", {"--options", "session=1,prompt=1", "--echo", "--preempt"}},
                      closing_case{"window", {"--options", "session=1,window=4"}},
                      closing_case{"window_echo", {"--options", "session=1,window=4", "--echo"}},
                      closing_case{
                          "selective_prompt",
                          {"--options", "session=1,window=4,arq=selective-repeat,prompt=1", "--clients", "2"}}),
    [](const auto& info) { return std::string(info.param.name); });

// One session whose closes cross: the client sends its FIN before the
// server's reaches it, and answers it from CLOSING; without that answer the
// server's close never ends, which the laboratory names.
TEST(Lab, TheClosesCrossAndTheClosingClientAnswersTheServersFin) {
    const std::vector<std::string> args{"--messages", "3", "--server-closes", "--options", "session=1,prompt=1",
                                        "--trace",    "-"};
    const lab_run run = run_lab(args);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // The laboratory's line of a datagram sent that way, of that kind.
    const auto sent = [&run](const char* way, const char* kind) {
        for (std::size_t at = run.out.find(way); at != std::string::npos; at = run.out.find(way, at + 1)) {
            const std::size_t end = run.out.find('\n', at);
            const std::size_t number_end = run.out.find(' ', run.out.find('#', at));
            if (run.out.compare(number_end, std::strlen(kind) + 2, std::string(" ") + kind + " ") == 0 &&
                number_end < end)
                return at;
        }
        return std::string::npos;
    };
    const auto client_fin = sent("client -> server", "FIN");
    const auto server_fin = sent("server -> client", "FIN");
    const auto client_answer = sent("client -> server", "FIN-ACK");
    const auto server_answer = sent("server -> client", "FIN-ACK");
    ASSERT_NE(client_fin, std::string::npos) << run.out;
    ASSERT_NE(server_fin, std::string::npos) << run.out;
    ASSERT_NE(client_answer, std::string::npos) << run.out;
    ASSERT_NE(server_answer, std::string::npos) << run.out;
    EXPECT_LT(server_fin, client_fin) << "the server's FIN is on its way as the client closes";
    EXPECT_LT(client_fin, client_answer) << "the client answers once it is closing";
    EXPECT_LT(client_answer, server_answer) << "before its own close is answered";
    EXPECT_NE(run.out.find("connections         1, crashes 0; the server closed 1"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("left resending"), std::string::npos) << run.out;

    std::vector<std::string> dropping = args;
    dropping.insert(dropping.end(), {"--fake-failure", "fin"});
    const lab_run held = run_lab(dropping);
    EXPECT_EQ(held.status, 1) << held.out << held.err;
    EXPECT_NE(held.out.find("client drops the FIN (--fake-failure fin)"), std::string::npos) << held.out;
    EXPECT_NE(held.out.find("first wrong         the server's zavik_close of connection 1 never ended: 1 of its FINs "
                            "reached the client, which answered 0"),
              std::string::npos)
        << held.out;
    EXPECT_NE(held.out.find("left resending      server application"), std::string::npos) << held.out;
}

// The server serves each client run after closing: on a new socket, or on
// the one its client's FIN, come first, made accept again.  Its close is
// counted in the JSON only when asked for.
TEST(Lab, AServerThatClosesServesEveryClientRunAfter) {
    for (const char* options : {"session=1", "session=1,prompt=1", "session=1,window=3"}) {
        const lab_run run = run_lab(
            {"--clients", "3", "--messages", "4", "--loss", "10", "--server-closes", "--options", options, "--json"});
        ASSERT_EQ(run.status, 0) << options << run.out << run.err;
        EXPECT_EQ(field(run.out, "connections"), "3") << options;
        EXPECT_EQ(field(run.out, "server_closes"), "3") << options;
        EXPECT_EQ(field(run.out, "delivered"), "12") << options;
    }
    const lab_run plain = run_lab({"--clients", "3", "--messages", "4", "--options", "session=1", "--json"});
    EXPECT_EQ(field(plain.out, "server_closes"), "(absent)") << plain.out;
}

// A window's close waits for its messages in flight: the client's FIN that
// ends the connection meanwhile leaves the socket closed, not accepting.
// Before, it took the next client's SYN and the close, ending at its next
// look, closed that connection half-open: its first message was resent for
// ever and never delivered.
TEST(Lab, AWindowsCloseThatMeetsItsClientsFinTakesNoNextClient) {
    const lab_run run = run_lab({"--seed",
                                 "940",
                                 "--loss-to-server",
                                 "48",
                                 "--loss-to-client",
                                 "29",
                                 "--dup-to-server",
                                 "3",
                                 "--dup-to-client",
                                 "2",
                                 "--delay-to-server",
                                 "132-491",
                                 "--delay-to-client",
                                 "176-767",
                                 "--clients",
                                 "3",
                                 "--echo",
                                 "--server-closes",
                                 "--options",
                                 "session=1,window=3"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("60 sent, 60 acknowledged, 60 delivered, 60 answers taken: every message exactly once"),
              std::string::npos)
        << run.out;
}

// The default mode keeps its first connection: a second client, or the
// client restarted, waits for ever for a SYN-ACK.  The laboratory says so
// as a session that did not finish, never as broken delivery.
TEST(Lab, TheDefaultsSecondClientAndRestartedClientDoNotFinish) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--clients", "2", "--messages", "3"},
          std::vector<std::string>{"--crash", "client@2.5", "--messages", "5"}}) {
        std::vector<std::string> with_json = args;
        with_json.emplace_back("--json");
        const lab_run run = run_lab(with_json);
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_EQ(field(run.out, "finished"), "false") << run.out;
        EXPECT_NE(run.out.find("the client did not finish"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("client run 2 of 2"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("second copy"), std::string::npos) << run.out;
    }
}

// Every datagram of a side's log has its number; its arrival at the other
// side names that number, and the network's fate line says what became of
// it: the ones dropped by number are lost, every other one arrives, once.
TEST(Lab, TheEventLogNumbersEachDatagramAndPairsItsArrivalAndFate) {
    const std::string path = ::testing::TempDir() + "zavik-lab-numbers.jsonl";
    std::remove(path.c_str());
    const lab_run run =
        run_lab({"--messages", "2", "--drop-to-server", "3,4", "--dup", "20", "--seed", "5", "--events", path});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    std::map<std::string, std::map<std::int64_t, zavik::test::logged_event>> sent;  // by role, by number
    std::map<std::string, std::map<std::int64_t, std::string>> fates;
    std::vector<zavik::test::logged_event> arrivals;
    for (const auto& e : zavik::test::read_event_log(path)) {  // each line checked against the schema
        const std::string role = e.text("role");
        if (e.event() == "datagram_sent") {
            EXPECT_EQ(e.number("number"), static_cast<std::int64_t>(sent[role].size()) + 1) << e.line;
            sent[role][e.number("number")] = e;
        }
        if (e.event() == "datagram_fate") {
            EXPECT_TRUE(fates[role].emplace(e.number("number"), e.text("fate")).second) << "one fate: " << e.line;
            EXPECT_EQ(sent[role].count(e.number("number")), 1u) << "after its send: " << e.line;
        }
        if (e.event() == "datagram_received") arrivals.push_back(e);
    }
    ASSERT_FALSE(sent["client"].empty());
    for (const auto& [role, by_number] : sent) {
        for (const auto& [number, e] : by_number) {
            const bool dropped = role == "client" && (number == 3 || number == 4);
            EXPECT_EQ(fates[role][number], dropped ? "lost" : "arrives") << role << " #" << number;
        }
    }
    for (const auto& arrival : arrivals) {
        const std::string sender = arrival.text("role") == "client" ? "server" : "client";
        const auto found = sent[sender].find(arrival.number("number"));
        ASSERT_NE(found, sent[sender].end()) << arrival.line;
        // (Not the kind: an arrival names a connection ACK an ACK.)
        for (const char* header : {"seq_num", "ack_num", "syn", "ack", "fin", "payload_size"}) {
            const auto* at_sender = found->second.find(header);
            const auto* here = arrival.find(header);
            ASSERT_TRUE(at_sender != nullptr && here != nullptr) << header;
            EXPECT_EQ(*at_sender, *here) << header << ": " << arrival.line;
        }
    }
}

TEST(Lab, ACrashNeedsASideAndATimeIfGiven) {
    for (const char* bad : {"printer", "server@", "client@soon", "@3"}) {
        const lab_run run = run_lab({"--crash", bad});
        EXPECT_EQ(run.status, 2) << bad << ": " << run.out;
        EXPECT_NE(run.err.find("--crash"), std::string::npos) << run.err;
    }
    const lab_run none = run_lab({"--clients", "0"});
    EXPECT_EQ(none.status, 2);
    EXPECT_NE(none.err.find("--clients"), std::string::npos) << none.err;
}

// The chart draws the datagrams the network lost, by its drop list or its
// partition, as arrows that stop at a cross, and counts them in its legend.
TEST(Lab, TheChartCrossesTheDatagramsTheNetworkLost) {
    const lab_run dropped = run_lab({"--messages", "2", "--delay", "10", "--drop-to-server", "1,4,5", "--pcap",
                                     "lab-lost.pcap", "--chart", "lab-lost.svg"});
    const std::string svg = read_file("lab-lost.svg");
    std::remove("lab-lost.pcap");
    std::remove("lab-lost.svg");
    ASSERT_EQ(dropped.status, 0) << dropped.out << dropped.err;
    EXPECT_EQ(count_occurrences(svg, "data-dropped=\"yes\""), 3) << "the three datagrams lost by number";
    EXPECT_NE(svg.find("a cross: 3 lost on the way"), std::string::npos) << svg.substr(0, 1500);

    const lab_run cut = run_lab({"--messages", "20", "--partition", "5-8", "--chart", "lab-cut.svg"});
    const std::string cut_svg = read_file("lab-cut.svg");
    std::remove("lab-cut.svg");
    ASSERT_EQ(cut.status, 0) << cut.out << cut.err;
    // "cut by the partition N" on each direction's line of the summary.
    int cut_in_summary = 0;
    for (std::size_t at = cut.out.find("cut by the partition "); at != std::string::npos;
         at = cut.out.find("cut by the partition ", at + 1))
        cut_in_summary += std::atoi(cut.out.c_str() + at + std::strlen("cut by the partition "));
    EXPECT_GT(cut_in_summary, 0) << cut.out;
    EXPECT_EQ(count_occurrences(cut_svg, " cut</text>"), cut_in_summary) << cut.out;
}

// A delivery gone wrong is a broken session even when the session then does
// not finish (the client waits for ever for an answer): it must not hide
// among the sessions that only did not finish.
TEST(Lab, ADeliveryGoneWrongCountsAsBrokenEvenWhenTheSessionDoesNotFinish) {
    const lab_run run = run_lab({"--seeds", "1-300", "--late", "10:1000-3000", "--echo", "--messages", "20", "--json"});
    EXPECT_EQ(run.status, 1) << run.err;
    std::istringstream lines(run.out);
    long delivery_faults = 0, cut_short = 0, unfinished_with_a_fault = 0;
    std::string summary;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("{\"campaign\":", 0) == 0) {
            summary = line;
            continue;
        }
        const std::string wrong = field(line, "first_wrong");
        const bool cut = wrong.rfind("\"the client did not finish", 0) == 0 || wrong.rfind("\"the bound was", 0) == 0;
        ++(cut ? cut_short : delivery_faults);
        if (!cut && field(line, "finished") == "false") ++unfinished_with_a_fault;
    }
    ASSERT_FALSE(summary.empty()) << run.out;
    EXPECT_GT(unfinished_with_a_fault, 0) << "no seed of this range shows the case";
    EXPECT_EQ(number(summary.substr(12), "broke"), delivery_faults) << summary;
    EXPECT_EQ(number(summary.substr(12), "did_not_finish"), cut_short) << summary;
}

// Each line of the event log names the side whose step it is: the server's
// first calls, and those of either side started again after a crash.
TEST(Lab, TheEventLogNamesTheSideOfEveryStepThroughRestarts) {
    for (const char* crash : {"server@1.0001", "client@1.0002"}) {
        const std::string path = std::string("lab-roles-") + crash[0] + ".jsonl";
        std::remove(path.c_str());
        const lab_run run = run_lab(
            {"--messages", "3", "--clients", "2", "--options", "session=1", "--crash", crash, "--events", path});
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        std::ifstream log(path);
        int server_calls = 0, client_calls = 0;
        for (std::string line; std::getline(log, line);) {
            const std::string call = field(line, "call");
            const std::string role = field(line, "role");
            if (call == "\"zavik_bind\"" || call == "\"zavik_accept\"") {
                EXPECT_EQ(role, "\"server\"") << crash << ": " << line;
                ++server_calls;
            }
            if (call == "\"zavik_connect\"" || call == "\"zavik_close\"") {
                EXPECT_EQ(role, "\"client\"") << crash << ": " << line;
                ++client_calls;
            }
        }
        std::remove(path.c_str());
        EXPECT_GE(server_calls, 4) << crash << ": bind and accept, entered and returned";
        EXPECT_GE(client_calls, 8) << crash << ": two client runs at least, each connecting and closing";
    }
}

// Summaries to add up are counts and seconds, and each slice is added once.
TEST(Lab, MergeRefusesNonsenseAndTheSameSliceTwice) {
    const std::string good = "lab-merge-good.jsonl", bad = "lab-merge-bad.jsonl";
    {
        std::ofstream(good)
            << "{\"campaign\":{\"first_seed\":1,\"last_seed\":10,\"shard\":1,\"shards\":2,\"sessions\":5,"
               "\"broke\":0,\"did_not_finish\":0,\"virtual_seconds\":5.0,\"wall_seconds\":0.1}}\n";
        std::ofstream(bad) << "{\"campaign\":{\"first_seed\":-5,\"last_seed\":1e30,\"shard\":1,\"shards\":1,"
                              "\"sessions\":-1,\"broke\":nan,\"did_not_finish\":0,\"virtual_seconds\":0,"
                              "\"wall_seconds\":0}}\n";
    }
    const lab_run nonsense = run_lab({"--merge", bad});
    const lab_run twice = run_lab({"--merge", good, good});
    const lab_run once = run_lab({"--merge", good});
    std::remove(good.c_str());
    std::remove(bad.c_str());
    EXPECT_EQ(nonsense.status, 1) << nonsense.out;
    EXPECT_NE(nonsense.err.find("no summary of a campaign"), std::string::npos) << nonsense.err;
    EXPECT_EQ(twice.status, 1) << twice.out;
    EXPECT_NE(twice.err.find("the same slice of seeds"), std::string::npos) << twice.err;
    EXPECT_EQ(once.status, 0) << once.err;
    EXPECT_NE(once.out.find("5 sessions"), std::string::npos) << once.out;
}

// The slices of a range count each seed, up to the top one: --shard K/N of
// a range of 2^64 - 1 seeds runs its one seed, where a sum that wrapped
// round ran none.
TEST(Lab, AShardOfTheWholeRangeRunsItsSeeds) {
    for (const char* shard : {"1/18446744073709551615", "2/18446744073709551614"}) {
        const lab_run run =
            run_lab({"--seeds", "1-18446744073709551615", "--shard", shard, "--messages", "1", "--json"});
        EXPECT_EQ(run.status, 0) << shard << ": " << run.out << run.err;
        EXPECT_NE(run.out.find("\"sessions\":1,"), std::string::npos) << shard << ": " << run.out;
    }
}

// A merge reads its counts as whole numbers (the top seeds, seeds above
// 2^53), counts each seed once (overlapping ranges, slices of different
// counts that share seeds are refused), says which seeds its slices leave
// out, and refuses what is not a campaign's text rather than read it for ever.
struct merge_case {
    const char* name;
    std::vector<std::string> campaigns;  // each a --seeds campaign's arguments, its output one file
    std::vector<std::string> files;      // other files to add
    int status;
    const char* out;  // on the standard output, or with status 1 and no output, the standard error
};
void PrintTo(const merge_case& c, std::ostream* os) { *os << c.name; }

class Merge : public ::testing::TestWithParam<merge_case> {};

TEST_P(Merge, CountsEachSeedOnceAndSaysWhatIsMissing) {
    const merge_case& c = GetParam();
    std::vector<std::string> args{"--merge"};
    for (std::size_t i = 0; i < c.campaigns.size(); ++i) {
        const std::string path = std::string("lab-merge-") + c.name + "-" + std::to_string(i) + ".jsonl";
        std::istringstream words(c.campaigns[i]);
        std::vector<std::string> campaign{"--messages", "1", "--json"};
        for (std::string word; words >> word;) campaign.push_back(word);
        const lab_run run = run_lab(campaign);
        ASSERT_EQ(run.status, 0) << c.campaigns[i] << ": " << run.out << run.err;
        std::ofstream(path) << run.out;
        args.push_back(path);
    }
    args.insert(args.end(), c.files.begin(), c.files.end());
    const lab_run merged = run_lab(args);
    for (std::size_t i = 0; i < c.campaigns.size(); ++i) std::remove(args[i + 1].c_str());
    EXPECT_EQ(merged.status, c.status) << merged.out << merged.err;
    const std::string& said = merged.out.empty() ? merged.err : merged.out;
    EXPECT_NE(said.find(c.out), std::string::npos) << merged.out << merged.err;
}

INSTANTIATE_TEST_SUITE_P(
    Lab, Merge,
    ::testing::Values(
        merge_case{"top_seeds",
                   {"--seeds 18446744073709551613-18446744073709551615"},
                   {},
                   0,
                   "seeds 18446744073709551613-18446744073709551615: 3 sessions"},
        merge_case{"above_2_to_the_53",
                   {"--seeds 9007199254740993-9007199254740995"},
                   {},
                   0,
                   "seeds 9007199254740993-9007199254740995: 3 sessions"},
        merge_case{"overlapping_ranges",
                   {"--seeds 1-100", "--seeds 50-150"},
                   {},
                   1,
                   "seeds 50-150 shard 1/1 shares seeds with an earlier file's 1-100 shard 1/1"},
        merge_case{"a_half_and_a_quarter",
                   {"--seeds 1-100 --shard 1/2", "--seeds 1-100 --shard 1/4"},
                   {},
                   1,
                   "seeds 1-100 shard 1/4 shares seeds with an earlier file's 1-100 shard 1/2"},
        merge_case{"two_of_four_shards",
                   {"--seeds 1-100 --shard 1/4", "--seeds 1-100 --shard 3/4"},
                   {},
                   0,
                   "seeds 1-100: 50 sessions, 0 broke exactly-once in-order delivery, 0 did not finish;"},
        merge_case{"two_of_four_shards_missing",
                   {"--seeds 1-100 --shard 1/4", "--seeds 1-100 --shard 3/4"},
                   {},
                   0,
                   "missing: shards 2, 4 of 4 of seeds 1-100\n"},
        merge_case{"every_shard",
                   {"--seeds 1-100 --shard 2/4", "--seeds 1-100 --shard 1/2", "--seeds 1-100 --shard 4/4"},
                   {},
                   0,
                   "seeds 1-100: 100 sessions"},
        // Sessions that ended waiting for an answer given up: added up too.
        merge_case{"answers_given_up_in_two_halves",
                   {"--seeds 1-100 --shard 1/2 --mixed --echo --options session=1,window=4,retries=2",
                    "--seeds 1-100 --shard 2/2 --mixed --echo --options session=1,window=4,retries=2"},
                   {},
                   0,
                   "seeds 1-100: 100 sessions, 0 broke exactly-once in-order delivery, 0 did not finish, 0 went beyond "
                   "the time or datagrams the design allows, 18 ended waiting for an answer given up;"},
        merge_case{"a_gap_between_ranges", {"--seeds 1-100", "--seeds 201-300"}, {}, 0, "missing: seeds 101-200\n"},
        merge_case{"endless_zeros", {}, {"/dev/zero"}, 1, "--merge /dev/zero: not a text file"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// ---- files that cannot be written ------------------------------------------------

// A file of the session, or the standard output, on a device that takes no
// byte (/dev/full): status 1, and the option, the file and the reason said.
struct unwritable_case {
    const char* name;
    std::vector<std::string> args;
    const char* says;
};
void PrintTo(const unwritable_case& c, std::ostream* os) {
    *os << c.name << ":";
    for (const std::string& arg : c.args) *os << ' ' << arg;
}

class UnwritableOutput : public ::testing::TestWithParam<unwritable_case> {};

TEST_P(UnwritableOutput, FailsWithTheReason) {
    const unwritable_case& c = GetParam();
    const std::string err_path = std::string("lab-unwritable-") + c.name + ".err";
    std::vector<std::string> args = {"--messages", "2", "--delay", "10"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::string command = std::string("exec '") + ZAVIK_LAB + "'" +
                                [&] {
                                    std::string quoted;
                                    for (const std::string& a : args) quoted += " '" + a + "'";
                                    return quoted;
                                }() +
                                " >" + (c.args.empty() || c.args[0] == "--json" ? "/dev/full" : "/dev/null") + " 2>" +
                                err_path;
    const int status = std::system(command.c_str());
    const std::string err = read_file(err_path);
    ASSERT_TRUE(WIFEXITED(status)) << err;
    EXPECT_EQ(WEXITSTATUS(status), 1) << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_NE(err.find(std::strerror(ENOSPC)), std::string::npos) << err;
    EXPECT_EQ(err.find("Traceback"), std::string::npos) << err;
    std::remove(err_path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Lab, UnwritableOutput,
                         ::testing::Values(unwritable_case{"pcap", {"--pcap", "/dev/full"}, "--pcap /dev/full"},
                                           unwritable_case{"events", {"--events", "/dev/full"}, "--events /dev/full"},
                                           unwritable_case{"trace", {"--trace", "/dev/full"}, "--trace /dev/full"},
                                           unwritable_case{"chart", {"--chart", "/dev/full"}, "--chart /dev/full"},
                                           unwritable_case{
                                               "json_on_the_standard_output", {"--json"}, "the standard output"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A session cut at its bound names the bound's time, not that of its last
// event: here late copies still in flight once the client is done.
TEST(Lab, BoundReachedNamesTheBoundsTime) {
    for (const char* seed : {"1", "2", "3"}) {
        const lab_run run = run_lab({"--messages", "3", "--late", "30:20000-30000", "--bound", "15", "--seed", seed});
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_NE(run.out.find("the bound was reached at 15.000 s"), std::string::npos) << run.out;
    }
}

// ---- a grid of two sweeps ----------------------------------------------------

// Each value of the second --sweep at each of the first's, both in the
// table and in the JSON: loss values run as losses, never as delays.
TEST(Lab, TwoSweepsMakeAGridOfEveryPair) {
    const lab_run json = run_lab({"--sweep", "loss=0,40", "--sweep", "delay=1,50", "--messages", "20", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(count_occurrences(json.out, "\"swept\":\"loss\""), 4) << json.out;
    std::vector<std::pair<std::string, std::string>> pairs;
    for (std::size_t at = json.out.find("{\"swept\""); at != std::string::npos;
         at = json.out.find("{\"swept\"", at + 1)) {
        const std::string point = json.out.substr(at, json.out.find("\"session\"", at) - at);
        pairs.emplace_back(field(point, "loss_percent"), field(point, "across_value"));
        EXPECT_EQ(field(point, "across"), "\"delay\"") << point;
    }
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"0", "1"}, {"0", "50"}, {"40", "1"}, {"40", "50"}};
    EXPECT_EQ(pairs, expected) << json.out;
    // A lossy point loses datagrams; a loss-free one does not.
    const auto lost_at = [&json](std::size_t point) {
        std::size_t at = 0;
        for (std::size_t k = 0; k <= point; ++k) at = json.out.find("\"session\"", at + 1);
        return number(json.out.substr(at), "datagrams_lost");
    };
    EXPECT_EQ(lost_at(0), 0);
    EXPECT_GT(lost_at(2), 0);

    const lab_run table = run_lab({"--sweep", "loss=0,40", "--sweep", "delay=1,50", "--messages", "20"});
    ASSERT_EQ(table.status, 0) << table.err;
    std::istringstream lines(table.out);
    std::string heading;
    std::getline(lines, heading);
    EXPECT_EQ(heading.rfind(" loss %  delay ms  messages", 0), 0u) << heading;
    std::vector<std::pair<double, double>> rows;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream row(line);
        double loss = -1, delay = -1;
        row >> loss >> delay;
        rows.emplace_back(loss, delay);
    }
    const std::vector<std::pair<double, double>> grid = {{0, 1}, {0, 50}, {40, 1}, {40, 50}};
    EXPECT_EQ(rows, grid) << table.out;
}

// The plot of a grid: a line of points for each value of the second
// setting, each named in the legend.
TEST(Lab, PlotOfAGridDrawsALineForEachValueOfTheSecondSweep) {
    const std::string path = "lab-grid.svg";
    std::remove(path.c_str());
    const lab_run run =
        run_lab({"--sweep", "loss=0,20,40", "--sweep", "delay=1,50", "--messages", "20", "--plot", path});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string svg = read_file(path);
    EXPECT_EQ(count_occurrences(svg, "stroke-dasharray"), 2) << svg;
    EXPECT_EQ(count_occurrences(svg, "<circle cx=\"") - 3, 6) << svg;  // six points, three in the legend
    EXPECT_NE(svg.find(">delay ms 1</text>"), std::string::npos) << svg;
    EXPECT_NE(svg.find(">delay ms 50</text>"), std::string::npos) << svg;
    std::remove(path.c_str());
}

// ---- where the verdict breaks ----------------------------------------------

// A traced session whose delivery breaks says so at that delivery, in time
// order among the trace's lines, in the words of the summary's first wrong.
TEST(Lab, TraceSaysWhereTheVerdictBreaks) {
    const lab_run run = run_lab({"--seed", "1", "--late", "20:1000-3000", "--messages", "20", "--trace", "-"});
    ASSERT_EQ(run.status, 1) << run.err;
    const auto wrong_at = run.out.find("first wrong         ");
    ASSERT_NE(wrong_at, std::string::npos) << run.out;
    const auto wrong_end = run.out.find('\n', wrong_at);
    const std::string wrong = run.out.substr(wrong_at + 20, wrong_end - wrong_at - 20);
    const std::string said = wrong + ": the verdict breaks here\n";
    ASSERT_EQ(count_occurrences(run.out, said), 1) << run.out;
    // "[LAB] SECONDS ", its time between the lines' before it and after it.
    const auto at = run.out.find(said);
    const auto line_start = run.out.rfind('\n', at) + 1;
    ASSERT_EQ(run.out.compare(line_start, 6, "[LAB] "), 0) << run.out.substr(line_start, 100);
    const double when = std::atof(run.out.c_str() + line_start + 6);
    double before = 0, after = 1e18;
    for (std::size_t p = run.out.find("\n[LAB] "); p != std::string::npos; p = run.out.find("\n[LAB] ", p + 1)) {
        const double t = std::atof(run.out.c_str() + p + 7);
        if (p + 1 < line_start) before = std::max(before, t);
        if (p + 1 > line_start) after = std::min(after, t);
    }
    EXPECT_LE(before, when);
    EXPECT_GE(after, when);
    // Untraced, nothing of it: the summary alone.
    const lab_run plain = run_lab({"--seed", "1", "--late", "20:1000-3000", "--messages", "20"});
    EXPECT_EQ(plain.out.find("the verdict breaks here"), std::string::npos) << plain.out;
}

// Its event log says so too: one line at that delivery's step, in the log
// of the side that received it, with the summary's words (a JSON string).
// Cases: a late copy the server takes, and a send the client saw fail.
TEST(Lab, EventLogSaysWhereTheVerdictBreaks) {
    struct broken_case {
        std::vector<std::string> args;
        const char* role;
    };
    const std::vector<broken_case> cases = {
        {{"--seed", "1", "--late", "20:1000-3000", "--messages", "20"}, "server"},
        {{"--messages", "3", "--fake-failure", "send"}, "client"},
    };
    for (const broken_case& c : cases) {
        const std::string path = ::testing::TempDir() + "zavik-lab-broken.jsonl";
        std::remove(path.c_str());
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--events", path, "--trace", "-"});
        const lab_run run = run_lab(args);
        ASSERT_EQ(run.status, 1) << run.err;
        const auto wrong_at = run.out.find("first wrong         ");
        ASSERT_NE(wrong_at, std::string::npos) << run.out;
        const std::string wrong = run.out.substr(wrong_at + 20, run.out.find('\n', wrong_at) - wrong_at - 20);
        std::string escaped;
        for (const char ch : wrong) {
            if (ch == '"' || ch == '\\') escaped += '\\';
            escaped += ch;
        }
        // The trace's "[LAB] SECONDS ...: the verdict breaks here" gives the time.
        const auto said = run.out.find(wrong + ": the verdict breaks here");
        ASSERT_NE(said, std::string::npos) << run.out;
        const double when = std::atof(run.out.c_str() + run.out.rfind('\n', said) + 7);
        std::ifstream log(path);
        int found = 0;
        for (std::string line; std::getline(log, line);) {
            if (line.find("\"event\":\"verdict_broken\"") == std::string::npos) continue;
            ++found;
            EXPECT_NE(line.find(std::string("\"role\":\"") + c.role + "\""), std::string::npos) << line;
            EXPECT_NE(line.find("\"reason\":\"" + escaped + "\"}"), std::string::npos) << line << "\n" << escaped;
            const long t_us = std::atol(line.substr(line.find("\"t_us\":") + 7).c_str());
            EXPECT_NEAR(static_cast<double>(t_us) / 1e6, when, 1e-6) << line;
        }
        EXPECT_EQ(found, 1) << c.role;
        std::remove(path.c_str());
    }
    // A session that holds: no such line.
    const std::string path = ::testing::TempDir() + "zavik-lab-whole.jsonl";
    std::remove(path.c_str());
    ASSERT_EQ(run_lab({"--messages", "20", "--loss", "30", "--events", path}).status, 0);
    EXPECT_EQ(read_file(path).find("verdict_broken"), std::string::npos);
    std::remove(path.c_str());
}

// ---- several client runs ---------------------------------------------------

// The summary of several client runs counts the sends of them all, and
// names those owed at most once (a send cut by the crash).
TEST(Lab, SeveralClientRunsCountTheirSendsAndNameThoseOwedAtMostOnce) {
    const lab_run run =
        run_lab({"--messages", "20", "--clients", "3", "--crash", "server@4.5", "--options", "session=1", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    const int delivered = static_cast<int>(number(run.out, "delivered"));
    const lab_run text =
        run_lab({"--messages", "20", "--clients", "3", "--crash", "server@4.5", "--options", "session=1"});
    ASSERT_EQ(text.status, 0) << text.err;
    const std::string line = text.out.substr(text.out.find("messages            "));
    int sent = 0, owed = 0, said_delivered = 0;
    ASSERT_EQ(std::sscanf(line.c_str(),
                          "messages            %d sent, %d owed at most once (a send that failed or never "
                          "returned), %d delivered",
                          &sent, &owed, &said_delivered),
              3)
        << line;
    EXPECT_EQ(said_delivered, delivered);
    // Every message whose send returned arrived once; one owed at most once may have.
    EXPECT_GE(delivered, sent) << line;
    EXPECT_LE(delivered, sent + owed) << line;
    EXPECT_EQ(sent + owed, 60) << line;
    EXPECT_GE(owed, 1) << line;
}

// ---- summaries carry their settings ----------------------------------------

// Shards run with other settings are other sessions: --merge refuses them,
// naming the first setting that differs; the same settings add up.
TEST(Lab, MergeRefusesShardsOfOtherSettingsNamingTheFirstDifference) {
    const std::vector<std::string> base = {"--seeds", "1-20", "--json", "--mixed", "--options", "session=1"};
    const auto shard = [&base](const std::string& path, const char* slice, std::vector<std::string> more) {
        std::vector<std::string> args = base;
        args.insert(args.end(), {"--shard", slice});
        args.insert(args.end(), more.begin(), more.end());
        const lab_run run = run_lab(args);
        std::ofstream(path) << run.out;
        return run.status;
    };
    const std::string first = "lab-settings-1.jsonl", second = "lab-settings-2.jsonl";
    ASSERT_EQ(shard(first, "1/2", {}), 0);
    struct difference_case {
        std::vector<std::string> more;
        const char* named;
    };
    const difference_case cases[] = {
        {{"--options", "session=1,prompt=1"}, "prompt=1,"},
        {{"--messages", "30"}, "messages=30 against messages=20"},
        {{"--clients", "2"}, "clients=2 against clients=1"},
        {{"--echo"}, "echo=1 against echo=0"},
        {{"--preempt"}, "preempt=1 against preempt=0"},
        {{"--crash", "server@3"}, "server_crash=3000000 us against server_crash=none"},
        {{"--late", "10:1-5"}, "late 10 % by 1000-5000 us"},
        {{"--drop-to-client", "4"}, "drops 4"},
    };
    for (const difference_case& c : cases) {
        shard(second, "2/2", c.more);
        const lab_run merged = run_lab({"--merge", first, second});
        EXPECT_EQ(merged.status, 2) << c.more[0] << ": " << merged.out << merged.err;
        EXPECT_NE(merged.err.find("run with other settings than " + first), std::string::npos) << merged.err;
        EXPECT_NE(merged.err.find(c.named), std::string::npos) << c.more[0] << ": " << merged.err;
        EXPECT_TRUE(merged.out.empty()) << merged.out;
    }
    ASSERT_EQ(shard(second, "2/2", {}), 0);
    const lab_run same = run_lab({"--merge", first, second, "--json"});
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(field(same.out.substr(12), "sessions"), "20") << same.out;
    EXPECT_NE(same.out.find("\"settings\":\"messages=20; clients=1;"), std::string::npos) << same.out;
    // A summary from before summaries carried settings is not known to be of
    // the same sessions.
    std::ofstream(second) << "{\"campaign\":{\"first_seed\":1,\"last_seed\":20,\"shard\":2,\"shards\":2,"
                             "\"sessions\":10,\"broke\":0,\"did_not_finish\":0,\"virtual_seconds\":5.0,"
                             "\"wall_seconds\":0.1}}\n";
    const lab_run older = run_lab({"--merge", first, second});
    EXPECT_EQ(older.status, 2) << older.out;
    EXPECT_NE(older.err.find("does not carry its settings"), std::string::npos) << older.err;
    std::remove(first.c_str());
    std::remove(second.c_str());
}

// ---- runs per point --------------------------------------------------------

// Each point runs its seed and those after it: the mean of the runs' means,
// and its 95 % interval with Student's t for runs - 1 degrees of freedom,
// worked out here from each seed's session run alone.
struct runs_case {
    int runs;
    double t;  // from a table of Student's t, 0.975 quantile
};

void PrintTo(const runs_case& c, std::ostream* os) { *os << c.runs << " runs"; }

class RunsPerPoint : public ::testing::TestWithParam<runs_case> {};

TEST_P(RunsPerPoint, GiveTheMeanOfTheSeedsAndItsConfidenceInterval) {
    const runs_case& c = GetParam();
    const lab_run sweep = run_lab({"--sweep", "loss=30", "--messages", "20", "--seed", "7", "--runs-per-point",
                                   std::to_string(c.runs), "--json"});
    ASSERT_EQ(sweep.status, 0) << sweep.err;
    std::vector<double> means;
    for (int k = 0; k < c.runs; ++k) {
        const lab_run one = run_lab({"--loss", "30", "--messages", "20", "--seed", std::to_string(7 + k), "--json"});
        ASSERT_EQ(one.status, 0) << one.err;
        means.push_back(number(one.out, "mean_s_per_message"));
    }
    double mean = 0, squares = 0;
    for (const double m : means) mean += m / c.runs;
    for (const double m : means) squares += (m - mean) * (m - mean);
    const double half = c.t * std::sqrt(squares / (c.runs - 1) / c.runs);
    EXPECT_EQ(field(sweep.out, "runs"), std::to_string(c.runs)) << sweep.out;
    EXPECT_NEAR(number(sweep.out, "runs_mean_s_per_message"), mean, 2e-6) << sweep.out;
    const auto at = sweep.out.find("\"interval_95\":[");
    ASSERT_NE(at, std::string::npos) << sweep.out;
    double low = 0, high = 0;
    ASSERT_EQ(std::sscanf(sweep.out.c_str() + at, "\"interval_95\":[%lf,%lf]", &low, &high), 2) << sweep.out;
    EXPECT_GT(half, 0);
    EXPECT_NEAR(low, mean - half, 2e-5) << sweep.out;
    EXPECT_NEAR(high, mean + half, 2e-5) << sweep.out;
}

INSTANTIATE_TEST_SUITE_P(Lab, RunsPerPoint,
                         ::testing::Values(runs_case{2, 12.706}, runs_case{5, 2.776}, runs_case{31, 2.042},
                                           runs_case{45, 2.021}),
                         [](const auto& info) { return "runs" + std::to_string(info.param.runs); });

// The table and the plot give the runs' mean and interval.
TEST(Lab, RunsPerPointShowTheirIntervalInTheTableAndThePlot) {
    const std::string path = "lab-runs.svg";
    std::remove(path.c_str());
    const lab_run run = run_lab({"--sweep", "loss=0,30", "--messages", "50", "--runs-per-point", "2", "--plot", path});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.rfind(" loss %   runs     mean s   95 % low  95 % high", 0), 0u) << run.out;
    const lab_run json = run_lab({"--sweep", "loss=0,30", "--messages", "50", "--runs-per-point", "2", "--json"});
    const std::string second = json.out.substr(json.out.find("{\"swept\"", 2));  // after "[{"
    char row[64];
    std::snprintf(row, sizeof row, "     30      2 %10.4f", number(second, "runs_mean_s_per_message"));
    EXPECT_NE(run.out.find(row), std::string::npos) << row << "\n" << run.out;
    const std::string svg = read_file(path);
    EXPECT_NE(svg.find("mean of 2 runs, bars of its 95 % interval"), std::string::npos) << svg;
    char title[64];
    std::snprintf(title, sizeof title, "<title>30 %%: %.4f s", number(second, "runs_mean_s_per_message"));
    EXPECT_NE(svg.find(title), std::string::npos) << title << "\n" << svg;
    std::remove(path.c_str());
}

// ---- a plot of any swept setting -------------------------------------------

// The plot's x axis is the first sweep's setting, whichever it is: its
// points stand where their values do, under the setting's name.
struct plot_case {
    const char* name;
    std::vector<std::string> args;
    std::vector<double> values;
    const char* axis;
};

void PrintTo(const plot_case& c, std::ostream* os) { *os << c.name; }

class PlotOfASweep : public ::testing::TestWithParam<plot_case> {};

TEST_P(PlotOfASweep, PutsEachPointAtItsValueOfTheSweptSetting) {
    const plot_case& c = GetParam();
    const std::string path = std::string("lab-plot-") + c.name + ".svg";
    std::remove(path.c_str());
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--messages", "20", "--plot", path});
    const lab_run run = run_lab(args);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string svg = read_file(path);
    std::remove(path.c_str());
    EXPECT_NE(svg.find(std::string(">") + c.axis + "</text>"), std::string::npos) << svg;
    // The measured points: the filled circles with a title.
    std::vector<double> xs;
    for (std::size_t at = svg.find("<circle cx=\""); at != std::string::npos; at = svg.find("<circle cx=\"", at + 1)) {
        const auto end = svg.find('>', at);
        if (svg.compare(end, 8, "><title>") != 0) continue;
        xs.push_back(std::atof(svg.c_str() + at + 12));
    }
    ASSERT_EQ(xs.size(), c.values.size()) << svg;
    for (std::size_t i = 1; i < xs.size(); ++i) {
        EXPECT_GT(xs[i], xs[i - 1]) << svg;
        // Spaced as their values are.
        EXPECT_NEAR((xs[i] - xs[0]) / (xs.back() - xs[0]),
                    (c.values[i] - c.values[0]) / (c.values.back() - c.values[0]), 0.01)
            << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lab, PlotOfASweep,
    ::testing::Values(plot_case{"dup", {"--sweep", "dup=0,10,25"}, {0, 10, 25}, "duplicates each way (%)"},
                      plot_case{"delay", {"--sweep", "delay=1,50,120"}, {1, 50, 120}, "delay each way (ms)"},
                      plot_case{"period", {"--sweep", "period_ms=200,500,1000"}, {200, 500, 1000}, "period (ms)"},
                      plot_case{"window",
                                {"--sweep", "window=1,2,4", "--options", "session=1,prompt=1"},
                                {1, 2, 4},
                                "window (messages)"},
                      plot_case{"loss", {"--sweep", "loss=0,20,50"}, {0, 20, 50}, "loss each way (%)"}),
    [](const auto& info) { return std::string(info.param.name); });
