// CPU time, user and system, of this process and of another one, in
// microseconds; the other's clock is read through its process CPU clock
// (clock_getcpuclockid), so that a turn's CPU time is both processes'.
#pragma once

#include <sys/types.h>

#include <ctime>

namespace bench {

inline double cpu_us(clockid_t clock) {
    timespec now{};
    if (clock_gettime(clock, &now) != 0) return 0;
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

struct cpu_clocks {
    clockid_t own = CLOCK_PROCESS_CPUTIME_ID, other{};
    bool known = false;
    explicit cpu_clocks(pid_t pid) { known = pid > 0 && clock_getcpuclockid(pid, &other) == 0; }
    double now() const { return cpu_us(own) + (known ? cpu_us(other) : 0); }
};

}  // namespace bench
