#!/usr/bin/env python3
"""tools/zavik-stats and tools/zavik-chart on event logs written by hand, whose
summary and arrows are known: merging by the host's clock, the figures, the
marks of copies, resends and drops, and the answers to bad input.

    event_tools_test.py SOURCE_DIR
"""

import importlib.machinery
import importlib.util
import json
import os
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


if __name__ == "__main__":
    unittest.main()
