// Where the processes of a latency row run: each pinned to a CPU of its own
// (spread), or all to one CPU (shared), so that a row's figure does not move
// with where the scheduler happens to put them.  A process pins itself before
// it starts threads or forks, so that they inherit its CPU; the CPUs that a
// process's threads last ran on are read back from /proc (the processor field
// of each task's stat), to say whether the placement asked was kept.
#pragma once

#include <dirent.h>
#include <sched.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace bench {

// Pins the calling thread (and so what it starts or forks after) to CPU; a
// negative CPU leaves it where it is.
inline bool pin_to(int cpu) {
    if (cpu < 0) return true;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) == 0) return true;
    std::perror("sched_setaffinity");
    return false;
}

// The CPU each thread of PID last ran on, added to SEEN; false when the
// process is gone.
inline bool add_cpus_of(pid_t pid, std::set<int>& seen) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) return false;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream stat(tasks + "/" + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // The command, in parentheses, may hold spaces; the fields after it
        // start with the state (3), and the processor is field 39.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(line.substr(close + 2));
        std::string field;
        for (int number = 3; number <= 39 && fields >> field; ++number) {
            if (number == 39) seen.insert(std::atoi(field.c_str()));
        }
    }
    closedir(dir);
    return true;
}

// "3,5" or "3": the CPUs seen, in order.
inline std::string cpu_list(const std::set<int>& cpus) {
    std::string text;
    for (const int cpu : cpus) {
        if (!text.empty()) text.push_back(',');
        text.append(std::to_string(cpu));
    }
    return text.empty() ? "-" : text;
}

}  // namespace bench
