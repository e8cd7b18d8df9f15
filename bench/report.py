#!/usr/bin/env python3
"""Prints the benchmark table: each measurement beside its floor, as a ratio."""
import json
import sys

results_dir = sys.argv[1]


def load(name):
    with open("%s/%s.json" % (results_dir, name)) as f:
        return {b["name"]: b for b in json.load(f)["benchmarks"]}


def ns(b):
    return b["real_time"] * {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]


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
    if rate == 30:
        rows.append(("laboratory wall time, %d msgs at 30 %% loss" % lab["messages"], "%.3f s" % wall,
                     "2 s (the target)", wall / 2))

for name, label in (("lab_seeds", "laboratory seeds, mixed loss/dup/delay/partition"),
                    ("lab_preempt_seeds", "laboratory seeds, preempted, 30 % loss")):
    try:
        with open("%s/%s.txt" % (results_dir, name)) as f:
            last = f.read().strip().splitlines()[-1]
        sessions = last.split(": ")[1].split(" sessions")[0]
        broken = last.split("sessions, ")[1].split(" broke")[0]
        unfinished = last.split("delivery, ")[1].split(" did not")[0]
        rate = last.rsplit("(", 1)[1].split(" seeds/s")[0]
        rows.append(("%s, %s" % (label, sessions), "%s broke, %s unfinished" % (broken, unfinished),
                     "0 (%s seeds/s)" % rate, None))
    except (FileNotFoundError, IndexError):
        rows.append((label, "missing", "", None))

width = max(len(r[0]) for r in rows)
print("%-*s  %18s  %26s  %8s" % (width, "measurement", "result", "floor", "ratio"))
print("-" * (width + 58))
for name, result, floor, ratio in rows:
    shown = "" if ratio is None else ("%.4f" % ratio if ratio < 0.01 else "%.2f" % ratio)
    print("%-*s  %18s  %26s  %8s" % (width, name, result, floor, shown))
print("\nidle ratio: CPU seconds per wall second.")
if agreement:
    print("\nlaboratory against the model 1 + (1 - q)^2 / q, q = (1 - p)^2 (within 3 standard errors?)")
    print("%7s %10s %10s %10s %8s %7s %8s %s" % ("loss %", "mean s", "stderr", "model s", "ratio", "z", "wall s", ""))
    for rate, mean, err, model, wall, exact in agreement:
        z = (mean - model) / err if err > 0 else 0.0
        verdict = "yes" if abs(z) <= 3 or (err == 0 and mean == model) else "NO"
        print("%7d %10.4f %10.4f %10.4f %8.4f %7.2f %8.3f %s%s" % (rate, mean, err, model, mean / model, z, wall,
                                                                 verdict, "" if exact else " (delivery broken)"))
