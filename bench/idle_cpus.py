#!/usr/bin/env python3
"""The two CPUs of this process's affinity that were idlest over a second,
from /proc/stat, printed as "A,B"; standard error gets each one's idle share.
With ZAVIK_BENCH_CPUS=A,B set, those two instead, checked: two distinct CPUs
this process may run on."""
import os
import sys
import time


def times():
    """Per CPU: (idle and iowait jiffies, all jiffies)."""
    seen = {}
    with open("/proc/stat") as f:
        for line in f:
            name, *fields = line.split()
            if name.startswith("cpu") and name != "cpu":
                numbers = [int(v) for v in fields]
                seen[int(name[3:])] = (numbers[3] + numbers[4], sum(numbers[:8]))
    return seen


def main():
    allowed = sorted(os.sched_getaffinity(0))
    given = os.environ.get("ZAVIK_BENCH_CPUS")
    if given:
        try:
            cpus = [int(v) for v in given.split(",")]
        except ValueError:
            cpus = []
        if len(cpus) != 2 or cpus[0] == cpus[1] or any(c not in allowed for c in cpus):
            print("ZAVIK_BENCH_CPUS=%s: two distinct CPUs of %s, as A,B" % (given, allowed), file=sys.stderr)
            return 2
    elif len(allowed) < 2:
        print("idle_cpus: one CPU only (%s); the spread placement needs two" % allowed, file=sys.stderr)
        return 2
    before = times()
    time.sleep(float(sys.argv[1]) if len(sys.argv) > 1 else 1.0)
    after = times()
    share = {}
    for cpu in allowed:
        idle = after[cpu][0] - before[cpu][0]
        total = after[cpu][1] - before[cpu][1]
        share[cpu] = idle / total if total > 0 else 0.0
    if not given:
        cpus = sorted(allowed, key=lambda c: -share[c])[:2]
    print("CPUs %d,%d%s; idle shares over a second: %s"
          % (cpus[0], cpus[1], " (ZAVIK_BENCH_CPUS)" if given else " (the idlest)",
             " ".join("%d:%.2f" % (c, share[c]) for c in allowed)), file=sys.stderr)
    print("%d,%d" % tuple(cpus))
    return 0


if __name__ == "__main__":
    sys.exit(main())
