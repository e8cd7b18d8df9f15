/*
 * Reads the program's arguments into a lab_command, draws the settings of one seed for a mixed
 * campaign, and puts a session's settings into words. parse_command_line() takes the arguments one
 * by one: flags set a field, and other options go through a table of parsers, or through
 * link_options() for the network, which fills one direction or both. The options are compared with
 * one another only when all of them are read. A refusal travels up as false with its message in
 * error. mixed_settings() draws from seeded streams, so the order of its draws is part of what a
 * seed means.
 */
#include "command_line.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>

namespace zavik::lab {

namespace {

// Also the ceiling of seconds_of(): 1e9 s is 1e15 microseconds, which a double still holds exactly
// and 64 bits hold with ease.
constexpr double max_ms = 1e9;  // about eleven days of delay

// The whole text must be the number: "12x" leaves end short of the last character. strtod also
// reads "inf" and "nan", which isfinite() turns away, and reports overflow through errno, hence
// its reset beforehand. out may be written even when the answer is false, so callers parse into a
// local.
bool number_of(const std::string& text, double& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtod(text.c_str(), &end);
    return errno == 0 && end == text.c_str() + text.size() && std::isfinite(out);
}

// The first character must be a digit because strtoull skips spaces and takes a sign: "-1" would
// come back as 2^64 - 1. A number too large for 64 bits is caught by errno.
bool whole_number_of(const std::string& text, std::uint64_t& out) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtoull(text.c_str(), &end, 10);
    return errno == 0 && end == text.c_str() + text.size();
}

// The command line speaks in percent, the settings in fractions: "25" is stored as 0.25. out is
// left alone when the text is refused.
bool share_of(const std::string& text, double& out) {
    double percent = 0;
    if (!number_of(text, percent) || percent < 0 || percent > 100) return false;
    out = percent / 100;
    return true;
}

// Rounded to the nearest microsecond: "0.1" gives 100, and "0.0004" gives 0.
bool milliseconds_of(const std::string& text, std::uint64_t& usec) {
    double ms = 0;
    if (!number_of(text, ms) || ms < 0 || ms > max_ms) return false;
    usec = static_cast<std::uint64_t>(std::llround(ms * 1000));
    return true;
}

// "MIN-MAX" or, when single is allowed, "VALUE" for both.
bool range_of(const std::string& text, bool single, std::uint64_t& low, std::uint64_t& high,
              bool (*parse)(const std::string&, std::uint64_t&)) {
    // Searched from the second character, so that a leading minus is not taken for the separator:
    // "-5" goes whole to the parser, which refuses it as negative.
    const auto dash = text.find('-', 1);
    if (dash == std::string::npos) {
        if (!single || !parse(text, low)) return false;
        high = low;
        return true;
    }
    // "5-10" is cut into "5" and "10". Equal ends pass, "10-5" does not. low may already be
    // written when the second half is refused, which does no harm as long as a refusal ends the
    // parse.
    return parse(text.substr(0, dash), low) && parse(text.substr(dash + 1), high) && low <= high;
}

bool seconds_of(const std::string& text, std::uint64_t& usec) {
    double s = 0;
    if (!number_of(text, s) || s < 0 || s > max_ms) return false;
    usec = static_cast<std::uint64_t>(std::llround(s * 1e6));
    return true;
}

// Adds to out without emptying it, so an option given twice gathers both lists. Zero is refused
// because datagrams are numbered from 1. Empty items are refused too: in "1,4," the last comma
// leaves at equal to the size, and the empty rest is not a number.
bool list_of_numbers(const std::string& text, std::vector<std::uint64_t>& out) {
    std::size_t at = 0;
    while (at <= text.size()) {
        const auto comma = text.find(',', at);
        std::uint64_t value = 0;
        // For the last item comma is npos, and the huge count that comes of the subtraction makes
        // substr take all that is left.
        if (!whole_number_of(text.substr(at, comma - at), value) || value == 0) return false;
        out.push_back(value);
        if (comma == std::string::npos) return true;
        at = comma + 1;
    }
    return false;
}

using link_parser = std::function<bool(const std::string&, link_settings&)>;

// The network options: each for both directions, or one with -to-server
// or -to-client.
const std::map<std::string, std::pair<link_parser, const char*>>& link_options() {
    // Built once, on the first call. The keys carry no direction, which apply_link_option() strips
    // before it looks here; the text beside each parser is what a refusal says was expected.
    static const std::map<std::string, std::pair<link_parser, const char*>> options = {
        {"loss",
         {[](const std::string& v, link_settings& l) { return share_of(v, l.loss); }, "a percentage, 0 to 100"}},
        {"dup", {[](const std::string& v, link_settings& l) { return share_of(v, l.dup); }, "a percentage, 0 to 100"}},
        {"delay",
         {[](const std::string& v, link_settings& l) {
              // A single value sets both ends: "5" becomes 5000 to 5000 microseconds, a constant
              // delay.
              return range_of(v, true, l.delay_min_usec, l.delay_max_usec, milliseconds_of);
          },
          "MS or MIN-MAX, in milliseconds"}},
        {"late",
         {[](const std::string& v, link_settings& l) {
              // "10:50-200" holds a share of 0.1 for 50000 to 200000 microseconds more. The range
              // needs both ends here, so "10:50" is refused.
              const auto colon = v.find(':');
              return colon != std::string::npos && share_of(v.substr(0, colon), l.late) &&
                     range_of(v.substr(colon + 1), false, l.late_min_usec, l.late_max_usec, milliseconds_of);
          },
          "P:MIN-MAX, a percentage and milliseconds"}},
        {"partition",
         {[](const std::string& v, link_settings& l) {
              // The flag takes the parser's answer, so it is on only when both ends were read and
              // are in order.
              l.partitioned = range_of(v, false, l.partition_from_usec, l.partition_to_usec, seconds_of);
              return l.partitioned;
          },
          "FROM-TO, in seconds of virtual time"}},
        {"drop",
         {[](const std::string& v, link_settings& l) { return list_of_numbers(v, l.drops); },
          "a list of datagram numbers from 1, such as 1,4,5"}},
    };
    return options;
}

// Its seeds are counted in 64 bits: the whole range of 2^64 seeds is not one.
bool seed_range_of(const std::string& text, std::uint64_t& first, std::uint64_t& last) {
    // A single number is a range of one seed. For 0 to 2^64 - 1 the count wraps round to 0, which
    // is what the second test catches.
    return range_of(text, true, first, last, whole_number_of) && last - first + 1 != 0;
}

// Whether value is one the swept key takes: a loss below 100 %, a share of
// duplicates, a delay in milliseconds, a whole period in milliseconds (in
// the range the engine's options take, which the engine itself checks as
// it reads each point's options).
bool sweep_value_fits(const std::string& key, double value) {
    if (key == "loss") return value >= 0 && value < 100;
    if (key == "dup") return value >= 0 && value <= 100;
    if (key == "delay") return value >= 0 && value <= max_ms;
    if (key == "period_ms" || key == "window") return value == std::floor(value);
    // An unknown key ends here, so sweep_of() needs no list of keys of its own.
    return false;
}

// "loss=0,10,20" gives the key "loss" and the values 0, 10 and 20, kept in the option's own unit
// and not turned into fractions. An empty item is not a number, so success means at least one
// value, and check_together() relies on that: values that are not empty are its sign that a sweep
// was asked for.
bool sweep_of(const std::string& text, std::string& key, std::vector<double>& values) {
    const auto equals = text.find('=');
    if (equals == std::string::npos) return false;
    key = text.substr(0, equals);
    const std::string rest = text.substr(equals + 1);
    std::size_t at = 0;
    for (;;) {
        const auto comma = rest.find(',', at);
        double value = 0;
        if (!number_of(rest.substr(at, comma - at), value) || !sweep_value_fits(key, value)) return false;
        values.push_back(value);
        if (comma == std::string::npos) return true;
        at = comma + 1;
    }
}

// What is said of a value that its option does not take.
std::string refused_value(const std::string& name, const std::string& value, const std::string& expected) {
    return "--" + name + " " + value + ": expected " + expected;
}

// Direction 0 is towards the server, 1 towards the client, and -1 stands for both.
// "loss-to-client" is cut to "loss" with only at 1, then looked up by its exact name.
bool apply_link_option(const std::string& name, const std::string& value, lab_command& command, std::string& error) {
    std::string base = name;
    int only = -1;
    for (const auto& [suffix, direction] : {std::pair<std::string, int>{"-to-server", 0}, {"-to-client", 1}}) {
        // The name must be longer than the suffix, so that something is left to look up.
        if (base.size() > suffix.size() && base.compare(base.size() - suffix.size(), suffix.size(), suffix) == 0) {
            base.resize(base.size() - suffix.size());
            only = direction;
        }
    }
    const auto found = link_options().find(base);
    // Dropping by number needs a direction: a bare --drop is answered as an unknown option, just
    // as a name absent from the table is.
    if (found == link_options().end() || (base == "drop" && only == -1)) {
        error = "--" + name + ": unknown option";
        return false;
    }
    // The value is parsed again for each direction, straight into that direction's settings.
    // Options apply in the order given, so "--loss 10 --loss-to-client 0" loses 10 % towards the
    // server and nothing towards the client, while the reverse order loses 10 % both ways.
    for (int direction = 0; direction < side_count; ++direction) {
        if (only != -1 && direction != only) continue;
        if (!found->second.first(value, command.session.links[direction])) {
            error = refused_value(name, value, found->second.second);
            return false;
        }
    }
    return true;
}

// Tests the beginning of the name only, which lets the direction suffixes through. It lets "lossy"
// through as well; apply_link_option() then looks for the exact name and reports it unknown.
bool is_link_option(const std::string& name) {
    for (const auto& entry : link_options()) {
        if (name.rfind(entry.first, 0) == 0) return true;
    }
    return false;
}

// "-" names the standard output for --trace alone: the summary is there,
// and a file named "-" is never what was meant.
bool refuse_standard_output(const lab_command& command, std::string& error) {
    const std::pair<const char*, const std::string*> files[] = {{"--events", &command.session.events_path},
                                                                {"--pcap", &command.session.capture_path},
                                                                {"--plot", &command.plot_path},
                                                                {"--records", &command.records_path},
                                                                {"--chart", &command.chart_path},
                                                                {"--view", &command.view_path}};
    // A file that was not asked for has an empty path, which passes.
    for (const auto& [option, path] : files) {
        if (*path != "-") continue;
        error =
            std::string(option) + " -: the standard output holds the summary (only --trace - goes there); give a file";
        return false;
    }
    return true;
}

// Runs once all the options are read, and reports the first rule broken. It tells what was asked
// for by the marks the parsers leave: a set flag, a path or a list that is not empty, a count that
// is not 0.
bool check_together(lab_command& command, std::string& error) {
    if (!refuse_standard_output(command, error)) return false;
    // A third --sweep was parsed into the same key and values as the second, so the two are mixed
    // by now. Refusing by the count keeps that mixture from being used.
    if (command.sweep_count > 2) {
        error = "--sweep: at most two, the first along the rows and the second across them";
        return false;
    }
    if (command.sweep_count == 2 && command.across_key == command.sweep_key) {
        error = "--sweep " + command.across_key + ": swept twice; a grid takes two settings";
        return false;
    }
    // 0 means the option was not given, since its parser takes nothing below 2.
    if (command.runs_per_point > 0 && command.sweep_values.empty()) {
        error = "--runs-per-point: for --sweep, each point's seed and those after it";
        return false;
    }
    if (command.runs_per_point > 0 && (!command.session.trace_path.empty() || !command.session.events_path.empty())) {
        error = "--runs-per-point: a point's runs keep no trace or event log; run a point's seed alone for them";
        return false;
    }
    // Counts how many of the three ways of running were chosen. None is fine too: that is the
    // single session.
    const int modes = (command.seeds ? 1 : 0) + (command.replay ? 1 : 0) + (command.sweep_values.empty() ? 0 : 1);
    if (modes > 1) {
        error = "--seeds, --replay and --sweep go one at a time";
        return false;
    }
    if (!command.plot_path.empty() && command.sweep_values.empty()) {
        error = "--plot: draws a sweep, against its first setting; give --sweep KEY=...";
        return false;
    }
    // --replay is not in this test, because it runs one seed and so has one session to draw or
    // capture.
    if ((!command.chart_path.empty() || !command.session.capture_path.empty() || !command.view_path.empty()) &&
        (command.seeds || !command.sweep_values.empty())) {
        error = "--chart, --pcap and --view: for one session, not --seeds or --sweep";
        return false;
    }
    if (!command.merged.empty() && (command.seeds || command.replay || !command.sweep_values.empty())) {
        error = "--merge: adds up campaigns already run, alone (with --json at most)";
        return false;
    }
    if (command.seeds && !command.session.trace_path.empty()) {
        error =
            "--trace: for one session or a sweep; with --seeds, --events DIR keeps the log and trace of each seed "
            "that goes wrong";
        return false;
    }
    if (command.session.records_datagrams && command.records_path.empty()) {
        error = "--records-datagrams: with --records FILE";
        return false;
    }
    if (!command.records_path.empty() && !command.merged.empty()) {
        error = "--records: for sessions run, not --merge";
        return false;
    }
    // 0 jobs and 1 shard count as not asked for. --jobs refuses 0, so any value given is seen
    // here, whereas "--shard 1/1" is the whole range and passes without --seeds.
    if ((command.jobs != 0 || command.shards != 1) && !command.seeds) {
        error = "--jobs and --shard: for --seeds";
        return false;
    }
    if (command.mixed && !command.seeds && !command.replay) {
        error = "--mixed: draws settings for each seed of --seeds or --replay";
        return false;
    }
    return true;
}

}  // namespace

// The names, ranges and defaults are written out by hand: a change to an option's table or parser
// must be repeated in this text.
const char* usage_text() {
    return "usage: zavik-lab [options]\n"
           "\n"
           "Runs a ZAVIK session (a client sending N messages to a server) on the real engine, over a\n"
           "simulated network, on a virtual clock: one thread, events from one queue.\n"
           "\n"
           "  --messages N          messages the client sends (default 20)\n"
           "  --echo                the server answers each message and the client takes the answer\n"
           "  --clients N           N client runs one after another against the one server, each a new\n"
           "                        process with a fresh engine and a connection of its own (default 1)\n"
           "  --crash SIDE[@T]      client or server loses all its state at T seconds of virtual time (a\n"
           "                        time the seed draws without @T) and starts again, as a process killed\n"
           "                        and restarted; may be given for each side\n"
           "  --seed S              the seed of every random choice (default 1)\n"
           "  --loss P              share of datagrams lost, in percent (also --loss-to-server, --loss-to-client)\n"
           "  --dup P               share of datagrams duplicated\n"
           "  --delay MS|MIN-MAX    one-way delay in milliseconds (default 0.1); the link keeps order\n"
           "  --late P:MIN-MAX      share of datagrams held MIN to MAX ms more, overtaken by later ones\n"
           "  --partition FROM-TO   every datagram sent between these seconds of virtual time is lost\n"
           "  --drop-to-server LIST, --drop-to-client LIST   datagrams (numbered from 1) always lost\n"
           "  --core-loss P         the core's own loss emulation on both sides (set_loss_rate), each\n"
           "                        side's generator seeded from the seed (set_loss_seed)\n"
           "  --preempt             events due at the same moment (a program's step, an arrival, a timer)\n"
           "                        run in an order the seed chooses\n"
           "  --bound SECONDS       virtual time after which a session counts as not finished\n"
           "  --options TEXT        the engine's options, such as \"session=1,period_ms=200\"\n"
           "  --unsafe              takes a window past the bound of its numbers (window=, seq_bits=), which\n"
           "                        the engine refuses otherwise, to see a late copy taken as a new message\n"
           "  --fake-failure CALL   every client's zavik_connect, or zavik_send, returns -1 whatever the\n"
           "                        engine did, as a broken engine's would: to see the laboratory call it broken\n"
           "                        (fin: the client drops each FIN of the server's that does not close its\n"
           "                        connection, as an engine that answered none of those);\n"
           "                        slow, one-copy or chatty: the client's engine misses the first ACK of each\n"
           "                        message, sends one copy at once, or sends each data PDU twice, to see the\n"
           "                        laboratory call the time or the traffic beyond what the design allows\n"
           "  --server-closes       session mode: the server's program closes each connection once it has\n"
           "                        taken its client run's last message, then serves the next client (with\n"
           "                        --mixed, each such connection draws whether it does)\n"
           "  --trace FILE          the sides' trace and the laboratory's lines (\"-\": standard output)\n"
           "  --events FILE         the event log of both sides, one file in time order (a role a line)\n"
           "                        (with --sweep each point writes its own, FILE's name with the point's\n"
           "                        setting before its extension, trace and log alike: ev-loss30.jsonl;\n"
           "                        with --seeds, FILE is a folder that gets seed-S.jsonl and seed-S.trace\n"
           "                        for each seed S that broke delivery or did not finish)\n"
           "  --pcap FILE           a capture of every datagram as sent, in virtual time (Wireshark, zavik-chart)\n"
           "  --chart FILE          the session's sequence chart, an SVG drawn by zavik-chart from that capture\n"
           "  --view FILE           the session as an interactive page (HTML) written by zavik-view from its\n"
           "                        event log\n"
           "  --records FILE        JSON Lines, written as the sessions run: a line a message (its connection,\n"
           "                        number, send, acknowledgment, copies and delivery); with --sweep, each\n"
           "                        opened with the point's setting; with --seeds, a line a seed (its\n"
           "                        settings, verdict and counts) instead\n"
           "  --records-datagrams   with --records: a line a datagram too (sent at, side, kind, seq/ack, fate,\n"
           "                        arrivals)\n"
           "  --json                the summary as one JSON object\n"
           "  --seeds A-B           one session per seed; prints the seeds that broke delivery or did not finish\n"
           "  --jobs N              with --seeds: N sessions at a time (default: one a processor); the same\n"
           "                        lines, in the seeds' order, as one at a time\n"
           "  --shard K/N           with --seeds: only the K-th of N interleaved slices of the range (the\n"
           "                        seeds A + K - 1, then every N-th), so that N machines share a campaign\n"
           "                        (with --json: a JSON line per seed that broke or did not finish, then\n"
           "                        the campaign's summary)\n"
           "  --merge FILE...       adds up the summaries of campaigns run with --seeds --json (shards),\n"
           "                        each carrying its settings: shards of other settings are refused\n"
           "  --mixed               with --seeds or --replay: each seed draws its own loss, duplication,\n"
           "                        delay and partition, and its client runs and crashes (and with\n"
           "                        window=N, its window, from 1 to N), and one seed in four the server's\n"
           "                        answers (--echo) where it draws no server crash\n"
           "  --replay S            reruns seed S with its whole trace on standard output\n"
           "  --sweep loss=L1,L2,.. one session per loss (percent, each way); a table, and with\n"
           "  --plot FILE           an SVG plot of seconds per message against the first sweep's setting,\n"
           "                        beside the model (its curves along loss)\n"
           "                        (--sweep also takes dup=P1,..., delay=MS1,... each way, and\n"
           "                        period_ms=MS1,... and, in session mode, window=N1,...: a table of those;\n"
           "                        a second --sweep of another setting makes a grid, each of its values at\n"
           "                        each of the first's: a column of the table, and a line of the plot each)\n"
           "  --runs-per-point N    with --sweep: each point runs its seed and the N - 1 after it, and\n"
           "                        gives the mean of their means with its 95 % confidence interval\n"
           "                        (Student's t), in the table, the JSON and the plot's bars\n"
           "  --help, --version     this text, or the version\n"
           "\n"
           "\"-\" is the standard output for --trace alone (the summary's), refused for the other files;\n"
           "every FILE is written whole, through a temporary beside it renamed over it at the end (a symbolic\n"
           "link at FILE is replaced, never written through); a device or a FIFO is written straight; a\n"
           "directory is refused; each is tried before any session runs\n"
           "\n"
           "exit status: 0 every session delivered every message exactly once and in order, 1 one did not\n"
           "or a file could not be written, 2 bad usage\n";
}

namespace {

// The ceiling of 10000000 fits an int, so the cast loses nothing. out changes only when the count
// is accepted.
bool count_of(const std::string& v, int& out) {
    std::uint64_t n = 0;
    if (!whole_number_of(v, n) || n < 1 || n > 10000000) return false;
    out = static_cast<int>(n);
    return true;
}

// "K/N": the K-th of N slices.
bool shard_of(const std::string& v, std::uint64_t& k, std::uint64_t& n) {
    const auto slash = v.find('/');
    if (slash == std::string::npos) return false;
    // "3/8" gives k = 3 and n = 8. k >= 1 and k <= n together keep n from being 0, so "0/4", "5/4"
    // and "1/0" are all refused.
    return whole_number_of(v.substr(0, slash), k) && whole_number_of(v.substr(slash + 1), n) && k >= 1 && k <= n;
}

// "client" or "server", with "@SECONDS" or without (a time the seed draws).
bool crash_of(const std::string& v, lab_command& c) {
    const auto at = v.find('@');
    // Without "@" the position is npos, and substr then returns the whole text as the side.
    const std::string side = v.substr(0, at);
    const int index = side == "client" ? 0 : side == "server" ? 1 : -1;
    if (index < 0) return false;
    // Built aside and stored only once the time is read, so a refused value leaves the side's plan
    // as it was. "client@" is not a drawn time: the "@" is there, and the empty text after it is
    // refused. A second --crash for the same side replaces the first.
    crash_plan plan{.on = true, .drawn = at == std::string::npos};
    if (!plan.drawn && !seconds_of(v.substr(at + 1), plan.at_usec)) return false;
    c.session.crashes[static_cast<std::size_t>(index)] = plan;
    return true;
}

// Whole percentages only, unlike --loss, and kept as a percentage rather than a fraction.
bool core_loss_of(const std::string& v, int& out) {
    std::uint64_t n = 0;
    if (!whole_number_of(v, n) || n > 100) return false;
    out = static_cast<int>(n);
    return true;
}

// The options that take a value, other than the network's: each parses its
// value into the command, or says what it expected.
struct value_option {
    const char* name;
    // A plain function pointer, so the lambdas in the table can capture nothing and reach their
    // target through command alone.
    bool (*parse)(const std::string& value, lab_command& command);
    // Printed right after the word "expected" by refused_value(), so it has to read as the end of
    // that sentence.
    const char* expected;
};

// takes_value() and apply_value() both search this table by the name without its dashes, so an
// entry added here is recognised and parsed with no other change to the parsing. An empty path is
// refused, because an empty path elsewhere means that no file was asked for.
const value_option value_options[] = {
    {"messages", [](const std::string& v, lab_command& c) { return count_of(v, c.session.messages); },
     "a count from 1 to 10000000"},
    {"clients",
     [](const std::string& v, lab_command& c) {
         std::uint64_t n = 0;
         if (!whole_number_of(v, n) || n < 1 || n > 1000) return false;
         c.session.clients = static_cast<int>(n);
         return true;
     },
     "a count from 1 to 1000"},
    {"crash", crash_of, "client or server, then @SECONDS or nothing (a time the seed draws)"},
    {"seed", [](const std::string& v, lab_command& c) { return whole_number_of(v, c.session.seed); }, "a whole number"},
    {"replay", [](const std::string& v, lab_command& c) { return c.replay = whole_number_of(v, c.session.seed); },
     "a whole number"},
    {"seeds",
     [](const std::string& v, lab_command& c) { return c.seeds = seed_range_of(v, c.first_seed, c.last_seed); },
     "A-B, A <= B"},
    {"jobs",
     [](const std::string& v, lab_command& c) {
         std::uint64_t n = 0;
         if (!whole_number_of(v, n) || n < 1 || n > 1024) return false;
         c.jobs = static_cast<int>(n);
         return true;
     },
     "a count from 1 to 1024"},
    {"shard", [](const std::string& v, lab_command& c) { return shard_of(v, c.shard, c.shards); }, "K/N, 1 <= K <= N"},
    {"core-loss", [](const std::string& v, lab_command& c) { return core_loss_of(v, c.session.core_loss_percent); },
     "a whole percentage, 0 to 100"},
    {"bound",
     [](const std::string& v, lab_command& c) {
         // Tested after the rounding to microseconds, so that "0.0000001", which rounds to 0, is
         // refused like "0".
         return seconds_of(v, c.session.bound_usec) && c.session.bound_usec > 0;
     },
     "seconds above 0"},
    {"sweep",
     [](const std::string& v, lab_command& c) {
         // The first along the rows, the second across them.
         const bool second = c.sweep_count++ > 0;
         // The count has gone up even if the value is then refused. Every --sweep after the first
         // lands in the second's fields, and check_together() limits their number.
         return second ? sweep_of(v, c.across_key, c.across_values) : sweep_of(v, c.sweep_key, c.sweep_values);
     },
     "loss=L1,L2,... (each below 100), dup=P1,..., delay=MS1,..., period_ms=MS1,... or window=N1,..."},
    {"runs-per-point",
     [](const std::string& v, lab_command& c) {
         std::uint64_t n = 0;
         if (!whole_number_of(v, n) || n < 2 || n > 10000) return false;
         c.runs_per_point = static_cast<int>(n);
         return true;
     },
     "a count from 2 to 10000 (an interval needs two runs)"},
    {"fake-failure",
     [](const std::string& v, lab_command& c) {
         // An unknown word becomes none, and none is the refusal, so "--fake-failure none" is
         // turned down as well.
         c.session.fake = v == "connect"    ? faked_failure::connect
                          : v == "send"     ? faked_failure::send
                          : v == "fin"      ? faked_failure::fin
                          : v == "slow"     ? faked_failure::slow
                          : v == "one-copy" ? faked_failure::one_copy
                          : v == "chatty"   ? faked_failure::chatty
                                            : faked_failure::none;
         return c.session.fake != faked_failure::none;
     },
     "connect, send, fin, slow, one-copy or chatty"},
    {"options", [](const std::string& v, lab_command& c) { return !(c.options = v).empty(); }, "some text"},
    {"events", [](const std::string& v, lab_command& c) { return !(c.session.events_path = v).empty(); }, "a file"},
    {"trace", [](const std::string& v, lab_command& c) { return !(c.session.trace_path = v).empty(); }, "a file"},
    {"pcap", [](const std::string& v, lab_command& c) { return !(c.session.capture_path = v).empty(); }, "a file"},
    {"plot", [](const std::string& v, lab_command& c) { return !(c.plot_path = v).empty(); }, "a file"},
    {"records", [](const std::string& v, lab_command& c) { return !(c.records_path = v).empty(); }, "a file"},
    {"chart", [](const std::string& v, lab_command& c) { return !(c.chart_path = v).empty(); }, "a file"},
    {"view", [](const std::string& v, lab_command& c) { return !(c.view_path = v).empty(); }, "a file"},
};

// false means only that the name is not a flag: error is not touched and the caller goes on to the
// other kinds of option.
bool apply_flag(const std::string& name, lab_command& command) {
    if (name == "server-closes") {
        command.session.server_closes = server_close::always;
        return true;
    }
    // Each name picks the field to turn on. Nothing here turns one off, so a flag given twice is
    // the same as given once. server-closes is handled apart because its field has more than two
    // states.
    bool* target = name == "json"                ? &command.json
                   : name == "echo"              ? &command.session.echo
                   : name == "preempt"           ? &command.session.preempt.on
                   : name == "mixed"             ? &command.mixed
                   : name == "unsafe"            ? &command.unsafe
                   : name == "records-datagrams" ? &command.session.records_datagrams
                                                 : nullptr;
    if (target != nullptr) *target = true;
    return target != nullptr;
}

// Asked before the value is fetched, so that an unknown option in last place is reported as
// unknown and not as lacking a value.
bool takes_value(const std::string& name) {
    for (const value_option& option : value_options)
        if (name == option.name) return true;
    return is_link_option(name);
}

// The table comes first, then the network options. A parser may have written part of its result
// before it refuses, so after false the command must not be used.
bool apply_value(const std::string& name, const std::string& value, lab_command& command, std::string& error) {
    for (const value_option& option : value_options) {
        if (name != option.name) continue;
        if (option.parse(value, command)) return true;
        error = refused_value(name, value, option.expected);
        return false;
    }
    if (is_link_option(name)) return apply_link_option(name, value, command, error);
    error = "--" + name + ": unknown option";
    return false;
}

}  // namespace

// Returns true only when every option was read and they agree with one another. On false, error
// holds the message, or the bare word "help" or "version".
bool parse_command_line(int argc, char** argv, lab_command& command, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // A search from the end limited to position 0 is a test of the beginning. A bare "-" or
        // "-x" is refused here, though either may still be the value of the option before it.
        if (option.rfind("--", 0) != 0) {
            error = option + ": not an option";
            return false;
        }
        const std::string name = option.substr(2);
        if (name == "merge") {
            // Every argument after it that is not an option is a file.
            while (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) command.merged.emplace_back(argv[++i]);
            if (command.merged.empty()) {
                error = option + ": needs the files of the campaigns to add up";
                return false;
            }
            continue;
        }
        // Flags are tried before the options with a value, since they must not use up the next
        // argument.
        if (apply_flag(name, command)) continue;
        // Not a mistake, though it returns false: the caller can tell it by the bare word, as the
        // messages all hold more than that. The arguments after it are not read, and nothing is
        // checked together.
        if (name == "help" || name == "version") {
            error = name;
            return false;
        }
        if (!takes_value(name)) {
            error = option + ": unknown option";
            return false;
        }
        if (i + 1 >= argc) {
            error = option + ": needs a value";
            return false;
        }
        // The next argument is taken as the value whatever it looks like, which is how "-" reaches
        // --trace. The index moves past it, so it is not read again as an option.
        if (!apply_value(name, argv[++i], command, error)) return false;
    }
    // Left to the end because options may come in any order: --plot may stand before the --sweep
    // it needs.
    return check_together(command, error);
}

// Starts from a copy of base, so what is not drawn stays as given, such as the late share and the
// list of drops. Loss, duplication and delay are replaced whatever the command line said. A draw
// added, removed or moved changes every later draw from the same stream, and with it the session
// that a known seed stands for.
session_settings mixed_settings(const session_settings& base, std::uint64_t seed) {
    session_settings mixed = base;
    random_stream draws(seed, 200);
    for (link_settings& l : mixed.links) {
        // Each direction draws its own four numbers, the one towards the server first. Whole
        // percentages are drawn and stored as fractions: 25 becomes 0.25.
        l.loss = static_cast<double>(draws.between(0, 50)) / 100;
        l.dup = static_cast<double>(draws.between(0, 30)) / 100;
        l.delay_min_usec = draws.between(0, 300) * 1000;
        // The maximum is drawn as an addition to the minimum, so it cannot fall below it: draws of
        // 100 and 400 give 100000 to 500000 microseconds.
        l.delay_max_usec = l.delay_min_usec + draws.between(0, 1200) * 1000;
    }
    // One seed in two cuts the network, both ways over the same period. Draws of 5 and 10 cut it
    // from 5 s to 15 s of virtual time. Otherwise a partition given on the command line stays.
    if (draws.between(0, 1) == 1) {
        const std::uint64_t from = draws.between(0, 20) * 1000000;
        const std::uint64_t to = from + draws.between(1, 30) * 1000000;
        for (link_settings& l : mixed.links) {
            l.partitioned = true;
            l.partition_from_usec = from;
            l.partition_to_usec = to;
        }
    }
    // Drawn after the network's, so that a seed's network is what it was;
    // only with session numbers, made for restarts and successive clients
    // (the default's second client waits for ever, its restarted one hangs).
    if (base.engine.session) {
        // Drawn even when --clients was given and the number goes unused, so that the crash draws
        // after it are the same with that option or without.
        const int drawn_clients = static_cast<int>(draws.between(1, 3));
        if (base.clients == 1) mixed.clients = drawn_clients;  // --clients N given: N
        for (int side = 0; side < side_count; ++side) {
            // One chance in four for each side. The draw is made before the test on echo for the
            // same reason: a crash that is set aside still uses up its number, and the window
            // drawn later does not shift.
            const bool crashes = draws.between(0, 3) == 0;
            // With echo a client waits in zavik_recv, without a time limit,
            // for an answer that a restarted server will never send.
            if (crashes && !(side == 1 && base.echo))
                mixed.crashes[static_cast<std::size_t>(side)] = crash_plan{.on = true, .drawn = true};
        }
    }
    // Drawn last, so that a seed's network, runs and crashes are what they
    // were: a window from 1 to the one given.
    if (base.engine.windowed())
        mixed.engine.window = static_cast<int>(draws.between(1, static_cast<std::uint64_t>(base.engine.window)));
    // The server's answers, one seed in four, from a stream of their own so
    // that every other draw of the seed is what it was; not with a server
    // crash, whose restarted server would never send the answer awaited.
    random_stream echo_draws(seed, 210);
    // mixed.crashes also holds a server crash given by --crash, since mixed began as a copy of
    // base, so that one rules the echo out too. Skipping the draw when base.echo is set moves no
    // other draw, as nothing else reads this stream.
    if (!base.echo && echo_draws.between(0, 3) == 0 && !mixed.crashes[1].on) {
        mixed.echo = true;
        // Marks an echo that the seed chose, which describe_links() names. One asked for by --echo
        // is not marked.
        mixed.echo_drawn = true;
    }
    // Whether the server closes is drawn in the session, from a stream of
    // its own, connection by connection.
    if (base.server_closes == server_close::always) mixed.server_closes = server_close::drawn;
    // The copy still held the seed of base, which none of the draws above used.
    mixed.seed = seed;
    return mixed;
}

namespace {
double milliseconds(std::uint64_t usec) { return static_cast<double>(usec) / 1000.0; }
double seconds(std::uint64_t usec) { return static_cast<double>(usec) / 1e6; }
}  // namespace

// Gives one line without an end of line, its parts joined by "; ", such as "to server: loss 10 %,
// dup 0 %, delay 5-20 ms; to client: ...; 2 client runs". Both directions are always described;
// the rest appears only when it is set.
std::string describe_links(const session_settings& s) {
    std::string text;
    // Shared by all the formatted pieces, each appended to text before the next overwrites it.
    // snprintf cuts a piece that is too long instead of running past the end.
    char part[200];
    for (int d = 0; d < side_count; ++d) {
        const link_settings& l = s.links[d];
        // Turns the stored fractions and microseconds back into the percentages and milliseconds
        // that the options take, so a line can be compared with the command.
        std::snprintf(part, sizeof part, "%sto %s: loss %g %%, dup %g %%, delay %g-%g ms", d == 0 ? "" : "; ",
                      d == 0 ? "server" : "client", l.loss * 100, l.dup * 100, milliseconds(l.delay_min_usec),
                      milliseconds(l.delay_max_usec));
        text += part;
        // Decided by the share alone: a late range with a share of 0 holds no datagram back and is
        // left out.
        if (l.late > 0) {
            std::snprintf(part, sizeof part, ", late %g %% by %g-%g ms", l.late * 100, milliseconds(l.late_min_usec),
                          milliseconds(l.late_max_usec));
            text += part;
        }
        if (l.partitioned) {
            std::snprintf(part, sizeof part, ", partition %g-%g s", seconds(l.partition_from_usec),
                          seconds(l.partition_to_usec));
            text += part;
        }
    }
    if (s.clients > 1) text += "; " + std::to_string(s.clients) + " client runs";
    // Only a drawn echo is named, so the line for a session run with --echo does not mention it.
    if (s.echo_drawn) text += "; echo";
    if (s.engine.windowed())
        text +=
            "; window " + std::to_string(s.engine.window) + (s.engine.selective ? " selective-repeat" : " go-back-n");
    if (s.server_closes == server_close::always) text += "; the server closes";
    if (s.server_closes == server_close::drawn) text += "; the server closes as drawn";
    for (int side = 0; side < side_count; ++side) {
        const crash_plan& crash = s.crashes[static_cast<std::size_t>(side)];
        if (!crash.on) continue;
        text += std::string("; ") + side_name(side) + " crash";
        // A drawn crash has no time in these settings, as crash_of() and mixed_settings() leave
        // at_usec unset for it, so the text gives no number.
        if (crash.drawn) {
            text += " at a drawn time";
        } else {
            std::snprintf(part, sizeof part, " at %g s", seconds(crash.at_usec));
            text += part;
        }
    }
    return text;
}

}  // namespace zavik::lab
