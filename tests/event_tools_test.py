#!/usr/bin/env python3
"""tools/zavik-stats and tools/zavik-chart on event logs written by hand, whose
summary and arrows are known: merging by the host's clock, the figures, the
marks of copies, resends and drops, and the answers to bad input.  With
several messages in flight (window=N), on logs written by hand and on real
runs (tests/fixtures/window/): the window's figures, the ACKs by kind, and
zavik-view's links of each ACK to the messages it acknowledged.

    event_tools_test.py SOURCE_DIR
"""

import importlib.machinery
import importlib.util
import json
import os
import stat
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from zavik_pcap import pcap_of  # noqa: E402

SOURCE = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
STATS = os.path.join(SOURCE, "tools", "zavik-stats")
CHART = os.path.join(SOURCE, "tools", "zavik-chart")
VIEW = os.path.join(SOURCE, "tools", "zavik-view")
SVG = {"svg": "http://www.w3.org/2000/svg"}
NONE = 4294967295


def datagram(t_us, role, event, kind, copy=None, seq=NONE, ack_num=NONE, size=0):
    syn = 1 if kind in ("syn", "syn-ack") else 0
    ack = 1 if kind in ("syn-ack", "conn-ack", "ack") else 0
    line = {"t_us": t_us, "role": role, "event": event, "kind": kind}
    if copy:
        line["copy"] = copy
    line.update({"source_port": 0 if role == "client" else 1234, "dest_port": 1234 if role == "client" else 0,
                 "seq_num": seq, "ack_num": ack_num, "syn": syn, "ack": ack, "fin": 0, "payload_size": size})
    if event == "datagram_sent":
        line["result"] = 15 + size
    return line


def call(t_us, role, edge, name, result=None):
    line = {"t_us": t_us, "role": role, "event": "call_" + edge, "call": name, "fd": 0}
    if result is not None:
        line["result"] = result
    return line


# The client's clock origin is 10 s after the server's: merged, its lines
# fall between the server's.  Two messages: the first gets through at once;
# the second loses its second copy and its first ACK, and is resent once.
SERVER = [
    {"t_us": 0, "role": "server", "event": "log_started", "clock_us": 50_000_000},
    datagram(10_100_500, "server", "datagram_sent", "syn-ack", "first", ack_num=0),
    datagram(11_300_500, "server", "datagram_sent", "ack", ack_num=1),
    {"t_us": 11_300_600, "role": "server", "event": "message_queued", "fd": 0, "size": 6, "refused": False},
    datagram(12_300_500, "server", "datagram_dropped", "ack", ack_num=0),
    datagram(14_300_500, "server", "datagram_sent", "ack", ack_num=0),
    {"t_us": 14_300_600, "role": "server", "event": "message_queued", "fd": 0, "size": 4, "refused": False},
]
CLIENT = [
    {"t_us": 0, "role": "client", "event": "log_started", "clock_us": 60_000_000},
    call(50, "client", "entered", "zavik_connect"),
    datagram(100_000, "client", "datagram_sent", "syn", "first", seq=0),
    {"t_us": 300_000, "role": "client", "event": "state_changed", "fd": 0, "from": "SYN_SENT", "to": "ESTABLISHED"},
    datagram(300_100, "client", "datagram_sent", "conn-ack"),
    call(1_300_000, "client", "returned", "zavik_connect", 0),
    call(1_300_100, "client", "entered", "zavik_send"),
    datagram(1_300_200, "client", "datagram_sent", "data", "first", seq=0, size=6),
    datagram(1_300_300, "client", "datagram_sent", "data", "second", seq=0, size=6),
    call(2_300_100, "client", "returned", "zavik_send", 6),
    call(2_300_200, "client", "entered", "zavik_send"),
    datagram(2_300_300, "client", "datagram_sent", "data", "first", seq=1, size=4),
    datagram(2_300_400, "client", "datagram_dropped", "data", "second", seq=1, size=4),
    datagram(4_300_300, "client", "datagram_sent", "data", "resend", seq=1, size=4),
    call(5_300_200, "client", "returned", "zavik_send", 4),
]


class Logs(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.server = self.write("server.jsonl", SERVER)
        self.client = self.write("client.jsonl", CLIENT)

    def tearDown(self):
        self.dir.cleanup()

    def write(self, name, lines, raw=None):
        path = os.path.join(self.dir.name, name)
        with open(path, "w") as f:
            f.write(raw if raw is not None else "".join(json.dumps(line) + "\n" for line in lines))
        return path

    def run_tool(self, tool, *args):
        return subprocess.run([sys.executable, tool, *args], capture_output=True, text=True, timeout=60)


class Stats(Logs):
    def test_the_summary_of_a_known_session(self):
        done = self.run_tool(STATS, "--json", self.server, self.client)
        self.assertEqual(done.returncode, 0, done.stderr)
        s = json.loads(done.stdout)
        self.assertEqual(s["roles"], ["client", "server"])
        self.assertEqual(s["messages"], 2)
        self.assertEqual(s["messages_delivered"], 2)
        self.assertEqual(s["datagrams"], {"syn": 1, "syn-ack": 1, "conn-ack": 1, "data": 5, "ack": 3, "total": 11})
        self.assertEqual(s["drops"], {"syn": 0, "syn-ack": 0, "conn-ack": 0, "data": 1, "ack": 1, "total": 2})
        self.assertEqual(s["resends_per_message"]["counts"], [0, 1])
        self.assertAlmostEqual(s["resends_per_message"]["mean"], 0.5)
        self.assertAlmostEqual(s["handshake_s"], 0.2)
        seconds = s["seconds_per_message"]
        for key, value in (("mean", 2.0), ("median", 2.0), ("p95", 3.0), ("max", 3.0)):
            self.assertAlmostEqual(seconds[key], value, msg=key)
        self.assertAlmostEqual(s["duration_s"], 65.3002 - 50.0)  # from the server's start

    def test_the_table_says_the_same(self):
        done = self.run_tool(STATS, self.client, self.server)
        self.assertEqual(done.returncode, 0, done.stderr)
        rows = dict(line.split("  ", 1) for line in done.stdout.splitlines())
        rows = {name.strip(): value.strip() for name, value in rows.items()}
        self.assertEqual(rows["messages"], "2 sent and acknowledged, 2 delivered, 0 refused (buffer full)")
        self.assertEqual(rows["datagrams"], "11: syn 1, syn-ack 1, conn-ack 1, data 5, ack 3")
        self.assertEqual(rows["dropped (emulation)"], "2: syn 0, syn-ack 0, conn-ack 0, data 1, ack 1")
        self.assertEqual(rows["handshake"], "200.000 ms")
        self.assertEqual(rows["seconds per message"], "mean 2.000, median 2.000, p95 3.000, max 3.000")

    def test_a_broken_verdict_is_a_row_at_its_time_by_the_side_that_judged(self):
        reason = "delivery 2 is a second copy of message 1"
        broken = self.write("broken.jsonl", SERVER + [
            {"t_us": 14_300_600, "role": "server", "event": "verdict_broken", "reason": reason}])
        table = self.run_tool(STATS, broken, self.client)
        self.assertEqual(table.returncode, 0, table.stderr)
        rows = [line for line in table.stdout.splitlines() if line.startswith("verdict broken")]
        self.assertEqual([row.split("  ", 1)[1].strip() for row in rows],
                         ["at 14.300600 s (the server): " + reason])  # the session's time, from the server's start
        s = json.loads(self.run_tool(STATS, "--json", broken, self.client).stdout)
        self.assertEqual(len(s["verdict_broken"]), 1)
        self.assertAlmostEqual(s["verdict_broken"][0]["t_s"], 14.3006)
        self.assertEqual((s["verdict_broken"][0]["role"], s["verdict_broken"][0]["reason"]), ("server", reason))
        for args in ((self.server, self.client), ("--json", self.server, self.client)):
            plain = self.run_tool(STATS, *args)
            self.assertNotIn("verdict", plain.stdout, "a log whose verdict held says nothing of one")

    def test_the_95th_percentile_is_a_value_of_the_sample(self):
        loader = importlib.machinery.SourceFileLoader("zavik_stats", STATS)
        stats = importlib.util.module_from_spec(importlib.util.spec_from_loader("zavik_stats", loader))
        loader.exec_module(stats)
        for values, expected in (([1.0], 1.0), ([float(v) for v in range(1, 21)], 19.0),
                                 ([float(v) for v in range(1, 101)], 95.0), ([3.0, 1.0], 3.0)):
            self.assertEqual(stats.spread(values)["p95"], expected, values)
        self.assertIsNone(stats.spread([])["p95"])

    def test_bad_input_gets_a_clear_answer(self):
        bad = self.write("bad.jsonl", [], raw='{"t_us": 1, "role": "client", "event": "x"}\nnot json\n')
        foreign = self.write("foreign.jsonl", [], raw='{"t_us": "soon", "role": "client", "event": "x"}\n')
        cases = [
            ((), 2, "Usage: zavik-stats"),
            (("--frobnicate", self.server), 2, "Usage: zavik-stats"),
            ((os.path.join(self.dir.name, "missing.jsonl"),), 1, "missing.jsonl"),
            ((bad,), 1, "bad.jsonl:2: not a JSON line"),
            ((foreign,), 1, "foreign.jsonl:1: not a line of a ZAVIK event log"),
        ]
        for args, status, message in cases:
            done = self.run_tool(STATS, *args)
            self.assertEqual(done.returncode, status, args)
            self.assertIn(message, done.stderr, args)
            self.assertEqual(done.stdout, "", args)
        helped = self.run_tool(STATS, "--help")
        self.assertEqual(helped.returncode, 0)
        self.assertIn("Usage: zavik-stats [--json] LOG...", helped.stdout)

    def test_resends_are_summarised_and_times_take_the_unit_that_fits(self):
        done = self.run_tool(STATS, "--json", self.server, self.client)
        s = json.loads(done.stdout)
        self.assertEqual(s["resends_per_message"]["messages_by_resends"], {"0": 1, "1": 1})
        rows = self.rows(self.server, self.client)
        self.assertEqual(rows["resends per message"],
                         "mean 0.50, median 0.5, p95 1, max 1; 1 of 2 messages resent (resends x messages: 0 x1, 1 x1)")
        self.assertEqual(rows["duration"], "15.300 s")
        stats = load(STATS, "zavik_stats")
        for seconds, text in ((2.5, "2.500 s"), (0.0123, "12.300 ms"), (0.0000042, "4.2 \u00b5s"), (None, "-")):
            self.assertEqual(stats.duration(seconds), text)
        prompt = {"mean": 0.00021, "median": 0.0002, "p95": 0.0003, "max": 0.0004}
        self.assertEqual(stats.times_row(prompt), ("\u00b5s per message", "mean 210.0, median 200.0, p95 300.0, max 400.0"))

    def test_a_log_of_two_runs_is_said_to_be(self):
        twice = self.write("twice.jsonl", SERVER + [dict(line, t_us=line["t_us"] + 1) for line in SERVER])
        rows = self.rows(twice, self.client)
        self.assertIn("twice.jsonl holds 2 runs of its program", rows["note"])
        s = json.loads(self.run_tool(STATS, "--json", twice, self.client).stdout)
        self.assertEqual(s["runs_per_log"], {twice: 2})
        self.assertNotIn("note", self.rows(self.server, self.client))

    def test_a_capture_gives_what_the_wire_shows(self):
        capture = os.path.join(self.dir.name, "session.pcap")
        with open(capture, "wb") as f:
            f.write(pcap_of(CAPTURED))
        s = json.loads(self.run_tool(STATS, "--json", capture).stdout)
        self.assertEqual(s["datagrams"], {"syn": 1, "syn-ack": 1, "conn-ack": 1, "data": 4, "ack": 3, "total": 10})
        self.assertEqual((s["messages"], s["second_copies"], s["resends"]), (2, 2, 1))
        self.assertEqual(s["resends_per_message"]["counts"], [0, 1])
        self.assertAlmostEqual(s["handshake_s"], 0.0003)
        self.assertEqual(s["sessions"], 1)
        rows = self.rows(capture)
        self.assertEqual(rows["datagrams"], "10: syn 1, syn-ack 1, conn-ack 1, data 4, ack 3")
        self.assertEqual(rows["handshake"], "300.0 \u00b5s")

    def test_flags_no_side_sends_are_other_in_a_log_and_on_the_wire(self):
        # A datagram whose flags are none of the seven kinds: the event log
        # names it other, as the capture's reading does.
        for syn, ack, fin in MALFORMED_FLAGS:
            with self.subTest(flags=(syn, ack, fin)):
                line = dict(datagram(100, "client", "datagram_sent", "other", seq=5, ack_num=6, size=2),
                            syn=syn, ack=ack, fin=fin)
                log = self.write("malformed.jsonl", [CLIENT[0], line])
                capture = os.path.join(self.dir.name, "malformed.pcap")
                with open(capture, "wb") as f:
                    f.write(pcap_of([(0.0, True, 5, 6, syn, ack, fin, b"zz")]))
                for source in (log, capture):
                    done = self.run_tool(STATS, "--json", source)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertEqual(json.loads(done.stdout)["datagrams"],
                                     {"syn": 0, "syn-ack": 0, "conn-ack": 0, "data": 0, "ack": 0, "other": 1,
                                      "total": 1}, source)
                    self.assertEqual(self.rows(source)["datagrams"],
                                     "1: syn 0, syn-ack 0, conn-ack 0, data 0, ack 0, other 1", source)

    def rows(self, *paths):
        done = self.run_tool(STATS, *paths)
        self.assertEqual(done.returncode, 0, done.stderr)
        rows = dict(line.split("  ", 1) for line in done.stdout.splitlines())
        return {name.strip(): value.strip() for name, value in rows.items()}

    def test_a_refusal_line_with_a_count_stands_for_that_many(self):
        refused = [{"t_us": 0, "role": "client", "event": "log_started", "clock_us": 60_000_000}] + [
            {"t_us": t, "role": "client", "event": "datagram_refused", "reason": "foreign",
             "from": "127.0.0.1:40000", "size": 1} for t in (10, 20)] + [
            {"t_us": 1_000_030, "role": "client", "event": "datagram_refused", "reason": "foreign",
             "from": "127.0.0.1:40000", "size": 1, "count": 4096}]
        done = self.run_tool(STATS, "--json", self.write("refused.jsonl", refused))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(json.loads(done.stdout)["datagrams_refused"], 4098)

    def test_a_cut_line_is_named_and_the_rest_used(self):
        whole = "".join(json.dumps(line) + "\n" for line in CLIENT)
        middle = whole.index("\n", len(whole) // 2) + 1
        cut_in_the_middle = self.write("middle.jsonl", [], raw=whole[:middle] + '{"t_us": 1300250, "ro\n'
                                       + whole[middle:])
        cut_at_the_end = self.write("end.jsonl", [], raw=whole + '{"t_us": 5300300, "role": "cli')
        only_cut = self.write("only.jsonl", [], raw='{"t_us": 1, "ro\n')
        expected = json.loads(self.run_tool(STATS, "--json", self.server, self.client).stdout)
        for path, line in ((cut_in_the_middle, whole[:middle].count("\n") + 1),
                           (cut_at_the_end, len(CLIENT) + 1)):
            done = self.run_tool(STATS, "--json", self.server, path)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertIn("warning: %s:%d:" % (path, line), done.stderr)
            s = json.loads(done.stdout)
            for key in ("messages", "datagrams", "drops", "resends_per_message", "seconds_per_message"):
                self.assertEqual(s[key], expected[key], key)
        done = self.run_tool(STATS, only_cut)
        self.assertEqual(done.returncode, 1)
        self.assertIn("only.jsonl: no whole line", done.stderr)


def load(path, name):
    loader = importlib.machinery.SourceFileLoader(name, path)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(name, loader))
    loader.exec_module(module)
    return module


# A capture's datagrams: (seconds, to the server?, seq, ack_num, syn, ack, fin, payload).
CAPTURED = [
    (0.0000, True, 0, NONE, 1, 0, 0, b""),
    (0.0002, False, NONE, 0, 1, 1, 0, b""),
    (0.0003, True, NONE, NONE, 0, 1, 0, b""),          # the connection ACK carries no number
    (1.0000, True, 0, NONE, 0, 0, 0, b"abcd\n\0"),
    (1.0001, True, 0, NONE, 0, 0, 0, b"abcd\n\0"),      # its second copy
    (1.0002, False, NONE, 1, 0, 1, 0, b""),
    (1.0003, False, NONE, 1, 0, 1, 0, b""),            # the copy's ACK, at once
    (2.0000, True, 1, NONE, 0, 0, 0, b"xy\n\0"),         # its second copy lost before the capture
    (3.0000, True, 1, NONE, 0, 0, 0, b"xy\n\0"),         # a period later: a resend
    (3.0002, False, NONE, 0, 0, 1, 0, b""),
]


# (syn, ack, fin) of datagrams no side sends: all three flags, or a flag byte past 1.
MALFORMED_FLAGS = [(1, 1, 1), (2, 0, 0), (0, 2, 0), (0, 0, 2), (255, 1, 0), (1, 0, 255)]


class Chart(Logs):
    def arrows(self, *paths):
        done = self.run_tool(CHART, *paths)
        self.assertEqual(done.returncode, 0, done.stderr)
        root = ET.fromstring(done.stdout)
        return root, list(root.iterfind("svg:g[@class='datagram']", SVG))

    def test_arrows_follow_the_merged_clock_and_the_senders_words(self):
        _, groups = self.arrows(self.server, self.client)
        drawn = [(g.get("data-from"), g.get("data-label"), g.get("data-repeat"), g.get("data-dropped"))
                 for g in groups]
        self.assertEqual(drawn, [
            ("client", "SYN", "", None),
            ("server", "SYN-ACK", "", None),
            ("client", "ACK ack=-1", "", None),
            ("client", "DATA seq=0 len=6", "", None),
            ("client", "DATA seq=0 len=6", "copy", None),
            ("server", "ACK ack=1", "", None),
            ("client", "DATA seq=1 len=4", "", None),
            ("client", "DATA seq=1 len=4", "copy", "yes"),
            ("server", "ACK ack=0", "", "yes"),
            ("client", "DATA seq=1 len=4", "resend", None),
            ("server", "ACK ack=0", "", None),
        ])
        times = [float(g.get("data-time")) for g in groups]
        self.assertEqual(times, sorted(times))
        self.assertAlmostEqual(times[1] - times[0], 0.0005)  # the server's clock is 10 s behind

    def test_a_dropped_datagram_stops_halfway_at_a_cross(self):
        root, groups = self.arrows(self.client, self.server)
        for g in groups:
            line = g.find("svg:line", SVG)
            x1, x2 = float(line.get("x1")), float(line.get("x2"))
            if g.get("data-dropped") == "yes":
                self.assertAlmostEqual(x2, (170 + 590) / 2)  # the middle of the two lanes
                self.assertIsNone(line.get("marker-end"))
                self.assertIsNotNone(g.find("svg:path", SVG), "the cross")
            else:
                self.assertIn(x2, (170.0, 590.0))
                self.assertEqual(line.get("marker-end"), "url(#head)")
        legend = list(root.iter("{http://www.w3.org/2000/svg}text"))[-1].text
        self.assertIn("2 dropped by the loss emulation", legend)

    def test_a_capture_and_logs_together_are_refused(self):
        capture = self.write("capture.pcap", [], raw="\xd4\xc3\xb2\xa1" + "\0" * 20)
        done = self.run_tool(CHART, capture, self.client)
        self.assertEqual(done.returncode, 1)
        self.assertIn("give one capture, or event logs only", done.stderr)


class ChartOptions(Logs):
    def chart(self, *args):
        done = self.run_tool(CHART, *args)
        self.assertEqual(done.returncode, 0, done.stderr)
        return ET.fromstring(done.stdout)

    def times(self, root):
        return [float(g.get("data-time")) for g in root.iterfind("svg:g[@class='datagram']", SVG)]

    def test_o_writes_the_chart_whole_or_leaves_nothing(self):
        out = os.path.join(self.dir.name, "chart.svg")
        done = self.run_tool(CHART, "-o", out, self.server, self.client)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, "", ""))
        with open(out) as written:
            self.assertEqual(written.read(), self.run_tool(CHART, self.server, self.client).stdout)
        for inputs in ([os.path.join(self.dir.name, "missing.jsonl")], [self.write("bad.jsonl", [], raw="nope\n")]):
            failed = os.path.join(self.dir.name, "failed.svg")
            done = self.run_tool(CHART, "-o", failed, *inputs)
            self.assertEqual(done.returncode, 1, inputs)
            self.assertFalse(os.path.exists(failed), "an empty chart left behind")
        done = self.run_tool(CHART, "-o", os.path.join(self.dir.name, "no", "such", "dir.svg"), self.server)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(sorted(os.listdir(self.dir.name)), ["bad.jsonl", "chart.svg", "client.jsonl", "server.jsonl"])

    def test_lost_marks_a_captures_datagrams_by_number_and_refuses_a_bad_list(self):
        capture = os.path.join(self.dir.name, "lost.pcap")
        with open(capture, "wb") as out:
            out.write(pcap_of([(0.0, True, 0, NONE, 1, 0, 0, b""), (0.1, False, 0, 0, 1, 1, 0, b""),
                               (1.0, True, 0, NONE, 1, 0, 0, b"")]))
        lost = self.write("lost.txt", [], raw="1\n3 cut\n")
        root = self.chart("--lost", lost, capture)
        groups = list(root.iterfind("svg:g[@class='datagram']", SVG))
        self.assertEqual([g.get("data-dropped") for g in groups], ["yes", None, "yes"])
        legend = " ".join(t.text or "" for t in root.iter("{http://www.w3.org/2000/svg}text"))
        self.assertIn("a cross: 2 lost on the way (1 cut by the partition)", legend)
        for bad in ("x\n", "0\n", "2 lost\n", "4\n"):
            done = self.run_tool(CHART, "--lost", self.write("bad-lost.txt", [], raw=bad), capture)
            self.assertEqual(done.returncode, 1, bad)
            self.assertIn("zavik-chart:", done.stderr)
        done = self.run_tool(CHART, "--lost", lost, self.client)
        self.assertEqual(done.returncode, 1)
        self.assertIn("--lost goes with a capture", done.stderr)

    def test_from_and_to_keep_the_window_in_the_sessions_time(self):
        everything = self.times(self.chart(self.server, self.client))
        window = self.times(self.chart("--from", "2", "--to", "5", self.server, self.client))
        self.assertEqual(window, [t for t in everything if 2 <= t <= 5])
        self.assertTrue(window and len(window) < len(everything))
        for args in (("--from", "x"), ("--from", "-1"), ("--from", "5", "--to", "2"), ("--to",)):
            done = self.run_tool(CHART, *args, self.server)
            self.assertEqual(done.returncode, 2, args)
            self.assertIn("Usage: zavik-chart", done.stderr)

    def test_the_legend_is_on_top_and_idle_gaps_are_folded(self):
        root = self.chart(self.server, self.client)
        texts = list(root.iter("{http://www.w3.org/2000/svg}text"))
        legend = [t for t in texts if "orange: copy" in (t.text or "")]
        first_arrow = float(root.find("svg:g[@class='datagram']/svg:line", SVG).get("y1"))
        self.assertEqual(len(legend), 1)
        self.assertLess(float(legend[0].get("y")), first_arrow)
        times = self.times(root)
        gaps = [b - a for a, b in zip(times, times[1:]) if b - a > 0.25]
        folds = [float(g.get("data-seconds")) for g in root.iterfind("svg:g[@class='fold']", SVG)]
        self.assertEqual(len(folds), len(gaps))
        for fold, gap in zip(folds, gaps):
            self.assertAlmostEqual(fold, gap, places=6)
        self.assertLess(int(root.get("height")), 120 * (times[-1] - times[0]), "the idle seconds are not drawn")

    def test_times_carry_the_decimals_the_run_needs(self):
        loader = importlib.machinery.SourceFileLoader("zavik_chart", CHART)
        chart = importlib.util.module_from_spec(importlib.util.spec_from_loader("zavik_chart", loader))
        loader.exec_module(chart)
        for times, decimals in (([0.0, 1.0, 2.0], 3), ([0.0, 1.0001], 3), ([0.0, 0.0001], 4), ([0.0, 0.000003], 6),
                                ([0.0, 0.0000001], 3), ([], 3)):
            self.assertEqual(chart.time_decimals(times), decimals, times)
        root = self.chart(self.server, self.client)
        label = root.find("svg:g[@class='datagram']/svg:text", SVG).text
        self.assertRegex(label, r"^0\.0000 s$", "100 us apart at the closest: four decimals")


class View(Logs):
    """zavik-view's data, read back from a page written on a stand-in template."""

    # A title that would end the data's element, were it not escaped.
    TITLE = "</script><script>alert(1)</script> & more"

    def page_data(self, *paths):
        template = self.write("template.html", [], raw="<script>/*ZAVIK-VIEW-DATA*/null</script>")
        out = os.path.join(self.dir.name, "page.html")
        done = subprocess.run([sys.executable, VIEW, "--title", self.TITLE, "-o", out, *paths], capture_output=True,
                              text=True, timeout=60, env=dict(os.environ, ZAVIK_VIEW_PAGE=template))
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(out) as page:
            text = page.read()
        self.assertNotIn("</script", text[len("<script>"):-len("</script>")], "the data could end its element")
        data = json.loads(text[len("<script>"):-len("</script>")])
        self.assertEqual(data["title"], self.TITLE)
        d = data["datagrams"]
        return data, [{"kind": data["kinds"][d["kind"][i]], "copy": data["copies"][d["copy"][i]],
                       "fate": data["fates"][d["fate"][i] >> 2], "status": d["fate"][i] & 3, "t": d["t"][i],
                       "arrive": d["arrive"][i], "message": d["message"][i], "answers": d["answers"][i]}
                      for i in range(len(d["t"]))]

    def test_one_sides_log_alone_leaves_the_arrivals_unknown(self):
        data, datagrams = self.page_data(self.client)
        self.assertEqual(data["summary"], {"messages": 2, "datagrams": 7, "dropped": 1, "emulation_dropped": 1,
                                           "lost": 0, "resends": 1})
        unknown = "arrival unknown (no log of the server runs on after it)"
        self.assertEqual([(d["kind"], d["copy"], d["message"], d["fate"]) for d in datagrams], [
            ("syn", "first", 0, unknown),
            ("conn-ack", "", 0, unknown),
            ("data", "first", 1, unknown),
            ("data", "second", 1, unknown),
            ("data", "first", 2, unknown),
            ("data", "second", 2, "dropped by the sender's loss emulation"),
            ("data", "resend", 2, unknown),
        ])

    def test_received_lines_match_what_was_sent_and_tell_the_fate(self):
        # Each side also logs what it received, a little after it was sent.
        def arrival(t_us, receiver, kind, **fields):
            line = datagram(t_us, "client" if receiver == "server" else "server", "datagram_received", kind, **fields)
            return dict(line, role=receiver)
        server = sorted(SERVER + [
            arrival(10_100_400, "server", "syn", seq=0),
            arrival(10_300_200, "server", "conn-ack"),
            arrival(11_300_400, "server", "data", seq=0, size=6),
            arrival(11_300_700, "server", "data", seq=0, size=6),
            datagram(11_300_800, "server", "datagram_sent", "ack", ack_num=1),
            arrival(12_300_400, "server", "data", seq=1, size=4),
            arrival(14_300_400, "server", "data", seq=1, size=4),
        ], key=lambda line: line["t_us"])
        client = sorted(CLIENT + [
            arrival(100_600, "client", "syn-ack", ack_num=0),
            arrival(1_300_600, "client", "ack", ack_num=1),
            arrival(1_300_900, "client", "ack", ack_num=1),
            arrival(4_300_600, "client", "ack", ack_num=0),
        ], key=lambda line: line["t_us"])
        data, datagrams = self.page_data(self.write("received-server.jsonl", server),
                                         self.write("received-client.jsonl", client))
        self.assertEqual(data["summary"], {"messages": 2, "datagrams": 12, "dropped": 2, "emulation_dropped": 2,
                                           "lost": 0, "resends": 1})
        self.assertEqual([(d["copy"], d["fate"]) for d in datagrams if d["kind"] == "data"], [
            ("first", "delivered"),
            ("second", "acknowledged again as a copy, not delivered"),
            ("first", "acknowledged again as a copy, not delivered"),  # its answer was dropped, nothing queued
            ("second", "dropped by the sender's loss emulation"),
            ("resend", "delivered"),
        ])
        first = next(d for d in datagrams if d["kind"] == "data")
        self.assertEqual(first["arrive"] - first["t"], 200, "the first copy arrived 200 us after it left")
        acks = [(d["message"], d["status"]) for d in datagrams if d["kind"] == "ack"]
        self.assertEqual(acks, [(1, 0), (1, 0), (2, 1), (2, 0)], "each ACK belongs to the message it answers")

    def test_bad_input_gets_a_clear_answer(self):
        empty = self.write("empty.jsonl", [], raw="")
        for args, status, message in (((), 2, "Usage: zavik-view"), (("-o",), 2, "Usage: zavik-view"),
                                      (("-o", "x.html"), 2, "no input"), ((self.server,), 2, "no -o FILE"),
                                      (("-o", os.path.join(self.dir.name, "x.html"), empty), 1, "is empty")):
            done = subprocess.run([sys.executable, VIEW, *args], capture_output=True, text=True, timeout=60)
            self.assertEqual(done.returncode, status, args)
            self.assertIn(message, done.stderr, args)
        self.assertFalse(os.path.exists(os.path.join(self.dir.name, "x.html")))

    def test_a_process_started_again_in_its_log_is_named_where_it_started(self):
        # The client killed, and a new one appending to its log 20 s after the server's start.
        again = [{"t_us": 0, "role": "client", "event": "log_started", "clock_us": 70_000_000},
                 datagram(100_000, "client", "datagram_sent", "syn", "first", seq=0)]
        for name, client, restarts in (("one run", CLIENT, None),
                                       ("two runs", CLIENT + again, [{"role": "client", "t": 20_000_000}])):
            data, _ = self.page_data(self.server, self.write("client-%d.jsonl" % len(client), client))
            self.assertEqual(data.get("restarts"), restarts, name)


class OutputFiles(Logs):
    """-o of zavik-view and zavik-chart: a regular file (or none) written
    whole through a temporary no one else could have named, a symbolic link
    replaced, never written through, a device or a FIFO written straight, a
    directory refused, each failure a status 1 that names its reason."""

    def setUp(self):
        super().setUp()
        self.template = self.write("template.html", [], raw="<script>/*ZAVIK-VIEW-DATA*/null</script>")
        self.victim = self.write("victim.txt", [], raw="not to be written\n")
        self.out_dir = os.path.join(self.dir.name, "out")
        os.mkdir(self.out_dir)

    def run_writing(self, tool, out):
        """The tool writing -o out, with a link to the victim planted at each
        name its temporary ever had beside out (FILE.part, .FILE.part-PID:
        the shell's PID is the tool's after exec)."""
        script = ('umask 022; ln -s "$1" "$2.part"; ln -s "$1" "$(dirname "$2")/.$(basename "$2").part-$$"; '
                  'shift 2; exec "$@"')
        command = [sys.executable, tool, "-o", out, self.server, self.client]
        return subprocess.run(["sh", "-c", script, "sh", self.victim, out, *command], capture_output=True,
                              text=True, timeout=60, env=dict(os.environ, ZAVIK_VIEW_PAGE=self.template))

    def expected(self, tool):
        out = os.path.join(self.dir.name, "reference")
        done = subprocess.run([sys.executable, tool, "-o", out, self.server, self.client], capture_output=True,
                              text=True, timeout=60, env=dict(os.environ, ZAVIK_VIEW_PAGE=self.template))
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(out) as written:
            return written.read()

    def assert_victim_untouched(self):
        with open(self.victim) as victim:
            self.assertEqual(victim.read(), "not to be written\n")

    def empty_out_dir(self):
        self.victim = self.write("victim.txt", [], raw="not to be written\n")
        for name in os.listdir(self.out_dir):
            path = os.path.join(self.out_dir, name)
            os.rmdir(path) if os.path.isdir(path) and not os.path.islink(path) else os.remove(path)

    def assert_no_temporary_left(self):
        """Only the planted links (and what the case made) remain: no temporary."""
        for name in os.listdir(self.out_dir):
            path = os.path.join(self.out_dir, name)
            if ".part" in name:
                self.assertTrue(os.path.islink(path), "a temporary left behind: %s" % name)

    def test_a_regular_file_is_written_whole_past_planted_links(self):
        for tool in (VIEW, CHART):
            for existing in (False, True):
                with self.subTest(tool=os.path.basename(tool), existing=existing):
                    self.empty_out_dir()
                    out = os.path.join(self.out_dir, "page.html")
                    if existing:
                        with open(out, "w") as old:
                            old.write("an older page\n")
                    done = self.run_writing(tool, out)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertNotIn("Traceback", done.stderr)
                    self.assert_victim_untouched()
                    self.assertTrue(stat.S_ISREG(os.lstat(out).st_mode))
                    self.assertEqual(stat.S_IMODE(os.stat(out).st_mode), 0o644, "the umask's mode, as before")
                    with open(out) as written:
                        self.assertEqual(written.read(), self.expected(tool))
                    self.assert_no_temporary_left()

    def test_a_link_at_the_target_is_replaced_not_written_through(self):
        for tool in (VIEW, CHART):
            with self.subTest(tool=os.path.basename(tool)):
                self.empty_out_dir()
                out = os.path.join(self.out_dir, "page.html")
                os.symlink(self.victim, out)
                done = self.run_writing(tool, out)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assert_victim_untouched()
                self.assertTrue(stat.S_ISREG(os.lstat(out).st_mode), "the link replaced by the file")
                with open(out) as written:
                    self.assertEqual(written.read(), self.expected(tool))

    def test_a_fifo_is_written_straight_and_stays_a_fifo(self):
        for tool in (VIEW, CHART):
            with self.subTest(tool=os.path.basename(tool)):
                self.empty_out_dir()
                out = os.path.join(self.out_dir, "pipe")
                os.mkfifo(out)
                reader = os.open(out, os.O_RDONLY | os.O_NONBLOCK)  # the tool's open finds its reader
                try:
                    done = self.run_writing(tool, out)
                    received = b""
                    while True:
                        try:
                            chunk = os.read(reader, 1 << 16)
                        except BlockingIOError:
                            break
                        if not chunk:
                            break
                        received += chunk
                finally:
                    os.close(reader)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertTrue(stat.S_ISFIFO(os.lstat(out).st_mode), "the FIFO replaced by a file")
                self.assertEqual(received.decode(), self.expected(tool))
                self.assert_victim_untouched()
                self.assert_no_temporary_left()

    def test_a_full_device_is_a_clear_error_and_stays_a_device(self):
        out = os.path.join(self.out_dir, "full")
        try:
            os.mknod(out, stat.S_IFCHR | 0o666, os.makedev(1, 7))  # as /dev/full, in a scratch folder
        except OSError as error:
            self.skipTest("cannot make a device node here: %s" % error)
        for tool in (VIEW, CHART):
            with self.subTest(tool=os.path.basename(tool)):
                done = self.run_writing(tool, out)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertIn("No space left on device", done.stderr)
                self.assertNotIn("Traceback", done.stderr)
                self.assertTrue(stat.S_ISCHR(os.lstat(out).st_mode), "the device replaced by a file")
                self.assert_victim_untouched()
                self.assert_no_temporary_left()

    def test_a_full_standard_output_is_a_clear_error(self):
        full = os.path.join(self.out_dir, "full")
        try:
            os.mknod(full, stat.S_IFCHR | 0o666, os.makedev(1, 7))
        except OSError as error:
            self.skipTest("cannot make a device node here: %s" % error)
        page = os.path.join(self.dir.name, "page.html")
        for name, command in (("zavik-stats", [STATS]), ("zavik-stats", [STATS, "--json"]), ("zavik-chart", [CHART]),
                              ("zavik-view", [VIEW, "-o", page])):
            with self.subTest(tool=name, args=command[1:]):
                with open(full, "w") as stdout:
                    done = subprocess.run([sys.executable, *command, self.server, self.client], stdout=stdout,
                                          stderr=subprocess.PIPE, text=True, timeout=60,
                                          env=dict(os.environ, ZAVIK_VIEW_PAGE=self.template))
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertEqual(done.stderr, "%s: standard output: No space left on device\n" % name)

    def test_a_directory_is_refused(self):
        out = os.path.join(self.out_dir, "folder")
        os.mkdir(out)
        for tool in (VIEW, CHART):
            with self.subTest(tool=os.path.basename(tool)):
                done = self.run_writing(tool, out)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertIn("folder", done.stderr)
                self.assertNotIn("Traceback", done.stderr)
                self.assertTrue(os.path.isdir(out))
                self.assert_victim_untouched()
                self.assert_no_temporary_left()


def with_raw(line, field, raw):
    """A line as JSON text with one field's value written as raw text."""
    return json.dumps(dict(line, **{field: "@RAW@"})).replace('"@RAW@"', raw)


DATA_LINE = datagram(1_300_150, "client", "datagram_sent", "data", "first", seq=0, size=6)
DEEP = "[" * 100_000 + "]" * 100_000
# (case, the hostile line (the client log's third), what the message names)
HOSTILE = [
    ("NaN in a number field", with_raw(DATA_LINE, "seq_num", "NaN"), "NaN"),
    ("Infinity in a number field", with_raw(DATA_LINE, "ack_num", "-Infinity"), "Infinity"),
    ("1e400, a float out of range", with_raw(DATA_LINE, "ack_num", "1e400"), "ack_num"),
    ("a float where an integer goes", with_raw(DATA_LINE, "t_us", "1300150.5"), "t_us"),
    ("10^400, a huge integer", with_raw(DATA_LINE, "seq_num", "1" + "0" * 400), "integer"),
    ("an integer of 5,000 digits", with_raw(DATA_LINE, "t_us", "9" * 5000), "integer"),
    ("nesting 100,000 deep", with_raw(DATA_LINE, "payload_size", DEEP), "nested"),
    ("nesting 100,000 deep in an unknown event",
     with_raw({"t_us": 5, "role": "client", "event": "x"}, "more", DEEP), "nested"),
    ("a string in a number field", with_raw(DATA_LINE, "seq_num", '"7"'), "seq_num"),
    ("an object in a number field", with_raw(DATA_LINE, "payload_size", "{}"), "payload_size"),
    ("a list in a text field", with_raw(DATA_LINE, "kind", '["data"]'), "kind"),
    ("a flag of 100 characters", with_raw(DATA_LINE, "syn", json.dumps("x" * 100)), "syn"),
    ("a flag out of its byte", with_raw(DATA_LINE, "fin", "256"), "fin"),
    ("true where an integer goes", with_raw(DATA_LINE, "ack", "true"), "ack"),
    ("a negative number", with_raw(DATA_LINE, "seq_num", "-1"), "seq_num"),
    ("a number past 32 bits", with_raw(DATA_LINE, "ack_num", "4294967296"), "ack_num"),
    ("a kind outside the log's", with_raw(DATA_LINE, "kind", '"bogus"'), "kind"),
    ("a window's place out of range", with_raw(dict(DATA_LINE, in_flight=1), "window_place", "100000"),
     "window_place"),
    ("a datagram without its kind", json.dumps({k: v for k, v in DATA_LINE.items() if k != "kind"}), "kind"),
    ("a queued message's size as text", with_raw(
        {"t_us": 1_300_150, "role": "client", "event": "message_queued", "fd": 0, "refused": False}, "size",
        '"6"'), "size"),
    ("a state's name as a number", with_raw(
        {"t_us": 1_300_150, "role": "client", "event": "state_changed", "fd": 0, "from": "IDLE"}, "to", "3"), "to"),
    ("a clock origin as text", with_raw({"t_us": 0, "role": "client", "event": "log_started"}, "clock_us", '"0"'),
     "clock_us"),
]


class HostileLogs(Logs):
    """A whole line the log cannot hold (a value of the wrong type or out of
    its range, NaN, a huge number, deep nesting) is refused by every tool as
    one that is not JSON is: the file and the line's number on standard
    error, status 1, no output (a cut line is still skipped with a warning)."""

    def test_every_tool_refuses_the_line_and_names_it(self):
        template = self.write("template.html", [], raw="<script>/*ZAVIK-VIEW-DATA*/null</script>")
        page = os.path.join(self.dir.name, "page.html")
        tools = (("zavik-stats", [STATS, "--json"]), ("zavik-chart", [CHART]), ("zavik-view", [VIEW, "-o", page]))
        for case, line, named in HOSTILE:
            lines = "".join(json.dumps(e) + "\n" for e in CLIENT)
            at = lines.index("\n", lines.index("\n") + 1) + 1  # after the first two lines
            hostile = self.write("client.jsonl", [], raw=lines[:at] + line + "\n" + lines[at:])
            for name, command in tools:
                with self.subTest(case=case, tool=name):
                    done = subprocess.run([sys.executable, *command, self.server, hostile], capture_output=True,
                                          text=True, timeout=60, env=dict(os.environ, ZAVIK_VIEW_PAGE=template))
                    self.assertNotIn("Traceback", done.stderr)
                    self.assertEqual(done.returncode, 1, done.stderr[-300:])
                    self.assertTrue(done.stderr.startswith(name + ": "), done.stderr[-300:])
                    self.assertIn("%s:3: " % hostile, done.stderr)
                    self.assertIn(named, done.stderr)
                    self.assertEqual(done.stdout, "")
                    self.assertFalse(os.path.exists(page), "a page written of a refused log")

    def test_a_page_holds_no_number_a_browser_cannot_read(self):
        loader = importlib.machinery.SourceFileLoader("zavik_view", VIEW)
        view = importlib.util.module_from_spec(importlib.util.spec_from_loader("zavik_view", loader))
        loader.exec_module(view)
        for value in (float("nan"), float("inf")):
            with self.assertRaises(ValueError):
                view.script_json({"t": [value]})


# ---- several messages in flight ------------------------------------------------

FIXTURES = os.path.join(SOURCE, "tests", "fixtures", "window")


def fixture(name):
    return os.path.join(FIXTURES, name)


def window_logs(numbers, acks, kind):
    """A window of three messages numbered `numbers`, all left at once; the
    server takes each and acknowledges it with acks[k] ("kind" ACKs), the
    second ACK dropped by its emulation; the client takes the first at 1.1 s
    and the third at 3.1 s.  (client lines, server lines)"""
    def data(t_us, role, event, number, place=None, **more):
        line = datagram(t_us, role, event, "data", "first" if event != "datagram_received" else None,
                        seq=number, size=6)
        if place is not None:
            line.update(window_place=place, in_flight=place + 1)
        return dict(line, **more)

    def ack(t_us, role, event, ack_num):
        line = datagram(t_us, role, event, "ack", ack_num=ack_num)
        if event != "datagram_received":
            line["ack_kind"] = kind
        return line

    client = [{"t_us": 0, "role": "client", "event": "log_started", "clock_us": 1_000_000}]
    server = [{"t_us": 0, "role": "server", "event": "log_started", "clock_us": 1_000_000}]
    for k, number in enumerate(numbers):
        client.append(data(100_000 + 100 * k, "client", "datagram_sent", number, place=k))
        server.append(dict(data(100_300 + 200 * k, "client", "datagram_received", number), role="server"))
        server.append(ack(100_350 + 200 * k, "server", "datagram_dropped" if k == 1 else "datagram_sent", acks[k]))
        server.append({"t_us": 100_360 + 200 * k, "role": "server", "event": "message_queued", "fd": 0, "size": 6,
                       "refused": False})
    client.append(dict(ack(1_100_000, "server", "datagram_received", acks[0]), role="client"))
    client.append(dict(ack(3_100_000, "server", "datagram_received", acks[2]), role="client"))
    return client, server


# (case, numbers, ACKs, kind, bits the log shows; what each ACK acknowledged: the
# first's, the dropped second's (as the server said it), the third's; the
# messages in flight after the first and the third ACKs)
WINDOWS = [
    ("go-back-N, numbers of 3 bits wrapping to 0", (6, 7, 0), (7, 0, 1), "cumulative", 3,
     ([1], [2], [2, 3]), (2, 0)),
    ("go-back-N, 32-bit numbers wrapping to 0", (4294967294, 4294967295, 0), (4294967295, 0, 1), "cumulative", 32,
     ([1], [2], [2, 3]), (2, 0)),
    ("go-back-N, no wrap", (100, 101, 102), (101, 102, 103), "cumulative", 7, ([1], [2], [2, 3]), (2, 0)),
    ("selective repeat, numbers of 3 bits wrapping to 0", (6, 7, 0), (7, 0, 1), "selective", 3,
     ([1], [2], [3]), (2, 1)),
]


class WindowStats(Logs):
    def summary(self, *paths):
        done = self.run_tool(STATS, "--json", *paths)
        self.assertEqual(done.returncode, 0, done.stderr)
        return json.loads(done.stdout)

    def test_the_window_of_a_known_session(self):
        for case, numbers, acks, kind, bits, _, left in WINDOWS:
            with self.subTest(case):
                client, server = window_logs(numbers, acks, kind)
                s = self.summary(self.write("w-client.jsonl", client), self.write("w-server.jsonl", server))
                w = s["window"]
                self.assertEqual((w["number_bits"], w["wrapped"]), (bits, 0 in numbers))
                f = w["senders"]["client"]
                self.assertEqual((f["arq"], f["ack_kind"], f["ack_kind_logged"]),
                                 ("go-back-n" if kind == "cumulative" else "selective-repeat", kind, True))
                self.assertEqual((f["messages"], f["delivered"], f["max_in_flight"]), (3, 3, 3))
                self.assertEqual(f["acknowledged"], 3 if left[1] == 0 else 2)
                self.assertAlmostEqual(f["mean_in_flight_at_placing"], 2.0)
                # 1, 2, 3 in flight for 100 us each, 3 until 1.1 s, then left[0] until 3.1 s.
                self.assertAlmostEqual(f["time_weighted_in_flight"],
                                       (1e-4 + 2e-4 + 3 * (1.0 - 2e-4) + left[0] * 2.0) / 3.0)
                self.assertAlmostEqual(f["delivered_s"], 0.00076)
                self.assertAlmostEqual(f["acknowledged_s"], 3.0)
                self.assertAlmostEqual(f["acknowledged_per_s"], f["acknowledged"] / 3.0)
                self.assertEqual(s["resends_per_message"]["counts"], [0, 0, 0])

    def test_a_window_log_of_a_real_run(self):
        s = self.summary(fixture("go-back-n-server.jsonl"), fixture("go-back-n-client.jsonl"))
        f = s["window"]["senders"]["client"]
        self.assertEqual((s["window"]["number_bits"], s["window"]["wrapped"]), (4, True))
        self.assertEqual((f["arq"], f["messages"], f["acknowledged"], f["delivered"], f["max_in_flight"]),
                         ("go-back-n", 20, 20, 20, 8))
        self.assertAlmostEqual(f["mean_in_flight_at_placing"], 107 / 20)
        self.assertTrue(0 < f["time_weighted_in_flight"] <= 8)
        # Each resend counts for the message it carries: three runs of the
        # whole window and the last message alone.
        self.assertEqual(s["resends_per_message"]["messages_by_resends"], {"0": 6, "1": 6, "2": 5, "3": 3})
        self.assertEqual(s["resends_per_message"]["counts"][:12], [0, 0, 0, 1, 1, 1, 1, 1, 3, 3, 3, 2])
        rows = Stats.rows(self, fixture("go-back-n-server.jsonl"), fixture("go-back-n-client.jsonl"))
        self.assertEqual(rows["window (client)"], "go-back-N, cumulative ACKs; numbers modulo 2^4 (seen wrapping to 0)")
        self.assertRegex(rows["in flight (client)"], r"^max 8, mean \d\.\d\d over time, 5\.35 at each new message$")
        self.assertRegex(rows["throughput (client)"], r"^20 delivered in [\d.]+ ms: [\d.]+ a second; "
                                                      r"20 acknowledged in [\d.]+ ms: [\d.]+ a second$")

    def test_one_sides_log_tells_what_it_can(self):
        # The sender's log alone: no delivery, and the ACKs' kind from its resends.
        s = self.summary(fixture("selective-repeat-client.jsonl"))
        f = s["window"]["senders"]["client"]
        self.assertEqual((f["arq"], f["ack_kind_logged"], f["acknowledged"], f["delivered"]),
                         ("selective-repeat", False, 20, None))
        self.assertEqual((s["window"]["number_bits"], s["window"]["wrapped"]), (3, True))
        rows = Stats.rows(self, fixture("selective-repeat-client.jsonl"))
        self.assertEqual(rows["window (client)"], "selective repeat, selective ACKs (no ack_kind logged: the sender's "
                                                  "resends tell it); numbers modulo 2^3 (seen wrapping to 0)")
        self.assertTrue(rows["throughput (client)"].startswith(
            "delivered: the receiver's log is not given; 20 acknowledged"))
        s = self.summary(fixture("go-back-n-client.jsonl"))
        self.assertEqual(s["window"]["senders"]["client"]["arq"], "go-back-n")
        # The receiver's log alone holds no sender's window.
        self.assertEqual(self.summary(fixture("go-back-n-server.jsonl"))["window"]["senders"], {})

    def test_a_log_without_a_window_has_none_of_its_figures(self):
        self.assertNotIn("window", self.summary(self.server, self.client))
        rows = Stats.rows(self, self.server, self.client)
        self.assertFalse([name for name in rows if "window" in name or "flight" in name or "throughput" in name])


class WindowChart(Logs):
    def test_acks_are_named_by_their_kind(self):
        for case, numbers, acks, kind, _, _, _ in WINDOWS:
            with self.subTest(case):
                client, server = window_logs(numbers, acks, kind)
                done = self.run_tool(CHART, self.write("c.jsonl", client), self.write("s.jsonl", server))
                self.assertEqual(done.returncode, 0, done.stderr)
                root = ET.fromstring(done.stdout)
                groups = list(root.iterfind("svg:g[@class='datagram']", SVG))
                named = [(g.get("data-label"), g.get("data-ack-kind")) for g in groups
                         if g.get("data-from") == "server"]
                self.assertEqual(named, [("ACK ack=%d %s" % (n, kind), kind) for n in acks])
                self.assertTrue(all(g.get("data-ack-kind") is None for g in groups if g.get("data-from") == "client"))
                legend = [t.text for t in root.iter("{http://www.w3.org/2000/svg}text")
                          if "ACKs by kind" in (t.text or "")]
                self.assertEqual(len(legend), 1)
                self.assertIn(kind + " (", legend[0])
                self.assertNotIn({"cumulative": "selective", "selective": "cumulative"}[kind], legend[0])
                # The legend's third line: the lanes' names start below it.
                lanes = [t for t in root.iter("{http://www.w3.org/2000/svg}text") if t.text in ("client", "server")]
                self.assertGreater(min(float(t.get("y")) for t in lanes), 66 + 4)

    def test_a_real_runs_acks(self):
        done = self.run_tool(CHART, fixture("selective-repeat-server.jsonl"), fixture("selective-repeat-client.jsonl"))
        root = ET.fromstring(done.stdout)
        kinds = {g.get("data-ack-kind") for g in root.iterfind("svg:g[@class='datagram']", SVG)
                 if g.get("data-label").startswith("ACK ") and g.get("data-from") == "server"}
        self.assertEqual(kinds, {"selective"})

    def test_a_chart_without_a_window_is_as_before(self):
        done = self.run_tool(CHART, self.server, self.client)
        self.assertNotIn("data-ack-kind", done.stdout)
        self.assertNotIn("ACKs by kind", done.stdout)
        lanes = [t for t in ET.fromstring(done.stdout).iter("{http://www.w3.org/2000/svg}text")
                 if t.text in ("client", "server")]
        self.assertEqual({t.get("y") for t in lanes}, {"70"})


class WindowView(View):
    def acks(self, data, datagrams):
        """Each ACK the server sent: (ack_num, status, what it acknowledged, new, reached)."""
        out = []
        for i, d in enumerate(datagrams):
            if d["kind"] == "ack" and data["datagrams"]["from"][i] == 1:
                a = data["window"]["acks"][str(i)]
                out.append((data["datagrams"]["ack"][i], d["status"], a["messages"], a["new"], a["reached"]))
        return out

    def test_each_ack_links_to_the_messages_it_acknowledged(self):
        for case, numbers, acks, kind, bits, acknowledged, left in WINDOWS:
            with self.subTest(case):
                client, server = window_logs(numbers, acks, kind)
                data, datagrams = self.page_data(self.write("c.jsonl", client), self.write("s.jsonl", server))
                self.assertEqual(data["window"]["number_bits"], bits)
                self.assertEqual(self.acks(data, datagrams), [
                    (acks[0], 0, acknowledged[0], True, True),
                    (acks[1], 1, acknowledged[1], True, False),  # dropped: as the server said it
                    (acks[2], 0, acknowledged[2], True, True),
                ])
                steps = data["window"]["steps"]["client"]
                self.assertEqual(steps["n"], [1, 2, 3, left[0], left[1]])
                self.assertEqual(steps["t"], [100_000, 100_100, 100_200, 1_100_000, 3_100_000])
                places = data["window"]["places"]
                self.assertEqual([places[str(i)] for i, d in enumerate(datagrams) if d["kind"] == "data"],
                                 [[0, 1], [1, 2], [2, 3]])

    def test_a_real_go_back_n_run(self):
        data, datagrams = self.page_data(fixture("go-back-n-server.jsonl"), fixture("go-back-n-client.jsonl"))
        acks = self.acks(data, datagrams)
        # ACK 13 was dropped: ACK 14 acknowledged messages 5 and 6 (numbered
        # 12 and 13) at once; numbers run modulo 16, so ACK 0 follows message
        # 15 and ACK 9 names message 1 (numbered 8) first, message 17 later.
        self.assertIn((13, 1, [5], True, False), acks)
        self.assertIn((14, 0, [5, 6], True, True), acks)
        self.assertIn((0, 0, [8], True, True), acks)
        self.assertEqual([a[2] for a in acks if a[0] == 9], [[1], [17]])
        self.assertEqual([a[2:] for a in acks if a[0] == 11], [([3], True, True), ([18, 19], True, True)])
        self.assertEqual([a[1:] for a in acks if a[0] == 12], [(0, [4], True, True), (1, [20], True, False),
                                                                (0, [20], True, True)])
        # Each message acknowledged once at the client, in order.
        taken = [n for a in acks if a[1] == 0 and a[3] and a[4] for n in a[2]]
        self.assertEqual(taken, list(range(1, 21)))
        # A resend is the message of its number, sent after later ones.
        resent = [(d["message"], data["datagrams"]["seq"][i]) for i, d in enumerate(datagrams)
                  if d["kind"] == "data" and d["copy"] == "resend"]
        self.assertEqual(resent[:8], [(4, 11), (5, 12), (6, 13), (7, 14), (8, 15), (9, 0), (10, 1), (11, 2)])
        self.assertEqual(resent[-1], (20, 11))
        steps = data["window"]["steps"]["client"]
        self.assertEqual((max(steps["n"]), steps["n"][-1], data["window"]["capacity"]), (8, 0, 8))

    def test_a_real_selective_repeat_run(self):
        data, datagrams = self.page_data(fixture("selective-repeat-server.jsonl"),
                                         fixture("selective-repeat-client.jsonl"))
        acks = self.acks(data, datagrams)
        self.assertTrue(all(data["window"]["acks"][str(i)]["kind"] == "selective"
                            for i, d in enumerate(datagrams) if d["kind"] == "ack" and "window" in data
                            and str(i) in data["window"]["acks"]))
        # ACK 0 acknowledges message 6 (numbered 7) alone: dropped once, then taken.
        self.assertEqual([a[1:] for a in acks if a[0] == 0][:2], [(1, [6], True, False), (0, [6], True, True)])
        self.assertIn((6, 0, [4], True, True), acks)  # message 4 (numbered 5), resent, after 5 and 6
        taken = sorted(n for a in acks if a[1] == 0 and a[3] and a[4] for n in a[2])
        self.assertEqual(taken, list(range(1, 21)))

    def test_a_sender_killed_with_messages_in_flight_starts_its_lane_again(self):
        # The client's log holds two runs: the first killed with two messages
        # in flight (no line says so), the second's first message alone in
        # flight, which its ACK acknowledges, none of the first run's.
        client, server = window_logs((6, 7, 0), (7, 0, 1), "cumulative")
        first_run = client[:5]
        again = [{"t_us": 0, "role": "client", "event": "log_started", "clock_us": 6_000_000},
                 dict(datagram(100_000, "client", "datagram_sent", "data", "first", seq=3, size=6),
                      window_place=0, in_flight=1),
                 dict(datagram(200_000, "server", "datagram_received", "ack", ack_num=4), role="client")]
        data, datagrams = self.page_data(self.write("c.jsonl", first_run + again), self.write("s.jsonl", server))
        steps = data["window"]["steps"]["client"]
        self.assertEqual(steps["n"], [1, 2, 3, 2, 1, 0])
        last = next(i for i, d in enumerate(datagrams) if d["kind"] == "ack" and data["datagrams"]["ack"][i] == 4)
        self.assertEqual(data["window"]["acks"][str(last)]["messages"], [4])

    def test_of_equal_datagrams_the_later_is_the_one_that_arrived(self):
        # A message lost on the way twice, the network's (no emulation says
        # so), then resent a third time and taken; the laboratory's arrival
        # names the sender's number, a process's does not.
        for case, numbered in (("the laboratory's numbers", True), ("headers alone", False)):
            with self.subTest(case):
                client = [{"t_us": 0, "role": "client", "event": "log_started", "clock_us": 1_000_000}]
                for k, copy in enumerate(("first", "resend", "resend")):
                    line = datagram(100_000 + 50_000 * k, "client", "datagram_sent", "data", copy, seq=5, size=6)
                    client.append(dict(line, window_place=0, in_flight=1, number=k + 1))
                client.append(dict(datagram(200_300, "server", "datagram_received", "ack", ack_num=6), role="client"))
                arrival = dict(datagram(200_100, "client", "datagram_received", "data", seq=5, size=6), role="server")
                if numbered:
                    arrival["number"] = 3
                server = [{"t_us": 0, "role": "server", "event": "log_started", "clock_us": 1_000_000}, arrival,
                          dict(datagram(200_200, "server", "datagram_sent", "ack", ack_num=6), ack_kind="cumulative"),
                          {"t_us": 200_250, "role": "server", "event": "message_queued", "fd": 0, "size": 6,
                           "refused": False}]
                data, datagrams = self.page_data(self.write("c.jsonl", client), self.write("s.jsonl", server))
                self.assertEqual([(d["copy"], d["status"], d["arrive"]) for d in datagrams if d["kind"] == "data"],
                                 [("first", 2, -1), ("resend", 2, -1), ("resend", 0, 200_100)])
                self.assertEqual(data["summary"]["lost"], 2)

    def test_a_page_without_a_window_has_no_window_data(self):
        data, _ = self.page_data(self.server, self.client)
        self.assertNotIn("window", data)


if __name__ == "__main__":
    unittest.main()
