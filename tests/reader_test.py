#!/usr/bin/env python3
"""zavik-stats, zavik-chart and zavik-view over the same files: the laboratory's
logs (where each datagram has its number and its fate) and a real run of the
programs (where arrivals carry no number): each arrival paired with the
datagram that made it, the same counts from the three tools, and the
laboratory's own summary for its runs.

    tests/reader_test.py SOURCE ZAVIK-LAB [-v]
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

SOURCE = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
LAB = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(SOURCE, "build", "default", "zavik-lab")
TOOLS = os.path.join(SOURCE, "tools")
FIXTURES = os.path.join(SOURCE, "tests", "fixtures", "window")
SVG = "{http://www.w3.org/2000/svg}"
COUNTS_LINE = re.compile(r"(\d+) sent, (\d+) dropped by the emulation, (\d+) lost on the link, (\d+) refused, "
                         r"(\d+) resent, (\d+) delivered")
COUNTED = ("sent", "dropped", "lost_on_link", "refused", "resent", "delivered")


def counts_in(text):
    """The counts of the one line of text that gives them."""
    found = COUNTS_LINE.findall(text)
    if len(found) != 1:
        raise AssertionError("%d lines of counts in %r" % (len(found), text[-2000:]))
    return dict(zip(COUNTED, map(int, found[0])))


def lines_of(paths, event):
    """The lines of one event in the logs, counted from their text."""
    count = 0
    for path in paths:
        with open(path) as log:
            count += sum(1 for line in log if '"event":"%s"' % event in line)
    return count


class Tools(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.template = os.path.join(self.dir.name, "template.html")
        with open(self.template, "w") as page:
            page.write("<script>/*ZAVIK-VIEW-DATA*/null</script>")

    def tool(self, name, *args):
        done = subprocess.run([sys.executable, os.path.join(TOOLS, name), *args], capture_output=True, text=True,
                              timeout=120, env=dict(os.environ, ZAVIK_VIEW_PAGE=self.template))
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def lab(self, name, *args):
        """A laboratory run's log and its summary (--json)."""
        log = os.path.join(self.dir.name, name)
        done = subprocess.run([LAB, *args, "--events", log, "--json"], capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        return log, json.loads(done.stdout.strip().splitlines()[-1])

    def stats(self, *paths):
        table = self.tool("zavik-stats", *paths)
        rows = {name.strip(): value.strip() for name, value in (line.split("  ", 1) for line in table.splitlines())}
        return json.loads(self.tool("zavik-stats", "--json", *paths)), rows

    def chart(self, *paths):
        root = ET.fromstring(self.tool("zavik-chart", *paths))
        legend = "\n".join(t.text or "" for t in root.iter(SVG + "text") if t.get("fill") == "#666")
        return list(root.iter(SVG + "g")), legend

    def view(self, *paths):
        out = os.path.join(self.dir.name, "page.html")
        said = self.tool("zavik-view", "-o", out, *paths)
        with open(out) as page:
            data = json.loads(page.read()[len("<script>"):-len("</script>")])
        d = data["datagrams"]
        datagrams = [{"t": d["t"][i], "arrive": d["arrive"][i], "from": data["roles"][d["from"][i]],
                      "kind": data["kinds"][d["kind"][i]], "copy": data["copies"][d["copy"][i]],
                      "fate": data["fates"][d["fate"][i] // 4], "status": d["fate"][i] % 4}
                     for i in range(len(d["t"]))]
        return data, datagrams, said

    def same_counts(self, *paths):
        """The counts of the three tools, checked equal; the stats' JSON ones."""
        s, rows = self.stats(*paths)
        _, legend = self.chart(*paths)
        data, _, said = self.view(*paths)
        by_stats = {name: s["counts"][name] for name in COUNTED}
        self.assertEqual(counts_in(rows["counts"]), by_stats)
        self.assertEqual(counts_in(legend), by_stats, "the chart's")
        self.assertEqual({name: data["counts"][name] for name in COUNTED}, by_stats, "the page's")
        self.assertEqual(counts_in(said), by_stats, "zavik-view's line")
        self.assertEqual(data["summary"]["dropped"], s["counts"]["dropped"] + s["counts"]["lost_on_link"])
        return s, rows, legend, data

    def assert_as_the_lab_says(self, s, lab):
        c = s["counts"]
        lost = sum(lab[side]["lost"] + lab[side]["partitioned"] for side in ("to_server", "to_client"))
        self.assertEqual((c["sent"], c["lost_on_link"], c["resent"], c["delivered"]),
                         (lab["datagrams_sent"], lab["datagrams_lost"], lab["resends"], lab["delivered"]))
        self.assertEqual(c["lost_on_link"], lost)
        for name, lab_name in (("cut", "partitioned"), ("duplicated", "duplicated"), ("late", "late")):
            self.assertEqual(c[name], sum(lab[side][lab_name] for side in ("to_server", "to_client")), name)
        self.assertEqual(c["dropped"], 0)  # the laboratory's network, not the core's emulation

    def test_both_copies_lost_and_the_resend_arrived(self):
        log, lab = self.lab("m1", "--messages", "1", "--drop-to-server", "3,4")
        s, rows, legend, data = self.same_counts(log)
        self.assert_as_the_lab_says(s, lab)
        self.assertEqual(s["counts"]["lost_on_link"], 2)
        self.assertTrue(rows["lost on the link"].startswith("2: "), rows["lost on the link"])
        self.assertTrue(rows["dropped (emulation)"].startswith("0: "))
        self.assertNotIn("note", rows)  # one run of each side, not two runs
        self.assertNotIn("arrivals", rows)  # every arrival paired by its number
        _, datagrams, said = self.view(log)
        data_sent = [(d["copy"], d["arrive"], d["status"], d["fate"]) for d in datagrams if d["kind"] == "data"]
        self.assertEqual(data_sent, [("first", -1, 2, "lost on the way: never received"),
                                     ("second", -1, 2, "lost on the way: never received"),
                                     ("resend", 2000100, 0, "delivered")])
        self.assertIn("2 dropped", said)
        groups, _ = self.chart(log)
        drawn = [(g.get("data-repeat"), g.get("data-dropped")) for g in groups
                 if (g.get("data-label") or "").startswith("DATA")]
        self.assertEqual(drawn, [("", "yes"), ("copy", "yes"), ("resend", None)])
        self.assertIn("a cross: 2 lost on the way", legend)

    def test_a_lossy_run_counted_as_the_lab_counts_it(self):
        log, lab = self.lab("lossy", "--messages", "300", "--loss", "30", "--dup", "10", "--late", "10:50-200",
                            "--partition", "40-45", "--seed", "7", "--drop-to-server", "1")  # and the first SYN
        s, _, _, data = self.same_counts(log)
        self.assert_as_the_lab_says(s, lab)
        self.assertGreater(s["counts"]["cut"], 0)
        self.assertGreater(s["counts"]["duplicated"], 0)
        self.assertEqual(s["datagrams"]["syn"], 2, "the SYN resent, a resend the laboratory counts too")
        _, datagrams, _ = self.view(log)
        # Each datagram arrives 0.1 ms after it left, 50 to 200 ms later when held back.
        flights = [d["arrive"] - d["t"] for d in datagrams if d["arrive"] >= 0]
        self.assertEqual(len(flights), s["counts"]["sent"] - s["counts"]["lost_on_link"])
        self.assertLessEqual(max(flights), 200_100)
        self.assertEqual(min(flights), 100)

    def test_resends_counted_alike_in_every_mode(self):
        """Whatever the engine sends again and names a resend, the laboratory counts as the tools do: a
        session's FINs, a later connection's handshake (not a resend), copies the core's emulation dropped."""
        cases = [  # name, the run's settings, the kind whose resends the case is about
            ("fin", ("--messages", "30", "--loss", "40", "--seed", "3", "--options", "session=1"), "fin"),
            ("closes", ("--messages", "20", "--loss", "30", "--options", "session=1", "--server-closes"), "fin"),
            ("runs", ("--messages", "30", "--loss", "30", "--clients", "3", "--options", "session=1"), "syn"),
            ("emulated", ("--messages", "100", "--loss", "30", "--core-loss", "20"), "data"),
        ]
        for name, settings, kind in cases:
            with self.subTest(name):
                log, lab = self.lab(name, *settings)
                s, _ = self.stats(log)
                self.assertEqual((s["counts"]["sent"], s["counts"]["resent"]), (lab["datagrams_sent"], lab["resends"]))
                with open(log) as lines:
                    records = [json.loads(line) for line in lines]
                again = [e for e in records if e["event"] in ("datagram_sent", "datagram_dropped")
                         and e.get("kind") == kind and e.get("copy") == "resend"]
                self.assertGreater(len(again), 0, "the case resends no %s" % kind)
                if kind == "syn":  # three connections' SYNs: two are not resends
                    syns = sum(1 for e in records if e["event"] == "datagram_sent" and e.get("kind") == "syn")
                    self.assertEqual(syns - len(again), 3)

    def test_a_capture_of_a_lossy_run_counted_alike(self):
        capture = os.path.join(self.dir.name, "lossy.pcap")
        _, lab = self.lab("lossy", "--messages", "40", "--loss", "30", "--seed", "9", "--pcap", capture)
        s, rows = self.stats(capture)
        _, legend = self.chart(capture)
        data, _, said = self.view(capture)
        self.assertEqual((s["counts"]["sent"], s["counts"]["resent"]), (lab["datagrams_sent"], lab["resends"]))
        self.assertEqual(data["counts"], s["counts"])
        line = rows["counts"]
        self.assertTrue(line.endswith("unknown (a capture) delivered"), line)  # a capture does not see the receiver
        self.assertIn("the session: " + line, legend)
        self.assertIn(line, said)

    def test_a_real_run_of_the_programs_pairs_by_header_and_says_so(self):
        paths = [os.path.join(FIXTURES, "go-back-n-server.jsonl"), os.path.join(FIXTURES, "go-back-n-client.jsonl")]
        s, rows, legend, _ = self.same_counts(*paths)
        arrivals, sent = lines_of(paths, "datagram_received"), lines_of(paths, "datagram_sent")
        self.assertEqual(s["counts"]["sent"], sent)
        self.assertEqual(s["counts"]["delivered"], 20)
        # Over the loopback every datagram the emulation let go arrived.
        self.assertEqual((s["counts"]["lost_on_link"], arrivals), (0, sent))
        note = "%d of %d arrivals name no datagram number" % (arrivals, arrivals)
        self.assertIn(note, rows["arrivals"])
        self.assertIn(note, legend)


if __name__ == "__main__":
    unittest.main()
