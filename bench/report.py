#!/usr/bin/env python3
"""Prints the benchmark table: each measurement beside its floor, as a ratio."""
import glob
import json
import math
import os
import re
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import prompt_model  # noqa: E402

results_dir = sys.argv[1]
notes = []


def load_settings():
    """What tools/bench ran the prompt measurements with: size, period_ms,
    spin_us, default_period_ms, cpus (A,B), trace, and the CPUs' idle shares
    and the load average when they were chosen."""
    settings = {"size": 16, "period_ms": 10, "spin_us": 50, "default_period_ms": 100, "cpus": "?,?",
                "trace": "formatted to /dev/null"}
    numbers = ("size", "period_ms", "spin_us", "default_period_ms")
    try:
        with open(results_dir + "/prompt_settings.txt") as f:
            for line in f:
                key, value = line.rstrip("\n").split(" ", 1)
                settings[key] = int(value) if key in numbers else value
    except FileNotFoundError:
        pass
    return settings


settings = load_settings()


def load(name):
    """Each benchmark by name; of one run in repetitions, the median."""
    with open("%s/%s.json" % (results_dir, name)) as f:
        benchmarks = json.load(f)["benchmarks"]
    by_name = {b["name"]: b for b in benchmarks if b.get("run_type") != "aggregate"}
    by_name.update({b["run_name"].split("/repeats:")[0]: b for b in benchmarks if b.get("aggregate_name") == "median"})
    return by_name


def ns(b):
    return b["real_time"] * {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]


def repetitions(name, benchmark):
    """Each repetition of one benchmark, in the order of their numbers."""
    with open("%s/%s.json" % (results_dir, name)) as f:
        benchmarks = json.load(f)["benchmarks"]
    runs = [b for b in benchmarks if b.get("run_type") == "iteration" and
            b["run_name"].split("/repeats:")[0] == benchmark]
    return sorted(runs, key=lambda b: b.get("repetition_index", 0))


def median_and_range(ratios):
    """The median of a run's ratios, a round (or a repetition) each, and the
    text of their range."""
    return statistics.median(ratios), "%.2f-%.2f" % (min(ratios), max(ratios))


def paired_ratios(name, benchmark, floor):
    """The i-th repetition of BENCHMARK against the i-th of FLOOR."""
    return [ns(b) / ns(f) for b, f in zip(repetitions(name, benchmark), repetitions(name, floor))]


rows = []
codec = load("codec")
for size in (0, 1000, 1485):
    floor = ns(codec["Floor_Memcpy/%d" % size])
    for name, label in (("Serialise_Encode", "serialise into a buffer"),
                        ("Serialise_GetFullStream", "serialise, new buffer (IP_send)"),
                        ("Parse_HeaderAndPayload", "parse header and payload")):
        t = ns(codec["%s/%d" % (name, size)])
        rows.append(("codec: %s, %d B" % (label, size), "%.1f ns" % t, "memcpy %.1f ns" % floor, t / floor))

buffer = load("app_buffer")
for size in (6, 1000):
    floor = ns(buffer["Floor_TwoCopies/%d" % size]) / 1000
    t = ns(buffer["PutGet_ProducerConsumer/%d/real_time" % size]) / 1000
    rows.append(("app buffer: put+get, 2 threads, %d B" % size, "%.0f ns" % t, "2 memcpy %.1f ns" % floor, t / floor))

process = load("process")
floor = ns(process["Floor_RecvfromSendto"])
t = ns(process["Process_DataPduWithAckAndDelivery"])
rows.append(("data PDU in, ACK out, delivered", "%.1f us" % (t / 1e3), "recvfrom+sendto %.1f us" % (floor / 1e3),
             t / floor))
if "Process_DataPduWithAckAndDelivery_EventLog" in process:
    logged = ns(process["Process_DataPduWithAckAndDelivery_EventLog"])
    ratio, spread = median_and_range(paired_ratios("process", "Process_DataPduWithAckAndDelivery_EventLog",
                                                   "Process_DataPduWithAckAndDelivery"))
    rows.append(("the same, event log on (at most 1.20), %d repetitions" % len(repetitions(
        "process", "Process_DataPduWithAckAndDelivery")), "%.1f us" % (logged / 1e3), "log off %.1f us" % (t / 1e3),
                 ratio, spread))
if "Floor_DataPduWithOneWrite" in process:
    one_write = process["Floor_DataPduWithOneWrite"]
    ratio, spread = median_and_range(paired_ratios("process", "Floor_DataPduWithOneWrite",
                                                   "Process_DataPduWithAckAndDelivery"))
    rows.append(("the log's floor: log off, one write of its %d B a PDU" % one_write.get("bytes_per_pdu", 0),
                 "%.1f us" % (ns(one_write) / 1e3), "log off %.1f us" % (t / 1e3), ratio, spread))


def expected_seconds(p):
    q = (1 - p) ** 2          # one copy gets through and so does its ACK
    return 1 + (1 - q) ** 2 / q


try:
    with open(results_dir + "/e2e.txt") as f:
        for line in sorted(f, key=lambda l: int(l.split()[0])):
            rate, lines, seconds = line.split()
            p = int(rate) / 100
            exp = expected_seconds(p)
            rows.append(("end to end, %s %% loss each way, %s msgs" % (rate, lines), "%.3f s/msg" % float(seconds),
                         "expected %.3f s" % exp, float(seconds) / exp))
except FileNotFoundError:
    rows.append(("end to end", "skipped (needs root and nftables)", "", None))

def samples(name):
    """Microseconds, one a line, as timed_client writes them."""
    with open("%s/%s" % (results_dir, name)) as f:
        return [float(line) for line in f]


def mean_and_se(values):
    mean = sum(values) / len(values)
    variance = sum((v - mean) ** 2 for v in values) / (len(values) - 1)
    return mean, math.sqrt(variance / len(values))


def median(values):
    ordered = sorted(values)
    return ordered[len(ordered) // 2]


def rounds_seen(values, rate, period_ms):
    """What the samples say of the model's two parts: the share of messages
    through in round 0 against s0, and how late each further round comes,
    from the slope of the median time past K periods over K = 1 to 4."""
    period_us = period_ms * 1e3
    by_round = {}
    for v in values:
        k = int((v + period_us / 2) // period_us)
        by_round.setdefault(k, []).append(v - k * period_us)
    q = (1 - rate / 100) ** 2
    s0 = 1 - (1 - q) ** 2
    share0 = len(by_round.get(0, [])) / len(values)
    seen = "round 0: %.4f of messages (s0 %.4f, SE %.4f)" % (share0, s0, math.sqrt(s0 * (1 - s0) / len(values)))
    points = [(k, median(by_round[k])) for k in range(1, 5) if len(by_round.get(k, [])) >= 20]
    if len(points) >= 2:
        mean_k = sum(k for k, _ in points) / len(points)
        mean_r = sum(r for _, r in points) / len(points)
        slope = sum((k - mean_k) * (r - mean_r) for k, r in points) / sum((k - mean_k) ** 2 for k, _ in points)
        seen += ", each round %.0f us past its period" % slope
    return seen


def load_rounds(name):
    """A line a round, as timed_client writes them: each turn's median round
    trip and its CPU time a message, in microseconds, by column; of every
    pass of one row's sessions, in the order they ran."""
    rounds = []
    for path in sorted(glob.glob("%s/rounds.%s.*.txt" % (results_dir, name))):
        with open(path) as f:
            names = f.readline().split()
            rounds += [dict(zip(names, map(float, line.split()))) for line in f]
    if not rounds:
        raise FileNotFoundError("rounds.%s" % name)
    return rounds


def all_samples(prefix, name):
    """The samples of every pass of one row's sessions."""
    values = []
    for path in sorted(glob.glob("%s/%s.%s.*.txt" % (results_dir, prefix, name))):
        with open(path) as f:
            values += [float(line) for line in f]
    return values


def placement_kept(name, client_cpu, other_cpu):
    """None when every process of the row's sessions ran where it was
    placed (the client on CLIENT_CPU, the server and the ping-pongs'
    answering processes on OTHER_CPU), else what was seen where."""
    astray, files = [], sorted(glob.glob("%s/placement.%s.*.txt" % (results_dir, name)))
    for path in files:
        with open(path) as f:
            for line in f:
                process, cpus = line.split()
                if cpus != (client_cpu if process == "client" else other_cpu):
                    astray.append("%s on %s" % (process, cpus))
    return "no placement seen" if not files else ", ".join(sorted(set(astray))) or None


def rounds_row(label, rounds, kind, floor, floor_name, target=None):
    """KIND against FLOOR, a ratio a round: the medians of their medians, and
    the median and range of the ratios."""
    ratio, spread = median_and_range([r[kind] / r[floor] for r in rounds])
    goal = "" if target is None else " (target <= %s)" % target
    return ("%s, %d rounds%s" % (label, len(rounds), goal), "%.1f us" % statistics.median(r[kind] for r in rounds),
            "%s %.1f us" % (floor_name, statistics.median(r[floor] for r in rounds)), ratio, spread)


spin = "prompt=1,spin_us=%d" % settings["spin_us"]
cpu_a, cpu_b = (settings["cpus"].split(",") + ["?"])[:2]
placements = (("spread", "CPUs %s|%s" % (cpu_a, cpu_b), cpu_b), ("shared", "all on CPU %s" % cpu_a, cpu_a))
for placement, where, other_cpu in placements:
    try:
        off, on, spinning = (load_rounds("%s.%s" % (placement, mode)) for mode in ("off", "on", "spin"))
        floor, message = all_samples("pingpong", placement + ".off"), all_samples("message", placement + ".off")
    except FileNotFoundError:
        rows.append(("one message against UDP ping-pongs, %s" % placement, "skipped (needs root)", "", None))
        continue
    at = "%s, %s" % (placement, where)
    for mode in ("off", "on", "spin"):
        astray = placement_kept("%s.%s" % (placement, mode), cpu_a, other_cpu)
        if astray:
            rows.append(("PLACEMENT NOT KEPT, %s %s: %s" % (at, mode, astray), "", "", None))
    floor_us, message_us = mean_and_se(floor)[0], mean_and_se(message)[0]
    rows.append(("UDP ping-pong, %d B there, 15 B back, %s, %d" % (15 + settings["size"], at, len(floor)),
                 "%.1f us" % floor_us, "(median %.1f us)" % median(floor), None))
    for trace, rounds in (("off", off), ("on", on)):
        rows.append(rounds_row("one message, prompt=1, trace %s, %s" % (trace, at), rounds, "zavik_us", "floor_us",
                               "ping-pong", 1.6 if trace == "off" else None))
        rows.append(rounds_row("  the same against two threads a side", rounds, "zavik_us", "shaped_floor_us",
                               "2 threads", None))
    rows.append(rounds_row("one message, %s, %s" % (spin, at), spinning, "zavik_us", "floor_us", "ping-pong",
                           0.3 if placement == "spread" else None))
    rows.append(rounds_row("  the same against a ping-pong spinning alike", spinning, "zavik_us",
                           "spinning_floor_us", "spinning", 1.5 if placement == "spread" else None))
    rows.append(rounds_row("  the same against two threads a side spinning alike", spinning, "zavik_us",
                           "shaped_floor_us", "2 threads", None))
    rows.append(rounds_row("CPU a message, both processes, prompt=1, %s" % at, off, "zavik_cpu_us", "floor_cpu_us",
                           "ping-pong"))
    rows.append(rounds_row("  the same against two threads a side", off, "zavik_cpu_us", "shaped_floor_cpu_us",
                           "2 threads"))
    rows.append(rounds_row("CPU a message, both processes, %s, %s" % (spin, at), spinning, "zavik_cpu_us",
                           "spinning_floor_cpu_us", "spinning"))
    notes.append("one message, %s: means %.1f us against %.1f us, ratio %.2f; trace off: %s; trace on: to /dev/null."
                 % (at, message_us, floor_us, message_us / floor_us, settings["trace"]))
    notes.append("CPU a message, %s, medians of the rounds: prompt=1 %.1f us, %s %.1f us (%.2f times); the blocking "
                 "ping-pong %.1f us, two threads a side %.1f us, the spinning ping-pong %.1f us."
                 % (at, statistics.median(r["zavik_cpu_us"] for r in off), spin,
                    statistics.median(r["zavik_cpu_us"] for r in spinning),
                    statistics.median(r["zavik_cpu_us"] for r in spinning) /
                    statistics.median(r["zavik_cpu_us"] for r in off),
                    statistics.median(r["floor_cpu_us"] for r in off),
                    statistics.median(r["shaped_floor_cpu_us"] for r in off),
                    statistics.median(r["spinning_floor_cpu_us"] for r in spinning)))
if "idle" in settings:
    notes.append("placement: spread, the client on CPU %s, the server and the ping-pongs' answering processes on CPU "
                 "%s; shared, every process on CPU %s; %s; load average %s."
                 % (cpu_a, cpu_b, cpu_a, settings["idle"], settings.get("load", "?")))


def load_window_settings():
    """The window tools/bench ran the throughput with, its turn and its warm-up."""
    window = {"window": 32, "turn": 0, "warmup": 0}
    try:
        with open(results_dir + "/window_settings.txt") as f:
            for line in f:
                key, value = line.split()
                window[key] = int(value)
    except FileNotFoundError:
        pass
    return window


def load_columns(name):
    """A header line of names, then a line of numbers each, as window_client
    writes its rounds and its resident sizes."""
    with open("%s/%s" % (results_dir, name)) as f:
        names = f.readline().split()
        return [dict(zip(names, map(float, line.split()))) for line in f]


window_settings = load_window_settings()
try:
    window = window_settings["window"]
    windowed, stop_and_wait = load_columns("window.txt"), load_columns("stop_and_wait.txt")
    w_rate = statistics.median(r["zavik_per_s"] for r in windowed)
    s_rate = statistics.median(r["zavik_per_s"] for r in stop_and_wait)
    ratio, spread = median_and_range([w["zavik_per_s"] / s["zavik_per_s"] for w, s in zip(windowed, stop_and_wait)])
    rows.append(("window=%d, prompt=1, against stop-and-wait, %d x %d msgs (target >= 10)"
                 % (window, len(windowed), window_settings["turn"]),
                 "%.0f msg/s" % w_rate, "stop-and-wait %.0f msg/s" % s_rate, ratio, spread))
    ratio, spread = median_and_range([r["zavik_per_s"] / r["floor_per_s"] for r in windowed])
    rows.append(("window=%d against a bare UDP pair, window %d (target >= 0.5)" % (window, window),
                 "%.0f msg/s" % w_rate, "UDP pair %.0f msg/s" % statistics.median(r["floor_per_s"] for r in windowed),
                 ratio, spread))
    ratio, spread = median_and_range([r["zavik_cpu_us"] / r["floor_cpu_us"] for r in windowed])
    rows.append(("CPU a message, both processes, window=%d" % window,
                 "%.1f us" % statistics.median(r["zavik_cpu_us"] for r in windowed),
                 "UDP pair %.1f us" % statistics.median(r["floor_cpu_us"] for r in windowed), ratio, spread))
    notes.append("window: messages of %d B with prompt=1, trace off (ZAVIK_TRACE=off), the server's own lines to "
                 "/dev/null; rounds of a turn of %d messages through window=%d and one of as many datagrams through "
                 "the UDP pair, in one client, after %d untimed; stop-and-wait (session=1,prompt=1) as many rounds "
                 "in a session of its own, paired round for round; a window's turn counts the messages placed "
                 "(zavik_send returned); stop-and-wait %.1f us of CPU a message (window=%d: %.1f us)."
                 % (settings["size"], window_settings["turn"], window, window_settings["warmup"],
                    statistics.median(r["zavik_cpu_us"] for r in stop_and_wait), window,
                    statistics.median(r["zavik_cpu_us"] for r in windowed)))
except FileNotFoundError:
    rows.append(("window against stop-and-wait and a bare UDP pair", "skipped (needs root)", "", None))

try:
    window = window_settings["window"]
    sizes = load_columns("window_rss.txt")
    first, last = sizes[0], sizes[-1]
    rows.append(("server RSS, window=%d, prompt=1, at %d and %d msgs" % (window, first["messages"], last["messages"]),
                 "%d kB" % last["server_kb"], "%d kB" % first["server_kb"], last["server_kb"] / first["server_kb"], "",
                 3))
    rates = [r["zavik_per_s"] for r in load_columns("window_memory.txt")]
    notes.append("resident sizes through window=%d at the end of each turn of %d messages, kB: the server %s; the "
                 "client %s; %.0f msg/s (median of the turns)."
                 % (window, first["messages"], " ".join("%d" % s["server_kb"] for s in sizes),
                    " ".join("%d" % s["client_kb"] for s in sizes), statistics.median(rates)))
except (FileNotFoundError, IndexError):
    rows.append(("server RSS through a window", "skipped (needs root)", "", None))

try:
    period_us = settings["default_period_ms"] * 1e3
    values = samples("default_mode.txt")
    per_round = 10
    ratios = [statistics.mean(values[i:i + per_round]) / period_us for i in range(0, len(values), per_round)]
    rows.append(("default mode, period_ms=%d, %d msgs, rounds of %d (target <= 1.001)"
                 % (settings["default_period_ms"], len(values), per_round),
                 "%.6f s/msg" % (statistics.mean(values) / 1e6), "period %.3f s" % (period_us / 1e6),
                 statistics.median(ratios), "%.5f-%.5f" % (min(ratios), max(ratios)), 5))
except FileNotFoundError:
    rows.append(("default mode against its period", "skipped (needs root)", "", None))

try:
    at_no_loss = samples("prompt.0.txt")
    c_us, c_se_us = mean_and_se(at_no_loss)
    c_var_s2 = (c_se_us / 1e6) ** 2 * len(at_no_loss)
    period_ms = settings["period_ms"]
    rows.append(("prompt=1 period %d ms, 0 %% loss: c, %d msgs" % (period_ms, len(at_no_loss)),
                 "%.1f +- %.1f us" % (c_us, c_se_us), "c of the expectation", None))
    for rate in (10, 30, 50):
        values = samples("prompt.%d.txt" % rate)
        mean_us, se_us = mean_and_se(values)
        expected_s, var_s2 = prompt_model.seconds(rate / 100, period_ms / 1e3, c_us / 1e6, c_var_s2)
        expected_us = expected_s * 1e6
        # The expectation carries c's own error as well as the sample's.
        deviations = abs(mean_us - expected_us) / math.hypot(se_us, c_se_us)
        needed = prompt_model.needed_count(rate / 100, period_ms / 1e3, c_us / 1e6, c_var_s2)
        verdict = "n too small" if len(values) < needed else "ok" if deviations <= 3 else "OFF"
        rows.append(("prompt=1 period %d ms, %d %% loss, %d msgs: %.1f SE, SE %.1f %%, %s"
                     % (period_ms, rate, len(values), deviations, 100 * se_us / mean_us, verdict),
                     "%.3f +- %.3f ms" % (mean_us / 1e3, se_us / 1e3), "expected %.3f ms" % (expected_us / 1e3),
                     mean_us / expected_us))
        notes.append("prompt, %d %% loss: sd %.2f ms (model %.2f ms); n for SE <= 3 %% of the mean: %d, run %d; %s."
                     % (rate, se_us * math.sqrt(len(values)) / 1e3,
                        math.sqrt(var_s2) * 1e3, needed, len(values), rounds_seen(values, rate, period_ms)))
except FileNotFoundError:
    rows.append(("prompt=1 under loss", "skipped (needs root and nftables)", "", None))

try:
    with open(results_dir + "/idle.txt") as f:
        seconds, cpu = f.read().split()
        rows.append(("idle server, %s s wall" % seconds, "%.3f s CPU" % float(cpu), "0 s (no busy loop)",
                     float(cpu) / float(seconds)))
except FileNotFoundError:
    rows.append(("idle server", "skipped (needs root)", "", None))

agreement = []
for rate in (0, 10, 30, 50):
    try:
        with open("%s/lab.%d.json" % (results_dir, rate)) as f:
            lab = json.load(f)
        with open("%s/lab.%d.wall" % (results_dir, rate)) as f:
            wall = float(f.read())
    except (FileNotFoundError, ValueError):
        rows.append(("laboratory, %d %% loss" % rate, "missing", "", None))
        continue
    mean, err, model = lab["mean_s_per_message"], lab["stderr_s_per_message"], lab["model_mean_s_per_message"]
    rows.append(("laboratory, %d %% loss each way, %d msgs" % (rate, lab["messages"]),
                 "%.4f s/msg" % mean, "model %.4f s" % model, mean / model))
    agreement.append((rate, mean, err, model, wall, lab["exactly_once_in_order"]))


# The laboratory's own speed (bench/lab_speed.py): the median of each
# command's runs, whole process, beside its target.
def lab_speed(name):
    """(messages, the median seconds, each run's seconds) of a lab_speed.py file."""
    with open("%s/%s.json" % (results_dir, name)) as f:
        speed = json.load(f)
    command = speed["command"]
    return int(command[command.index("--messages") + 1]), statistics.median(speed["seconds"]), speed["seconds"]


try:
    messages, median, runs = lab_speed("lab_million")
    rows.append(("laboratory a message, zavik-lab --messages %d, one thread, trace and log off" % messages,
                 "%.3f us" % (1e6 * median / messages), "0.4 us (the target)", 1e6 * median / messages / 0.4,
                 "%.3f-%.3f us over %d runs" % (1e6 * min(runs) / messages, 1e6 * max(runs) / messages, len(runs))))
except (FileNotFoundError, ValueError, KeyError):
    rows.append(("laboratory a message, a million messages", "missing", "", None))
try:
    messages, median, runs = lab_speed("lab_loss30")
    rows.append(("laboratory wall time, zavik-lab --messages %d --loss 30, the whole process" % messages,
                 "%.2f ms" % (1e3 * median), "8 ms (the target)", 1e3 * median / 8,
                 "%.2f-%.2f ms over %d runs" % (1e3 * min(runs), 1e3 * max(runs), len(runs))))
except (FileNotFoundError, ValueError, KeyError):
    rows.append(("laboratory wall time, 10,000 messages at 30 % loss", "missing", "", None))


def campaign_of(name):
    """(sessions, broke, unfinished, seeds a second) of a --seeds run's last line."""
    with open("%s/%s.txt" % (results_dir, name)) as f:
        last = f.read().strip().splitlines()[-1]
    sessions = int(last.split(": ")[1].split(" sessions")[0])
    broken = int(last.split("sessions, ")[1].split(" broke")[0])
    unfinished = int(last.split("delivery, ")[1].split(" did not")[0])
    return sessions, broken, unfinished, float(last.rsplit("(", 1)[1].split(" seeds/s")[0])


# One core: ten times the seeds a second of the laboratory of threads and
# loaded modules (990 mixed, 1,450 preempted), as microseconds a seed.
one_core = {}
for name, label, before in (("lab_seeds", "laboratory seeds on one core, mixed loss/dup/delay/partition", 990),
                            ("lab_preempt_seeds", "laboratory seeds on one core, preempted, 30 % loss", 1450),
                            ("lab_restart_seeds", "laboratory seeds on one core, session mode, clients and crashes",
                             None)):
    try:
        sessions, broken, unfinished, rate = campaign_of(name)
    except (FileNotFoundError, IndexError, ValueError):
        rows.append((label, "missing", "", None))
        continue
    one_core[name] = rate
    target = "%.1f us (the target)" % (1e6 / (10 * before)) if before else "0 broke, 0 unfinished"
    rows.append(("%s, %d: %d broke, %d unfinished" % (label, sessions, broken, unfinished),
                 "%.1f us a seed" % (1e6 / rate), target, (10 * before) / rate if before else None))
try:
    sessions, broken, unfinished, rate = campaign_of("lab_seeds_all_cores")
    with open(results_dir + "/lab_cores.txt") as f:
        cores = int(f.read())
    floor = 0.7 * cores * one_core["lab_seeds"]
    rows.append(("laboratory seeds on %d cores, mixed, %d: %d broke, %d unfinished"
                 % (cores, sessions, broken, unfinished),
                 "%.0f seeds/s" % rate, "0.7 x cores x one core: %.0f" % floor, floor / rate))
except (FileNotFoundError, IndexError, ValueError, KeyError):
    rows.append(("laboratory seeds on every core", "missing", "", None))

# The laboratory's time a message through a window of 32, against
# stop-and-wait's in the same run: each setting's quickest of five rounds.
try:
    with open(results_dir + "/lab_window.seeds") as f:
        first, last = (int(n) for n in f.read().split("-"))
    for rate in (0, 10):
        quickest = {}
        for mode in ("stop-and-wait", "go-back-n", "selective-repeat"):
            with open("%s/lab_window.%s.%d" % (results_dir, mode, rate)) as f:
                quickest[mode] = min(float(line) for line in f if line.strip())
        messages = (last - first + 1) * 10000
        for mode in ("go-back-n", "selective-repeat"):
            rows.append(("laboratory a message, window=32 %s, %d %% loss, %d msgs (target <= 1.5)"
                         % (mode, rate, messages), "%.2f us" % (1e6 * quickest[mode] / messages),
                         "stop-and-wait %.2f us" % (1e6 * quickest["stop-and-wait"] / messages),
                         quickest[mode] / quickest["stop-and-wait"]))
except (FileNotFoundError, ValueError):
    rows.append(("laboratory a message through a window", "missing", "", None))

try:
    with open(results_dir + "/view.big.write") as f:
        writes = sorted(float(v) for v in f.read().split())
    with open(results_dir + "/view.big.datagrams") as f:
        datagrams = int(f.read())
    written = writes[len(writes) // 2]
    rows.append(("zavik-view page, %d datagrams: written (median of %d)" % (datagrams, len(writes)),
                 "%.3f s" % written, "2 s (the target)", written / 2))
except (FileNotFoundError, ValueError):
    rows.append(("zavik-view page written", "skipped (no chromium or no page template)", "", None))
try:
    with open(results_dir + "/view.write") as f:
        written = float(f.read())
    with open(results_dir + "/view.load") as f:
        opened, floor, ratio = (float(v) for v in f.read().split())
    with open(results_dir + "/view.written") as f:
        datagrams = re.search(r"(\d+) datagrams", f.read()).group(1)
    rows.append(("zavik-view page, %s datagrams: written" % datagrams, "%.3f s" % written, "2 s (the target)",
                 written / 2))
    rows.append(("zavik-view page, %s datagrams: opened, next loss answered" % datagrams,
                 "%.3f s, %.2f x its floor" % (opened, ratio),
                 "floor %.3f s (reading the data only); target 1.5 x" % floor, ratio / 1.5))
except (FileNotFoundError, ValueError):
    rows.append(("zavik-view page opened", "skipped (no chromium or no page template)", "", None))

# A row: measurement, result, floor, ratio, and where a run has rounds the
# range of their ratios, and the ratio's decimals where two would hide it.
width = max(len(r[0]) for r in rows)
print("%-*s  %18s  %26s  %8s  %s" % (width, "measurement", "result", "floor", "ratio", "range"))
print("-" * (width + 76))
for name, result, floor, ratio, *more in rows:
    spread, digits = (more + ["", None])[:2]
    shown = "" if ratio is None else ("%.*f" % (digits, ratio) if digits else
                                      "%.4f" % ratio if ratio < 0.01 else "%.2f" % ratio)
    print(("%-*s  %18s  %26s  %8s  %s" % (width, name, result, floor, shown, spread)).rstrip())
print("\nidle ratio: CPU seconds per wall second.  range: the ratios of the run's rounds (or repetitions),"
      " lowest to highest; the ratio is their median.")
if agreement:
    print("\nlaboratory against the model 1 + (1 - q)^2 / q, q = (1 - p)^2 (within 3 standard errors?)")
    print("%7s %10s %10s %10s %8s %7s %8s %s" % ("loss %", "mean s", "stderr", "model s", "ratio", "z", "wall s", ""))
    for rate, mean, err, model, wall, exact in agreement:
        z = (mean - model) / err if err > 0 else 0.0
        verdict = "yes" if abs(z) <= 3 or (err == 0 and mean == model) else "NO"
        print("%7d %10.4f %10.4f %10.4f %8.4f %7.2f %8.3f %s%s" % (rate, mean, err, model, mean / model, z, wall,
                                                                 verdict, "" if exact else " (delivery broken)"))
for note in notes:
    print(note)
