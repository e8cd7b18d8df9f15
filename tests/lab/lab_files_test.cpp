// Every file zavik-lab writes, whatever is at its name: none yet or a regular
// file gets the new file whole, put in place by a rename (a hard link to the
// old one keeps the old bytes); a symbolic link is replaced, the file it
// names left as it was; a FIFO is written straight; a directory is refused
// with the reason; a device that takes no byte (/dev/full) is status 1 with
// the reason, and stays a device.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lab_run.h"
#include "support/process.h"

namespace {

using zavik::test::program;

using zavik::test::lab_run;
using zavik::test::read_file;
using zavik::test::run_lab;

void write_text(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The names in a folder, but . and ..
std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return names;
    for (const dirent* entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    return names;
}

mode_t kind_of(const std::string& path) {
    struct stat seen {};
    return lstat(path.c_str(), &seen) == 0 ? seen.st_mode & S_IFMT : 0;
}

// Everything written into a FIFO while the laboratory runs: its reader is
// open from before the laboratory starts to after it ends, so that a writer
// neither waits for one nor finds none.
class fifo_reader {
   public:
    explicit fifo_reader(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
        if (fd_ >= 0) reading_ = std::thread([this] { read_all(); });
    }
    ~fifo_reader() { stop(); }
    fifo_reader(const fifo_reader&) = delete;
    fifo_reader& operator=(const fifo_reader&) = delete;

    bool ready() const { return fd_ >= 0; }
    // What was read, once the writers are done.
    const std::string& stop() {
        done_ = true;
        if (reading_.joinable()) reading_.join();
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        return read_;
    }

   private:
    void read_all() {
        char buffer[4096];
        for (;;) {
            const bool last = done_;  // once the laboratory has exited, what is left
            pollfd ready{fd_, POLLIN, 0};
            poll(&ready, 1, 50);
            const ssize_t got = read(fd_, buffer, sizeof buffer);
            if (got > 0) {
                read_.append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            if (last) return;
            // No writer (none yet, or between two): POLLHUP says so at once.
            if (got == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    int fd_;
    std::atomic<bool> done_{false};
    std::thread reading_;
    std::string read_;
};

// ---- the writers ---------------------------------------------------------------

// A way the laboratory writes a file: the run (given the folder of the case
// and the name to write), the file it writes, what its bytes start with or
// hold, and how it ends.
struct writer {
    const char* name;
    const char* option;  // as the messages name it
    std::vector<std::string> (*args)(const std::string& target);
    // The target's name, for a name given as FILE (a sweep's point, a seed's
    // story, written beside it or in it).
    std::string (*target_of)(const std::string& given);
    const char* holds;
    int status_written;  // the run's status when every file was written
    int status_refused;  // a target the laboratory refuses
    bool straight;       // the name can be a FIFO's or a device's
};

std::vector<std::string> one_session(const char* option, const std::string& target) {
    return {"--messages", "2", "--delay", "10", option, target};
}

std::string same(const std::string& given) { return given; }

// The file of a sweep's point 0 of loss: the name given with the point's
// label before its extension.
std::string point_of(const std::string& given) {
    const std::size_t dot = given.rfind('.');
    return given.substr(0, dot) + "-loss0" + given.substr(dot);
}

const writer writers[] = {
    {"trace", "--trace", [](const std::string& t) { return one_session("--trace", t); }, same, "[LAB] 0.000000", 0, 2,
     true},
    {"pcap", "--pcap", [](const std::string& t) { return one_session("--pcap", t); }, same, "\xd4\xc3\xb2\xa1", 0, 2,
     true},
    {"events", "--events", [](const std::string& t) { return one_session("--events", t); }, same,
     "\"event\":\"log_started\"", 0, 1, true},
    {"chart", "--chart", [](const std::string& t) { return one_session("--chart", t); }, same, "<svg", 0, 2, true},
    {"view", "--view", [](const std::string& t) { return one_session("--view", t); }, same, "<!DOCTYPE html>", 0, 2,
     true},
    {"plot", "--plot",
     [](const std::string& t) {
         return std::vector<std::string>{"--sweep", "loss=0,10", "--messages", "2", "--plot", t};
     },
     same, "<svg", 0, 2, true},
    // A sweep's point writes FILE-loss0.EXT: its own, whatever is there.
    {"sweep_trace", "--trace",
     [](const std::string& t) {
         return std::vector<std::string>{"--sweep", "loss=0", "--messages", "2", "--trace", t};
     },
     point_of, "[LAB] 0.000000", 0, 2, false},
    {"sweep_events", "--events",
     [](const std::string& t) {
         return std::vector<std::string>{"--sweep", "loss=0", "--messages", "2", "--events", t};
     },
     point_of, "\"event\":\"log_started\"", 0, 2, false},
    // A campaign's seed that goes wrong (seed 1 here: a late copy taken as
    // new) gets its story in the folder: DIR/seed-1.trace and .jsonl.
    {"story_trace", "--events",
     [](const std::string& t) {
         return std::vector<std::string>{"--seeds",    "1-1", "--late",   "20:1000-3000",
                                         "--messages", "20",  "--events", t.substr(0, t.rfind('/'))};
     },
     [](const std::string& given) { return given.substr(0, given.rfind('/')) + "/seed-1.trace"; }, "[LAB] 0.000000", 1,
     1, false},
    {"story_events", "--events",
     [](const std::string& t) {
         return std::vector<std::string>{"--seeds",    "1-1", "--late",   "20:1000-3000",
                                         "--messages", "20",  "--events", t.substr(0, t.rfind('/'))};
     },
     [](const std::string& given) { return given.substr(0, given.rfind('/')) + "/seed-1.jsonl"; },
     "\"event\":\"log_started\"", 1, 1, false},
};

// ---- what is at the name -----------------------------------------------------------

enum class target_kind { absent, regular, symlink, fifo, directory, full_device };

const char* kind_name(target_kind kind) {
    switch (kind) {
        case target_kind::absent:
            return "absent";
        case target_kind::regular:
            return "regular_file";
        case target_kind::symlink:
            return "planted_symlink";
        case target_kind::fifo:
            return "fifo";
        case target_kind::directory:
            return "directory";
        case target_kind::full_device:
            return "dev_full";
    }
    return "?";
}

struct file_case {
    const writer* w;
    target_kind kind;
};

std::vector<file_case> every_case() {
    std::vector<file_case> cases;
    for (const writer& w : writers) {
        for (target_kind kind : {target_kind::absent, target_kind::regular, target_kind::symlink, target_kind::fifo,
                                 target_kind::directory, target_kind::full_device}) {
            const bool by_name_only = kind == target_kind::fifo || kind == target_kind::full_device;
            // A campaign's story refused is left out without a word: its
            // campaign's verdict is the run's.
            const bool story = std::strncmp(w.name, "story", 5) == 0;
            if ((by_name_only && !w.straight) || (story && kind == target_kind::directory)) continue;
            cases.push_back({&w, kind});
        }
    }
    return cases;
}

void PrintTo(const file_case& c, std::ostream* os) { *os << c.w->name << " into " << kind_name(c.kind); }

class LabFiles : public ::testing::TestWithParam<file_case> {
   protected:
    void SetUp() override {
        folder_ = ::testing::TempDir() + "zavik-lab-files-" + GetParam().w->name + "-" + kind_name(GetParam().kind);
        std::system(("rm -rf '" + folder_ + "'").c_str());
        ASSERT_EQ(mkdir(folder_.c_str(), 0755), 0) << folder_;
        // Not the usual 022: a new file's mode is 0666 less the umask.
        old_umask_ = umask(002);
    }
    void TearDown() override {
        umask(old_umask_);
        if (!HasFailure()) std::system(("rm -rf '" + folder_ + "'").c_str());
    }
    // Nothing in the folder but the names the case put there and the file
    // written: no temporary left behind.
    void expect_only(const std::vector<std::string>& expected) const {
        std::vector<std::string> names = names_in(folder_);
        std::sort(names.begin(), names.end());
        std::vector<std::string> sorted = expected;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(names, sorted);
    }
    std::string folder_;
    mode_t old_umask_ = 022;
};

std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

TEST_P(LabFiles, WritesWholeThroughNoLinkAndRefusesWithTheReason) {
    const writer& w = *GetParam().w;
    const std::string given = folder_ + "/out.file";
    const std::string victim = folder_ + "/victim", other_name = folder_ + "/other-name";
    const std::string target = GetParam().kind == target_kind::full_device ? "/dev/full" : w.target_of(given);
    const std::string name = GetParam().kind == target_kind::full_device ? "/dev/full" : given;
    switch (GetParam().kind) {
        case target_kind::absent:
            break;
        case target_kind::regular:
            // The old file has a second name, which keeps the old bytes: the
            // new file is a file of its own, not the old one rewritten.
            write_text(target, "old bytes\n");
            ASSERT_EQ(link(target.c_str(), other_name.c_str()), 0);
            break;
        case target_kind::symlink:
            write_text(victim, "another user's file\n");
            ASSERT_EQ(symlink(victim.c_str(), target.c_str()), 0);
            break;
        case target_kind::fifo:
            ASSERT_EQ(mkfifo(target.c_str(), 0644), 0);
            break;
        case target_kind::directory:
            ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
            break;
        case target_kind::full_device:
            ASSERT_EQ(kind_of("/dev/full"), static_cast<mode_t>(S_IFCHR));
            break;
    }
    std::unique_ptr<fifo_reader> reader;
    if (GetParam().kind == target_kind::fifo) {
        reader = std::make_unique<fifo_reader>(target);
        ASSERT_TRUE(reader->ready()) << std::strerror(errno);
    }
    const lab_run run = run_lab(w.args(name));
    const std::string said = run.out + run.err;
    switch (GetParam().kind) {
        case target_kind::absent:
        case target_kind::regular:
        case target_kind::symlink: {
            EXPECT_EQ(run.status, w.status_written) << said;
            EXPECT_EQ(kind_of(target), static_cast<mode_t>(S_IFREG)) << target << " a regular file of its own";
            const std::string bytes = read_file(target);
            EXPECT_NE(bytes.find(w.holds), std::string::npos) << target << ": " << bytes.substr(0, 200);
            EXPECT_EQ(bytes.find("old bytes"), std::string::npos) << "the old file's bytes still there";
            struct stat seen {};
            ASSERT_EQ(stat(target.c_str(), &seen), 0);
            EXPECT_EQ(seen.st_mode & 0777, static_cast<mode_t>(0664)) << "0666 less the umask 002";
            std::vector<std::string> expected{base_name(target)};
            if (GetParam().kind == target_kind::regular) {
                EXPECT_EQ(read_file(other_name), "old bytes\n") << "the old file written into, not replaced";
                expected.push_back(base_name(other_name));
            }
            if (GetParam().kind == target_kind::symlink) {
                EXPECT_EQ(read_file(victim), "another user's file\n") << "written through the planted link";
                expected.push_back(base_name(victim));
            }
            if (std::string(w.name) == "story_trace") expected.emplace_back("seed-1.jsonl");
            if (std::string(w.name) == "story_events") expected.emplace_back("seed-1.trace");
            expect_only(expected);
            break;
        }
        case target_kind::fifo: {
            EXPECT_EQ(run.status, w.status_written) << said;
            const std::string bytes = reader->stop();
            EXPECT_NE(bytes.find(w.holds), std::string::npos) << "read from the FIFO: " << bytes.substr(0, 200);
            EXPECT_EQ(kind_of(target), static_cast<mode_t>(S_IFIFO)) << "still a FIFO";
            expect_only({base_name(target)});
            break;
        }
        case target_kind::directory:
            EXPECT_EQ(run.status, w.status_refused) << said;
            EXPECT_NE(run.err.find(std::string(w.option) + " " + target), std::string::npos) << run.err;
            EXPECT_NE(run.err.find("a directory, not a regular file, a device or a FIFO"), std::string::npos)
                << run.err;
            EXPECT_EQ(kind_of(target), static_cast<mode_t>(S_IFDIR));
            EXPECT_TRUE(names_in(target).empty()) << "written into the directory";
            expect_only({base_name(target)});
            break;
        case target_kind::full_device:
            EXPECT_EQ(run.status, 1) << said;
            EXPECT_NE(run.err.find(std::string(w.option) + " /dev/full"), std::string::npos) << run.err;
            EXPECT_NE(run.err.find(std::strerror(ENOSPC)), std::string::npos) << run.err;
            EXPECT_EQ(run.err.find("Traceback"), std::string::npos) << run.err;
            EXPECT_EQ(kind_of("/dev/full"), static_cast<mode_t>(S_IFCHR)) << "/dev/full replaced";
            expect_only({});
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Lab, LabFiles, ::testing::ValuesIn(every_case()), [](const auto& info) {
    return std::string(info.param.w->name) + "_" + kind_name(info.param.kind);
});

// A file refused is found before any session runs: no other file of the
// run is written, no line printed.
struct refused_first_case {
    const char* name;
    std::vector<std::string> args;  // "@" stands for the case's folder
    const char* refused;            // made a directory, in the folder
    const char* says;
    std::vector<const char*> not_written;
};

void PrintTo(const refused_first_case& c, std::ostream* os) { *os << c.name; }

class RefusedBeforeAnySession : public ::testing::TestWithParam<refused_first_case> {};

TEST_P(RefusedBeforeAnySession, WritesNothing) {
    const refused_first_case& c = GetParam();
    const std::string folder = ::testing::TempDir() + "zavik-lab-refused-" + c.name;
    std::system(("rm -rf '" + folder + "'").c_str());
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((folder + "/" + c.refused).c_str(), 0755), 0);
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(a[0] == '@' ? folder + a.substr(1) : a);
    const lab_run run = run_lab(args);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find(std::string(c.says) + " " + folder + "/" + c.refused + ": cannot write it: a directory"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.out, "") << "a session ran";
    for (const char* name : c.not_written) EXPECT_EQ(kind_of(folder + "/" + name), 0u) << name << " written";
    std::system(("rm -rf '" + folder + "'").c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Lab, RefusedBeforeAnySession,
    ::testing::Values(
        refused_first_case{"chart_after_the_trace",
                           {"--messages", "2", "--trace", "@/t.trace", "--pcap", "@/c.pcap", "--chart", "@/chart.svg"},
                           "chart.svg",
                           "--chart",
                           {"t.trace", "c.pcap"}},
        refused_first_case{"view_after_the_event_log",
                           {"--messages", "2", "--events", "@/e.jsonl", "--view", "@/page.html"},
                           "page.html",
                           "--view",
                           {"e.jsonl"}},
        refused_first_case{"a_later_points_log",
                           {"--sweep", "loss=0,10", "--messages", "2", "--events", "@/e.jsonl", "--trace", "@/t.trace"},
                           "e-loss10.jsonl",
                           "--events",
                           {"e-loss0.jsonl", "t-loss0.trace"}},
        refused_first_case{"a_later_points_trace",
                           {"--sweep", "loss=0,10", "--messages", "2", "--trace", "@/t.trace", "--plot", "@/p.svg"},
                           "t-loss10.trace",
                           "--trace",
                           {"t-loss0.trace", "p.svg"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
