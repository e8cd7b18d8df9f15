#!/usr/bin/env python3
"""The whole-process wall time of one zavik-lab command, run again and again.

    lab_speed.py OUT RUNS [--cpus LIST] -- COMMAND...

Runs COMMAND RUNS times, its output nowhere, each run timed from its start
to its exit, and writes OUT: a JSON object with the command and the seconds
of each run.  With --cpus (as taskset takes them: "10" or "10-12") every run
is pinned there.  bench/report.py prints the median beside its target.
"""
import json
import os
import subprocess
import sys
import time


def main(argv):
    if len(argv) < 4 or "--" not in argv:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    out, runs = argv[1], int(argv[2])
    options, command = argv[3:argv.index("--")], argv[argv.index("--") + 1:]
    cpus = None
    if options[:1] == ["--cpus"] and len(options) == 2:
        cpus = options[1]
    elif options:
        print("lab_speed.py: unknown options: %s" % " ".join(options), file=sys.stderr)
        return 2
    if cpus is not None:
        command = ["taskset", "-c", cpus] + command
    seconds = []
    for _ in range(runs):
        start = time.perf_counter()
        status = subprocess.run(command, stdout=subprocess.DEVNULL, check=False).returncode
        seconds.append(time.perf_counter() - start)
        if status != 0:
            print("lab_speed.py: %s exited with %d" % (" ".join(command), status), file=sys.stderr)
            return 1
    with open(out, "w") as f:
        json.dump({"command": command, "cpus": cpus, "seconds": seconds}, f)
        f.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
