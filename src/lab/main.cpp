// zavik-lab: whole ZAVIK sessions of the real engine in virtual time, over a
// seeded network.  A session is a loop of events over engine objects in one
// thread; a campaign of seeds runs on as many threads as it is given, a
// session on each at a time, and reports in the seeds' order.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "command_line.h"
#include "options.h"
#include "output_file.h"
#include "progress.h"
#include "report.h"
#include "session.h"
#include "zavik_version.h"

using namespace zavik::lab;

namespace {

// The laboratory's own output: a copy of the standard output taken before
// any session, whose trace goes to descriptor 1.
std::FILE* out = nullptr;
// With --records and --seeds: where each seed's line goes, in the seeds' order.
std::FILE* seed_records = nullptr;

int usage_error(const std::string& error) {
    std::fprintf(stderr, "zavik-lab: %s\n(zavik-lab --help lists the options)\n", error.c_str());
    return 2;
}

// A session of its own with its trace: the engine's narration and the
// laboratory's lines go to the standard output's descriptor, pointed at the
// trace's file for the session ("-": left as it is), which is put in place
// once the session is over (output_file).  false, with the reason, when the
// file cannot be written.
bool run_traced(const session_settings& settings, session_result& result, std::string& refusal) {
    std::fflush(stdout);
    const bool to_file = !settings.trace_path.empty() && settings.trace_path != "-";
    output_file trace;
    int saved = -1;
    if (to_file) {
        if (!trace.open(settings.trace_path)) {
            refusal = trace.reason();
            return false;
        }
        saved = dup(STDOUT_FILENO);
        dup2(trace.fd(), STDOUT_FILENO);
    }
    result = run_session(settings);
    errno = 0;
    const bool written = std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
    const int error = written ? 0 : errno != 0 ? errno : EIO;
    std::clearerr(stdout);
    if (saved >= 0) {
        dup2(saved, STDOUT_FILENO);
        close(saved);
    }
    std::string unwritten;
    if (to_file && trace.finish(error) != 0) unwritten = trace.reason();
    if (!to_file && error != 0) unwritten = std::strerror(error);
    if (!unwritten.empty() && result.unwritten[0] == '\0')
        std::snprintf(result.unwritten, sizeof result.unwritten, "--trace %s: %s", settings.trace_path.c_str(),
                      unwritten.c_str());
    return true;
}

// "OPTION FILE: cannot write it: REASON", of a file refused before it is
// written.
std::string cannot_write(const char* option, const std::string& path, const std::string& reason) {
    std::string said(option);
    said.append(" ").append(path).append(": cannot write it: ").append(reason);
    return said;
}

// All well, or a wait for an answer the design lets be given up.
bool good(const session_result& r) { return r.verdict() == outcome::good || r.verdict() == outcome::answer_given_up; }
// Worth its line and its story: a fault, or what stopped the session.
bool wrong(const session_result& r) { return !good(r); }

double wall_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A tool (zavik-chart, zavik-view) beside the program once installed, else
// the source tree's.
std::string tool_path(const char* name) {
    char self[PATH_MAX] = {};
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) {
        std::string beside(self, static_cast<std::size_t>(length));
        beside = beside.substr(0, beside.rfind('/')) + "/" + name;
        if (access(beside.c_str(), R_OK) == 0) return beside;
    }
    return std::string(ZAVIK_LAB_TOOLS_DIR) + "/" + name;
}

// Runs python3 TOOL ARGS..., which writes its file itself (-o), its
// standard output nowhere, its standard error ours: whether it exited with 0.
bool run_tool(const char* name, std::vector<std::string> args) {
    const std::string tool = tool_path(name);
    args.insert(args.begin(), {"python3", tool});
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const bool started = posix_spawnp(&pid, "python3", &files, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&files);
    int status = 0;
    return started && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string lab_title(std::uint64_t seed) { return "ZAVIK laboratory, seed " + std::to_string(seed); }

bool draw_chart(const std::string& capture_path, const std::string& lost_path, const std::string& path,
                std::uint64_t seed) {
    // The tool writes the file itself (-o): straight to a device or a FIFO,
    // else through a file of its own renamed over it; a failure, its reason.
    return run_tool("zavik-chart", {"--title", lab_title(seed), "--lost", lost_path, "-o", path, capture_path});
}

// The page of the session from its event log.  The source tree's zavik-view
// takes the page template of this build.
bool write_view(const std::string& events_path, const std::string& path, std::uint64_t seed) {
    if (tool_path("zavik-view").rfind(ZAVIK_LAB_TOOLS_DIR, 0) == 0) setenv("ZAVIK_VIEW_PAGE", ZAVIK_LAB_VIEW_PAGE, 0);
    return run_tool("zavik-view", {"--title", lab_title(seed), "-o", path, events_path});
}

// Where the files a command named were written, a line each on the standard
// error once they are, so that the standard output stays the summary's
// alone: "zavik-lab: wrote PATH (--OPTION)".  An empty path, or "-" (the
// standard output), is none.
void say_written(const std::vector<std::pair<const char*, std::string>>& files) {
    for (const auto& [option, path] : files)
        if (!path.empty() && path != "-") std::fprintf(stderr, "zavik-lab: wrote %s (%s)\n", path.c_str(), option);
}

// A directory of its own for the files of one session, removed with them;
// made only for a session that needs one.
struct scratch_dir {
    std::string path;
    explicit scratch_dir(bool needed) {
        char name[] = "/tmp/zavik-lab-XXXXXX";
        if (needed && mkdtemp(name) != nullptr) path = name;
    }
    ~scratch_dir() {
        if (path.empty()) return;
        for (const char* file : {"/capture.pcap", "/events", "/lost"}) std::remove((path + file).c_str());
        rmdir(path.c_str());
    }
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
};

int one_session(const lab_command& command, session_settings settings) {
    const bool temporary_capture = !command.chart_path.empty() && settings.capture_path.empty();
    const bool temporary_events = !command.view_path.empty() && settings.events_path.empty();
    const bool scratch_needed = !command.chart_path.empty() || temporary_events;
    scratch_dir scratch(scratch_needed);
    if (scratch_needed && scratch.path.empty())
        return usage_error("--chart, --view: cannot make a temporary directory");
    if (temporary_capture) settings.capture_path = scratch.path + "/capture.pcap";
    if (temporary_events) settings.events_path = scratch.path + "/events";
    if (!command.chart_path.empty()) settings.lost_path = scratch.path + "/lost";
    // The files named, tried before the session runs (the trace's is opened
    // for it, the event log's was tried before).
    const std::pair<const char*, std::string> named[] = {{"--pcap", temporary_capture ? "" : settings.capture_path},
                                                         {"--chart", command.chart_path},
                                                         {"--view", command.view_path}};
    std::string refusal;
    for (const auto& [option, path] : named) {
        if (!path.empty() && !output_file::writable(path, refusal))
            return usage_error(cannot_write(option, path, refusal));
    }
    session_result result;
    const bool ran = run_traced(settings, result, refusal);
    const bool drawn = !ran || command.chart_path.empty() ||
                       draw_chart(settings.capture_path, settings.lost_path, command.chart_path, settings.seed);
    const bool viewed =
        !ran || command.view_path.empty() || write_view(settings.events_path, command.view_path, settings.seed);
    if (!ran) return usage_error(cannot_write("--trace", settings.trace_path, refusal));
    // The tool has said why on the standard error.
    if (!drawn) {
        std::fprintf(stderr, "zavik-lab: --chart %s: zavik-chart (python3) could not draw it\n",
                     command.chart_path.c_str());
        return 1;
    }
    if (!viewed) {
        std::fprintf(stderr, "zavik-lab: --view %s: zavik-view (python3) could not write it\n",
                     command.view_path.c_str());
        return 1;
    }
    if (result.unwritten[0] != '\0') {
        std::fprintf(stderr, "zavik-lab: %s\n", result.unwritten);
        return 1;
    }
    say_written({{"--trace", settings.trace_path},
                 {"--events", temporary_events ? "" : settings.events_path},
                 {"--pcap", temporary_capture ? "" : settings.capture_path},
                 {"--chart", command.chart_path},
                 {"--view", command.view_path}});
    if (command.json) {
        print_json(out, settings, result);
    } else {
        if (command.mixed) std::fprintf(out, "settings            %s\n", describe_links(settings).c_str());
        print_summary(out, settings, result);
    }
    return good(result) ? 0 : 1;
}

// What a campaign of seeds found, the one line that sums it up.
struct campaign {
    std::uint64_t first_seed, last_seed, shard, shards;
    std::uint64_t sessions, broken, unfinished;
    double virtual_seconds, wall_seconds;
    // Sessions slower or more talkative than the design allows, and those
    // that ended waiting for an answer given up (allowed): said when any.
    std::uint64_t beyond_bounds = 0, answers_given_up = 0;
    // What the campaign's sessions were run with (settings_text): empty in
    // a summary written before summaries carried them.
    std::string settings;

    // Two slices of one campaign, or two campaigns: their seeds' span.
    campaign operator+(const campaign& other) const {
        return {std::min(first_seed, other.first_seed),
                std::max(last_seed, other.last_seed),
                1,
                1,
                sessions + other.sessions,
                broken + other.broken,
                unfinished + other.unfinished,
                virtual_seconds + other.virtual_seconds,
                wall_seconds + other.wall_seconds,
                beyond_bounds + other.beyond_bounds,
                answers_given_up + other.answers_given_up,
                settings};
    }
};

void print_campaign(const campaign& c, bool json) {
    const auto u = [](std::uint64_t n) { return static_cast<unsigned long long>(n); };
    const bool more = c.beyond_bounds + c.answers_given_up > 0;
    if (json) {
        std::fprintf(out,
                     "{\"campaign\":{\"first_seed\":%llu,\"last_seed\":%llu,\"shard\":%llu,\"shards\":%llu,"
                     "\"sessions\":%llu,\"broke\":%llu,\"did_not_finish\":%llu,",
                     u(c.first_seed), u(c.last_seed), u(c.shard), u(c.shards), u(c.sessions), u(c.broken),
                     u(c.unfinished));
        if (more)
            std::fprintf(out, "\"beyond_bounds\":%llu,\"answers_given_up\":%llu,", u(c.beyond_bounds),
                         u(c.answers_given_up));
        std::fprintf(out, "\"virtual_seconds\":%.6f,\"wall_seconds\":%.6f", c.virtual_seconds, c.wall_seconds);
        // Last, so that no number's key is looked for in it.
        if (!c.settings.empty()) {
            std::fputs(",\"settings\":\"", out);
            for (const char ch : c.settings) {
                if (ch == '"' || ch == '\\') std::fputc('\\', out);
                std::fputc(ch, out);
            }
            std::fputc('"', out);
        }
        std::fputs("}}\n", out);
        return;
    }
    std::fprintf(out, "seeds %llu-%llu", u(c.first_seed), u(c.last_seed));
    if (c.shards > 1) std::fprintf(out, " (shard %llu of %llu)", u(c.shard), u(c.shards));
    std::fprintf(out, ": %llu sessions, %llu broke exactly-once in-order delivery, %llu did not finish", u(c.sessions),
                 u(c.broken), u(c.unfinished));
    if (more)
        std::fprintf(out,
                     ", %llu went beyond the time or datagrams the design allows, %llu ended waiting for an answer "
                     "given up",
                     u(c.beyond_bounds), u(c.answers_given_up));
    std::fprintf(out, "; %.0f virtual s in %.2f wall s (%.0f seeds/s)\n", c.virtual_seconds, c.wall_seconds,
                 c.wall_seconds > 0 ? static_cast<double>(c.sessions) / c.wall_seconds : 0.0);
}

// A number of the summary line print_campaign writes, by its key: the text
// after it.
const char* campaign_field(const std::string& line, const char* key) {
    const std::string quoted = std::string("\"") + key + "\":";
    const auto at = line.find(quoted);
    return at == std::string::npos ? nullptr : line.c_str() + at + quoted.size();
}

// A count: whole digits below 2^64, read exactly.
std::optional<std::uint64_t> campaign_count(const std::string& line, const char* key) {
    const char* text = campaign_field(line, key);
    if (text == nullptr || *text < '0' || *text > '9') return std::nullopt;
    std::uint64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        const auto digit = static_cast<std::uint64_t>(*text - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (*text != ',' && *text != '}') return std::nullopt;
    return value;
}

// Seconds: finite and not negative.
std::optional<double> campaign_seconds(const std::string& line, const char* key) {
    const char* text = campaign_field(line, key);
    if (text == nullptr) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || !std::isfinite(value) || value < 0) return std::nullopt;
    return value;
}

// The seeds of the K-th of N slices of A-B, counted, without overflow.
std::uint64_t seeds_in_slice(std::uint64_t first, std::uint64_t last, std::uint64_t shard, std::uint64_t shards) {
    const std::uint64_t offset = shard - 1;
    if (last - first < offset) return 0;
    return (last - first - offset) / shards + 1;
}

std::optional<campaign> campaign_of(const std::string& line) {
    if (line.rfind("{\"campaign\":", 0) != 0) return std::nullopt;
    const char* keys[] = {"first_seed", "last_seed", "shard", "shards", "sessions", "broke", "did_not_finish"};
    std::uint64_t counts[7];
    for (int k = 0; k < 7; ++k) {
        const auto value = campaign_count(line, keys[k]);
        if (!value) return std::nullopt;
        counts[k] = *value;
    }
    const auto virtual_seconds = campaign_seconds(line, "virtual_seconds");
    const auto wall_seconds = campaign_seconds(line, "wall_seconds");
    if (!virtual_seconds || !wall_seconds) return std::nullopt;
    // Written only when one is not 0: both, or neither.
    const bool more = campaign_field(line, "beyond_bounds") != nullptr;
    const auto beyond = more ? campaign_count(line, "beyond_bounds") : std::optional<std::uint64_t>(0);
    const auto given_up = more ? campaign_count(line, "answers_given_up") : std::optional<std::uint64_t>(0);
    if (!beyond || !given_up) return std::nullopt;
    if (counts[2] < 1 || counts[2] > counts[3] || counts[0] > counts[1]) return std::nullopt;
    // A campaign runs every seed of its slice, and counts each broken or
    // unfinished one once.
    if (counts[4] != seeds_in_slice(counts[0], counts[1], counts[2], counts[3]) || counts[5] > counts[4] ||
        counts[6] > counts[4] - counts[5] || *beyond > counts[4] - counts[5] - counts[6] ||
        *given_up > counts[4] - counts[5] - counts[6] - *beyond)
        return std::nullopt;
    campaign read{counts[0], counts[1],        counts[2],     counts[3], counts[4], counts[5],
                  counts[6], *virtual_seconds, *wall_seconds, *beyond,   *given_up, {}};
    if (const char* text = campaign_field(line, "settings")) {
        if (*text++ != '"') return std::nullopt;
        for (; *text != '"'; ++text) {
            if (*text == '\\') ++text;
            if (*text == '\0') return std::nullopt;
            read.settings += *text;
        }
        if (read.settings.empty()) return std::nullopt;
    }
    return read;
}

// Sessions at a time: the command's, or one a processor.
int jobs_of(const lab_command& command) {
    if (command.jobs > 0) return command.jobs;
    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    return processors > 0 ? static_cast<int>(processors) : 1;
}

// The seeds of the range in the command's slice, counted.
std::uint64_t seeds_in_shard(const lab_command& command) {
    return seeds_in_slice(command.first_seed, command.last_seed, command.shard, command.shards);
}

// The settings of the slice's n-th seed.
session_settings settings_of_seed(const lab_command& command, std::uint64_t n) {
    const std::uint64_t seed = command.first_seed + (command.shard - 1) + n * command.shards;
    session_settings settings = command.mixed ? mixed_settings(command.session, seed) : command.session;
    settings.seed = seed;
    settings.trace_path.clear();
    settings.events_path.clear();
    settings.capture_path.clear();
    settings.records = nullptr;
    return settings;
}

const char* outcome_name(outcome verdict) {
    switch (verdict) {
        case outcome::good:
            return "good";
        case outcome::answer_given_up:
            return "answer_given_up";
        case outcome::beyond_bounds:
            return "beyond_bounds";
        case outcome::unfinished:
            return "unfinished";
        case outcome::broken:
            return "broken";
    }
    return "broken";
}

// Text as a JSON string's inside.
std::string json_text(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        if (c == '"' || c == '\\') escaped += '\\';
        if (static_cast<unsigned char>(c) < 32) continue;
        escaped += c;
    }
    return escaped;
}

// A seed's line of --records: the settings it ran with, its verdict, its counts.
std::string seed_record(const session_settings& s, const session_result& r) {
    const auto u = [](std::uint64_t n) { return static_cast<unsigned long long>(n); };
    char text[768];
    std::snprintf(text, sizeof text,
                  "{\"record\":\"seed\",\"seed\":%llu,\"settings\":\"%s\",\"loss_to_server\":%g,\"loss_to_client\":%g,"
                  "\"dup_to_server\":%g,\"dup_to_client\":%g,\"echo\":%s,\"verdict\":\"%s\",\"messages\":%d,"
                  "\"connections\":%d,\"sent\":%d,\"acknowledged\":%d,\"delivered\":%d,\"answers\":%d,\"crashes\":%d,"
                  "\"datagrams_sent\":%llu,\"datagrams_lost\":%llu,\"resends\":%llu,\"virtual_seconds\":%.6f,",
                  u(s.seed), json_text(describe_links(s)).c_str(), s.links[0].loss * 100, s.links[1].loss * 100,
                  s.links[0].dup * 100, s.links[1].dup * 100, s.echo ? "true" : "false", outcome_name(r.verdict()),
                  r.messages, r.connections, r.sent, r.acknowledged, r.delivered, r.answers, r.crashes,
                  u(r.datagrams_sent()), u(r.datagrams_lost()), u(r.resends), r.virtual_seconds);
    // What went wrong, as the campaign's line of the seed says it.
    const char* said = r.verdict() == outcome::beyond_bounds ? r.beyond_bounds : r.first_wrong;
    std::string line(text);
    line += said[0] == '\0' ? "\"wrong\":null}\n" : "\"wrong\":\"" + json_text(said) + "\"}\n";
    return line;
}

// A file of its own beside the one given, for one point of a sweep: the
// given name with the label before its extension ("ev.jsonl" holds loss
// 30's in "ev-loss30.jsonl").
std::string own_file(const std::string& path, const std::string& label) {
    const std::size_t slash = path.rfind('/');
    const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot <= name) return path + "-" + label;
    return path.substr(0, dot) + "-" + label + path.substr(dot);
}

// A seed that went wrong, run again (a session is its seed's alone) with its
// event log and its trace in files of their own in the campaign's folder:
// DIR/seed-S.jsonl and DIR/seed-S.trace.
void keep_story(const std::string& folder, session_settings settings) {
    const std::string stem = folder + "/seed-" + std::to_string(settings.seed);
    settings.events_path = stem + ".jsonl";
    settings.trace_path = stem + ".trace";
    output_file trace;
    if (!trace.open(settings.trace_path) || (settings.trace_stream = trace.stream()) == nullptr) return;
    run_session(settings);
    trace.finish();
}

// The seeds of a campaign, handed out to threads a batch at a time.  A batch
// comes back whenever it is done, holding the full results of its seeds that
// went wrong only, and is reported once every batch before it has been, so
// that the lines come out in the seeds' order as from one thread; threads
// run at most a window of batches ahead, however slow one seed is.
class seed_pool {
   public:
    static constexpr std::uint64_t batch = 32;
    static constexpr std::uint64_t window = 4096;  // batches

    struct seed_result {
        session_settings settings;
        session_result result;
    };
    struct batch_done {
        std::vector<double> virtual_seconds;  // of each seed, in order
        std::vector<bool> wrong;
        std::vector<bool> given_up;  // an answer given up: allowed, counted, not reported
        std::vector<seed_result> wrong_ones;
        std::vector<std::string> records;  // with --records: each seed's line
    };

    seed_pool(const lab_command& command, std::uint64_t count) : command_(command), count_(count) {}

    void work() {
        for (;;) {
            std::uint64_t first = 0;
            {
                std::unique_lock<std::mutex> guard(lock_);
                room_.wait(guard, [&] { return next_ >= count_ || next_ / batch < reported_ + window; });
                if (next_ >= count_) return;
                first = next_;
                next_ = std::min(count_, next_ + batch);
            }
            batch_done done;
            for (std::uint64_t n = first; n < std::min(count_, first + batch); ++n) {
                seed_result one{settings_of_seed(command_, n), {}};
                one.result = run_session(one.settings);
                if (wrong(one.result) && !command_.session.events_path.empty())
                    keep_story(command_.session.events_path, one.settings);
                done.virtual_seconds.push_back(one.result.virtual_seconds);
                done.given_up.push_back(one.result.verdict() == outcome::answer_given_up);
                done.wrong.push_back(wrong(one.result));
                if (seed_records != nullptr) done.records.push_back(seed_record(one.settings, one.result));
                if (wrong(one.result)) done.wrong_ones.push_back(std::move(one));
            }
            {
                const std::lock_guard<std::mutex> guard(lock_);
                finished_.emplace(first / batch, std::move(done));
            }
            ready_.notify_one();
        }
    }
    // Each batch, in the seeds' order, as soon as it and those before it are done.
    template <class Report>
    void report_in_order(Report report) {
        for (std::uint64_t b = 0; b * batch < count_; ++b) {
            batch_done taken;
            {
                std::unique_lock<std::mutex> guard(lock_);
                ready_.wait(guard, [&] { return finished_.count(b) != 0; });
                taken = std::move(finished_.at(b));
                finished_.erase(b);
                reported_ = b + 1;
            }
            room_.notify_all();
            report(taken);
        }
    }

   private:
    const lab_command& command_;
    const std::uint64_t count_;
    std::map<std::uint64_t, batch_done> finished_;
    std::mutex lock_;
    std::condition_variable ready_, room_;
    std::uint64_t next_ = 0;
    std::uint64_t reported_ = 0;  // batches
};

// Everything that makes a seed's session what it is, "; " between them, in
// one order: two campaigns of the same text ran the same sessions for the
// same seeds.
std::string settings_text(const lab_command& command) {
    const session_settings& s = command.session;
    const zavik::options::settings& e = s.engine;
    std::ostringstream text;
    const auto crash = [](const crash_plan& c) {
        return !c.on ? std::string("none") : c.drawn ? std::string("drawn") : std::to_string(c.at_usec) + " us";
    };
    text << "messages=" << s.messages << "; clients=" << s.clients << "; echo=" << s.echo << "; mixed=" << command.mixed
         << "; preempt=" << s.preempt.on << "; unsafe=" << command.unsafe << "; core_loss=" << s.core_loss_percent
         << "; bound_us=" << s.bound_usec << "; fake_failure=" << static_cast<int>(s.fake)
         << "; server_closes=" << static_cast<int>(s.server_closes) << "; client_crash=" << crash(s.crashes[0])
         << "; server_crash=" << crash(s.crashes[1]) << "; options=period_ms=" << e.period_ms << ",prompt=" << e.prompt
         << ",spin_us=" << e.spin_us << ",retries=" << e.retries << ",session=" << e.session << ",window=" << e.window
         << ",selective=" << e.selective << ",seq_bits=" << e.seq_bits;
    text << std::setprecision(12);
    for (int side = 0; side < side_count; ++side) {
        const link_settings& l = s.links[static_cast<std::size_t>(side)];
        text << "; to_" << (side == 0 ? "server" : "client") << "=loss " << l.loss * 100 << " %, dup " << l.dup * 100
             << " %, delay " << l.delay_min_usec << "-" << l.delay_max_usec << " us, late " << l.late * 100 << " % by "
             << l.late_min_usec << "-" << l.late_max_usec << " us, partition ";
        if (l.partitioned) {
            text << l.partition_from_usec << "-" << l.partition_to_usec << " us";
        } else {
            text << "none";
        }
        text << ", drops";
        for (const std::uint64_t drop : l.drops) text << " " << drop;
    }
    return text.str();
}

// The first setting in which two campaigns' texts differ: "A against B".
std::string first_difference(const std::string& a, const std::string& b) {
    const auto items = [](const std::string& text) {
        std::vector<std::string> found;
        for (std::size_t at = 0; at <= text.size();) {
            const std::size_t end = std::min(text.find("; ", at), text.size());
            found.push_back(text.substr(at, end - at));
            at = end + 2;
        }
        return found;
    };
    const std::vector<std::string> of_a = items(a), of_b = items(b);
    for (std::size_t i = 0; i < std::max(of_a.size(), of_b.size()); ++i) {
        const std::string one = i < of_a.size() ? of_a[i] : "(nothing)";
        const std::string other = i < of_b.size() ? of_b[i] : "(nothing)";
        if (one != other) return std::string(one).append(" against ").append(other);
    }
    return "";
}

// Every seed of the slice, jobs of them at once, each reported in the
// seeds' order.
int many_seeds(const lab_command& command) {
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t broken = 0, unfinished = 0, sessions = 0, beyond = 0, given_up = 0;
    double virtual_seconds = 0;
    const std::uint64_t count = seeds_in_shard(command);
    progress shown(count, "seeds");
    const auto jobs =
        static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(jobs_of(command), count)));
    seed_pool pool(command, count);
    std::vector<std::thread> workers;
    for (std::size_t j = 0; j < jobs; ++j) workers.emplace_back([&pool] { pool.work(); });
    pool.report_in_order([&](const seed_pool::batch_done& done) {
        std::size_t next_wrong = 0;
        for (std::size_t i = 0; i < done.virtual_seconds.size(); ++i) {
            ++sessions;
            virtual_seconds += done.virtual_seconds[i];
            if (done.given_up[i]) ++given_up;
            if (done.wrong[i]) {
                const seed_pool::seed_result& one = done.wrong_ones[next_wrong++];
                shown.make_room();
                const outcome verdict = one.result.verdict();
                ++(verdict == outcome::broken ? broken : verdict == outcome::unfinished ? unfinished : beyond);
                if (command.json) {
                    print_json(out, one.settings, one.result);
                } else {
                    std::fprintf(out, "seed %llu: %s", static_cast<unsigned long long>(one.settings.seed),
                                 verdict == outcome::beyond_bounds ? one.result.beyond_bounds : one.result.first_wrong);
                    if (command.mixed) std::fprintf(out, " [%s]", describe_links(one.settings).c_str());
                    std::fputc('\n', out);
                }
                std::fflush(out);
            }
            shown.one_done(done.wrong[i]);
        }
        for (const std::string& line : done.records) std::fputs(line.c_str(), seed_records);
    });
    for (std::thread& worker : workers) worker.join();
    shown.make_room();
    const campaign done{command.first_seed, command.last_seed,
                        command.shard,      command.shards,
                        sessions,           broken,
                        unfinished,         virtual_seconds,
                        wall_since(start),  beyond,
                        given_up,           command.json ? settings_text(command) : std::string()};
    print_campaign(done, command.json);
    return broken + unfinished + beyond == 0 ? 0 : 1;
}

// Whether two slices may share a seed: their ranges meet, and a seed of
// both residues exists (A + K - 1 modulo N of each).
bool slices_meet(const campaign& a, const campaign& b) {
    if (a.last_seed < b.first_seed || b.last_seed < a.first_seed) return false;
    const std::uint64_t ra = (a.first_seed % a.shards + (a.shard - 1)) % a.shards;
    const std::uint64_t rb = (b.first_seed % b.shards + (b.shard - 1)) % b.shards;
    const std::uint64_t common = std::gcd(a.shards, b.shards);
    return ra % common == rb % common;
}

// The last campaign summary of a file; a file that is not text (a NUL byte),
// or longer than any campaign's output, is refused rather than read for ever.
std::optional<campaign> read_campaign(std::FILE* file, std::string& refusal) {
    constexpr std::uint64_t most_bytes = 1ull << 30;
    std::optional<campaign> found;
    std::string line;
    std::uint64_t bytes = 0;
    for (int c = 0; (c = std::fgetc(file)) != EOF;) {
        if (c == 0) {
            refusal = "not a text file (a NUL byte)";
            return std::nullopt;
        }
        if (++bytes > most_bytes) {
            refusal = "more than 1 GiB, not a campaign's output";
            return std::nullopt;
        }
        if (c != '\n') {
            if (line.size() < 4096) line += static_cast<char>(c);
            continue;
        }
        if (auto read = campaign_of(line)) found = read;
        line.clear();
    }
    if (auto read = campaign_of(line)) found = read;
    if (!found)
        refusal =
            "no summary of a campaign (run with --seeds --json), or one whose numbers are not counts and seconds, "
            "or whose counts do not add up";
    return found;
}

// What the slices leave out of the span they cover: the shards missing from
// a range, the seeds between ranges.
std::string missing_of(std::vector<campaign> slices) {
    std::sort(slices.begin(), slices.end(), [](const campaign& a, const campaign& b) {
        return a.first_seed != b.first_seed ? a.first_seed < b.first_seed : a.last_seed < b.last_seed;
    });
    const auto u = [](std::uint64_t n) { return std::to_string(n); };
    std::string missing;
    const auto add = [&missing](const std::string& what) { missing += (missing.empty() ? "" : "; ") + what; };
    std::uint64_t covered_to = slices.front().first_seed;  // the next seed not yet covered
    bool covered_all = false;                              // up to the top seed
    for (std::size_t i = 0; i < slices.size();) {
        std::size_t j = i;
        while (j < slices.size() && slices[j].first_seed == slices[i].first_seed &&
               slices[j].last_seed == slices[i].last_seed)
            ++j;
        const campaign& range = slices[i];
        if (!covered_all && range.first_seed > covered_to)
            add("seeds " + u(covered_to) + "-" + u(range.first_seed - 1));
        // The slices of this range, none sharing a seed: the share they cover.
        long double share = 0;
        bool one_count = true;
        std::vector<bool> present;
        for (std::size_t k = i; k < j; ++k) {
            share += 1.0L / static_cast<long double>(slices[k].shards);
            one_count = one_count && slices[k].shards == range.shards;
        }
        if (one_count && range.shards <= 4096) {
            present.assign(range.shards, false);
            for (std::size_t k = i; k < j; ++k) present[slices[k].shard - 1] = true;
            std::string shards;
            for (std::uint64_t k = 0; k < range.shards; ++k)
                if (!present[k]) shards += (shards.empty() ? "" : ", ") + u(k + 1);
            if (!shards.empty())
                add("shard" + std::string(shards.find(',') == std::string::npos ? " " : "s ") + shards + " of " +
                    u(range.shards) + " of seeds " + u(range.first_seed) + "-" + u(range.last_seed));
        } else if (std::fabs(static_cast<double>(share - 1.0L)) > 1e-12) {
            add("part of seeds " + u(range.first_seed) + "-" + u(range.last_seed) + " (its slices cover " +
                std::to_string(static_cast<double>(share) * 100) + " %)");
        }
        if (range.last_seed == UINT64_MAX) covered_all = true;
        covered_to = std::max(covered_to, range.last_seed + 1);
        i = j;
    }
    return missing;
}

// The summaries of campaigns run with --seeds --json, added up: the
// slices of one range, run on several machines.  No seed is counted twice,
// and what the slices leave out is said.
int merge(const lab_command& command) {
    std::vector<campaign> slices;
    campaign total{};
    for (const std::string& path : command.merged) {
        std::FILE* file = std::fopen(path.c_str(), "r");
        if (file == nullptr) {
            std::fprintf(stderr, "zavik-lab: --merge %s: %s\n", path.c_str(), std::strerror(errno));
            return 1;
        }
        std::string refusal;
        const std::optional<campaign> found = read_campaign(file, refusal);
        std::fclose(file);
        if (!found) {
            std::fprintf(stderr, "zavik-lab: --merge %s: %s\n", path.c_str(), refusal.c_str());
            return 1;
        }
        // Sessions of other settings are other sessions: their sums mean
        // nothing.  Summaries written before they carried settings are
        // added up among themselves alone.
        if (!slices.empty() && found->settings != slices.front().settings) {
            const std::string& first = command.merged.front();
            if (found->settings.empty() || slices.front().settings.empty()) {
                std::fprintf(stderr,
                             "zavik-lab: --merge %s: %s its settings and %s does not: not known to be the same "
                             "sessions\n",
                             path.c_str(), found->settings.empty() ? "does not carry" : "carries", first.c_str());
            } else {
                std::fprintf(stderr, "zavik-lab: --merge %s: run with other settings than %s: %s\n", path.c_str(),
                             first.c_str(), first_difference(found->settings, slices.front().settings).c_str());
            }
            return 2;
        }
        // The same seeds twice would be counted twice.
        for (const campaign& c : slices) {
            const bool same = c.first_seed == found->first_seed && c.last_seed == found->last_seed &&
                              c.shard == found->shard && c.shards == found->shards;
            if (!same && !slices_meet(c, *found)) continue;
            const auto u = [](std::uint64_t n) { return static_cast<unsigned long long>(n); };
            std::fprintf(stderr,
                         same ? "zavik-lab: --merge %s: the same slice of seeds as an earlier file\n"
                              : "zavik-lab: --merge %s: seeds %llu-%llu shard %llu/%llu shares seeds with an earlier "
                                "file's %llu-%llu shard %llu/%llu\n",
                         path.c_str(), u(found->first_seed), u(found->last_seed), u(found->shard), u(found->shards),
                         u(c.first_seed), u(c.last_seed), u(c.shard), u(c.shards));
            return 1;
        }
        total = slices.empty() ? *found : total + *found;
        slices.push_back(*found);
    }
    print_campaign(total, command.json);
    const std::string missing = missing_of(slices);
    if (!missing.empty()) {
        if (command.json) {
            std::fputs("{\"missing\":\"", out);
            std::fputs(missing.c_str(), out);
            std::fputs("\"}\n", out);
        } else {
            std::fprintf(out, "missing: %s\n", missing.c_str());
        }
    }
    return total.broken + total.unfinished + total.beyond_bounds == 0 ? 0 : 1;
}

// Option text as the engine reads it: the laboratory's one reading of it,
// done for every session's options before any session runs.  A refusal
// names what was given, with the engine's reason.
bool engine_settings_of(const std::string& text, const std::string& given, bool unsafe, zavik::options::settings& out,
                        std::string& error) {
    std::string reason;
    if (zavik::options::parse(text.c_str(), out, reason, unsafe)) return true;
    error = given + ": refused by the engine (" + reason + ")";
    return false;
}

// A point of a sweep: a value of the first --sweep, and of the second's
// when there are two (a grid, the second's values at each of the first's).
struct grid_point {
    double value;
    std::optional<double> across;
};

std::vector<grid_point> grid_of(const lab_command& command) {
    std::vector<grid_point> grid;
    for (double value : command.sweep_values) {
        if (command.across_values.empty()) grid.push_back({value, std::nullopt});
        for (double across : command.across_values) grid.push_back({value, across});
    }
    return grid;
}

// A network setting at value, both ways; false for the engine's settings.
bool set_link(const std::string& key, double value, session_settings& settings) {
    if (key != "loss" && key != "dup" && key != "delay") return false;
    for (link_settings& link : settings.links) {
        if (key == "loss") link.loss = value / 100;
        if (key == "dup") link.dup = value / 100;
        if (key == "delay")
            link.delay_min_usec = link.delay_max_usec = static_cast<std::uint64_t>(std::llround(value * 1000));
    }
    return true;
}

// The command's session with the swept settings at a point: both ways for
// the network's; for the period and the window, the engine's option after
// those of --options, read as the engine reads them.  false when the engine
// refuses it.
bool swept(const lab_command& command, const grid_point& point, session_settings& settings, std::string& error) {
    settings = command.session;
    std::string text = command.options, given;
    const auto set = [&](const std::string& key, double value) {
        if (set_link(key, value, settings)) return;
        // A whole number, written out in full however large.
        std::ostringstream option;
        option << key << "=" << std::fixed << std::setprecision(0) << value;
        text += (text.empty() ? "" : ",") + option.str();
        given += (given.empty() ? "" : " ") + option.str();
    };
    set(command.sweep_key, point.value);
    if (point.across) set(command.across_key, *point.across);
    if (given.empty()) return true;
    return engine_settings_of(text, "--sweep " + given, command.unsafe, settings.engine, error);
}

// Every point's settings, before any of them runs.
bool sweep_settings(const lab_command& command, std::vector<session_settings>& points, std::string& error) {
    for (const grid_point& point : grid_of(command)) {
        points.emplace_back();
        if (!swept(command, point, points.back(), error)) return false;
    }
    return true;
}

// A point's settings with its own log and trace, its times from 0 (a trace
// on the standard output has the points' one after the other).
session_settings point_settings(const lab_command& command, const session_settings& of_point, const grid_point& point) {
    session_settings settings = of_point;
    std::ostringstream label;
    label << command.sweep_key << point.value;
    if (point.across) label << "-" << command.across_key << *point.across;
    if (settings.records != nullptr) {
        std::ostringstream field;
        field << "\"" << command.sweep_key << "\":" << point.value << ",";
        if (point.across) field << "\"" << command.across_key << "\":" << *point.across << ",";
        settings.records_label = field.str();
    }
    if (!settings.events_path.empty()) settings.events_path = own_file(settings.events_path, label.str());
    if (!settings.trace_path.empty() && settings.trace_path != "-")
        settings.trace_path = own_file(settings.trace_path, label.str());
    return settings;
}

// The point's seed, run already, and the runs - 1 seeds after it: the mean
// of their means, with its 95 % confidence interval.
void runs_of_point(int runs, sweep_point& point) {
    std::vector<double> means{point.result.mean};
    point.runs_good = good(point.result);
    for (int k = 1; k < runs; ++k) {
        session_settings settings = point.settings;
        settings.seed += static_cast<std::uint64_t>(k);
        const session_result result = run_session(settings);
        means.push_back(result.mean);
        point.runs_good = point.runs_good && good(result);
    }
    const double n = static_cast<double>(runs);
    const double mean = std::accumulate(means.begin(), means.end(), 0.0) / n;
    double squares = 0;
    for (const double m : means) squares += (m - mean) * (m - mean);
    const double half = student_t_95(runs - 1) * std::sqrt(squares / (n - 1)) / std::sqrt(n);
    point.runs = runs;
    point.runs_mean = mean;
    point.runs_low = mean - half;
    point.runs_high = mean + half;
}

int sweep(const lab_command& command, const std::vector<session_settings>& settings_of_points) {
    // Every point's files and the plot, tried before any point runs.
    std::string refusal;
    if (!command.plot_path.empty() && !output_file::writable(command.plot_path, refusal))
        return usage_error(cannot_write("--plot", command.plot_path, refusal));
    const std::vector<grid_point> grid = grid_of(command);
    for (std::size_t i = 0; i < grid.size(); ++i) {
        const session_settings settings = point_settings(command, settings_of_points[i], grid[i]);
        if (!settings.events_path.empty() && !output_file::writable(settings.events_path, refusal))
            return usage_error(cannot_write("--events", settings.events_path, refusal));
        if (!settings.trace_path.empty() && settings.trace_path != "-" &&
            !output_file::writable(settings.trace_path, refusal))
            return usage_error(cannot_write("--trace", settings.trace_path, refusal));
    }
    std::vector<sweep_point> points;
    std::vector<std::pair<const char*, std::string>> written;  // said once the progress is done
    bool all_good = true;
    bool all_written = true;
    progress shown(grid.size(), "points");
    for (std::size_t i = 0; i < grid.size(); ++i) {
        const double value = grid[i].value;
        const session_settings settings = point_settings(command, settings_of_points[i], grid[i]);
        const auto start = std::chrono::steady_clock::now();
        session_result result;
        if (!run_traced(settings, result, refusal))
            return usage_error(cannot_write("--trace", settings.trace_path, refusal));
        all_good = all_good && good(result);
        if (result.unwritten[0] != '\0') {
            shown.make_room();
            std::fprintf(stderr, "zavik-lab: %s\n", result.unwritten);
            all_written = false;
        } else {
            written.emplace_back("--trace", settings.trace_path);
            written.emplace_back("--events", settings.events_path);
        }
        sweep_point point{command.sweep_key.c_str(),
                          value,
                          settings.links[0].loss * 100,
                          settings,
                          result,
                          model_mean(settings, result.period_seconds),
                          0,
                          grid[i].across ? command.across_key.c_str() : nullptr,
                          grid[i].across.value_or(0)};
        if (command.runs_per_point > 0) runs_of_point(command.runs_per_point, point);
        all_good = all_good && point.runs_good;
        point.wall_seconds = wall_since(start);
        points.push_back(point);
        shown.one_done(!good(result) || !point.runs_good);
    }
    shown.make_room();
    if (command.json) {
        print_sweep_json(out, points);
    } else {
        print_sweep_table(out, points);
    }
    if (!command.plot_path.empty() && !write_sweep_plot(command.plot_path, points, command.session.messages, refusal)) {
        std::fprintf(stderr, "zavik-lab: --plot %s: %s\n", command.plot_path.c_str(), refusal.c_str());
        return 1;
    }
    written.emplace_back("--plot", command.plot_path);
    say_written(written);
    return all_good && all_written ? 0 : 1;
}

// A run of the laboratory is its flags' alone: what a user's environment
// tells a program (ZAVIK_OPTIONS, ZAVIK_LOSS, ZAVIK_EVENTS, ZAVIK_TRACE)
// would change its sessions without a word, and its model with them.
void ignore_the_environment() {
    for (const char* name : {"ZAVIK_OPTIONS", "ZAVIK_LOSS", "ZAVIK_EVENTS", "ZAVIK_TRACE"}) unsetenv(name);
}

// The event log's file, tried before any session runs: a file that cannot
// be written is said at once, not found missing afterwards.
bool event_log_writable(const std::string& path, std::string& error) {
    std::string reason;
    if (path.empty() || output_file::writable(path, reason)) return true;
    error = cannot_write("--events", path, reason);
    return false;
}

// With --seeds, --events names a folder for the stories of the seeds that
// go wrong: made if missing, a folder and writable before any session runs.
bool story_folder_ready(const std::string& path, std::string& error) {
    if (path.empty()) return true;
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        error = "--events " + path + ": cannot make the folder: " + std::strerror(errno);
        return false;
    }
    struct stat seen {};
    if (stat(path.c_str(), &seen) != 0 || !S_ISDIR(seen.st_mode)) {
        error = "--events " + path + ": with --seeds, a folder for the log and trace of each seed that goes wrong";
        return false;
    }
    if (access(path.c_str(), W_OK | X_OK) != 0) {
        error = "--events " + path + ": cannot write in it: " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    lab_command command;
    std::string error;
    if (!parse_command_line(argc, argv, command, error)) {
        if (error == "version") {
            std::puts("zavik-lab (zavik) " ZAVIK_VERSION);
            return 0;
        }
        if (error != "help") return usage_error(error);
        std::fputs(usage_text(), stdout);
        return 0;
    }
    ignore_the_environment();
    if (command.seeds && !story_folder_ready(command.session.events_path, error)) {
        std::fprintf(stderr, "zavik-lab: %s\n", error.c_str());
        return 1;
    }
    if (!command.seeds && command.sweep_values.empty() && !event_log_writable(command.session.events_path, error)) {
        std::fprintf(stderr, "zavik-lab: %s\n", error.c_str());
        return 1;
    }
    const int copy_of_stdout = dup(STDOUT_FILENO);
    out = copy_of_stdout >= 0 ? fdopen(copy_of_stdout, "w") : nullptr;
    if (out == nullptr) return usage_error("cannot write to the standard output");
    // Every session's engine options, read before any session runs: the
    // command's, and each point's of a sweep.
    if (!engine_settings_of(command.options, "--options " + command.options, command.unsafe, command.session.engine,
                            error))
        return usage_error(error);
    if (command.session.server_closes != server_close::never && !command.session.engine.session)
        return usage_error(
            "--server-closes: for session mode (--options session=1); a default server's close tells its client "
            "nothing");
    // The records' file, ready before any session runs: every session of
    // the run writes its lines into it as they happen.
    output_file records;
    if (!command.records_path.empty()) {
        if (!records.open(command.records_path))
            return usage_error(cannot_write("--records", command.records_path, records.reason()));
        std::FILE* stream = records.stream();
        if (stream == nullptr) return usage_error(cannot_write("--records", command.records_path, "no stream"));
        if (command.seeds) {
            seed_records = stream;
        } else {
            command.session.records = stream;
        }
    }
    std::vector<session_settings> points;
    if (!sweep_settings(command, points, error)) return usage_error(error);
    // The trace's lines, a session's at a time, go out in blocks.
    static char trace_buffer[1 << 16];
    std::setvbuf(stdout, trace_buffer, _IOFBF, sizeof trace_buffer);
    int status = 0;
    if (!command.merged.empty()) {
        status = merge(command);
    } else if (command.seeds) {
        status = many_seeds(command);
    } else if (!command.sweep_values.empty()) {
        status = sweep(command, points);
    } else {
        session_settings settings =
            command.mixed ? mixed_settings(command.session, command.session.seed) : command.session;
        if (command.replay && settings.trace_path.empty()) settings.trace_path = "-";
        status = one_session(command, settings);
    }
    if (records.is_open()) {
        if (records.finish() != 0) {
            std::fprintf(stderr, "zavik-lab: --records %s: %s\n", command.records_path.c_str(),
                         records.reason().c_str());
            status = 1;
        } else {
            say_written({{"--records", command.records_path}});
        }
    }
    if (std::fflush(out) != 0 || std::ferror(out) != 0) {
        std::fprintf(stderr, "zavik-lab: cannot write to the standard output: %s\n",
                     std::strerror(errno != 0 ? errno : EIO));
        return 1;
    }
    return status;
}
