"""zavik.events: a session's logs read once, each arrival paired with the
datagram that made it, and the counts zavik-stats prints."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

from zavik import events

STATS = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "tools", "zavik-stats")
NONE = 4294967295


def datagram(t, role, event, kind, copy=None, seq=NONE, ack_num=NONE, size=0, **more):
    flags = {"syn": (1, 0, 0), "syn-ack": (1, 1, 0), "conn-ack": (0, 1, 0), "ack": (0, 1, 0), "data": (0, 0, 0)}[kind]
    ports = (0, 1234) if (role == "client") == (event != "datagram_received") else (1234, 0)
    line = {"t_us": t, "role": role, "event": event, "kind": "ack" if event == "datagram_received" and kind ==
            "conn-ack" else kind}
    if copy:
        line["copy"] = copy
    line.update(source_port=ports[0], dest_port=ports[1], seq_num=seq, ack_num=ack_num, syn=flags[0], ack=flags[1],
                fin=flags[2], payload_size=size)
    line.update(more)
    return line


def sent(t, role, kind, number, copy=None, **fields):
    return datagram(t, role, "datagram_sent", kind, copy, number=number, result=15 + fields.get("size", 0), **fields)


def received(t, role, kind, number=None, **fields):
    more = {} if number is None else {"number": number}
    return datagram(t, role, "datagram_received", kind, **fields, **more)


def fate(t, role, number, what, arrival=None):
    line = {"t_us": t, "role": role, "event": "datagram_fate", "number": number, "fate": what}
    return line if arrival is None else dict(line, arrival_us=arrival)


# The laboratory's one message whose two copies its network lost (zavik-lab
# --messages 1 --drop-to-server 3,4): the resend arrived, 2 s after the copies.
M1 = [
    {"t_us": 0, "role": "client", "event": "log_started", "clock_us": 0},
    {"t_us": 0, "role": "server", "event": "log_started", "clock_us": 0},
    sent(0, "client", "syn", 1, "first", seq=0), fate(0, "client", 1, "arrives", 100),
    received(100, "server", "syn", 1, seq=0),
    sent(100, "server", "syn-ack", 1, "first", ack_num=0), fate(100, "server", 1, "arrives", 200),
    received(200, "client", "syn-ack", 1, ack_num=0),
    sent(200, "client", "conn-ack", 2), fate(200, "client", 2, "arrives", 300),
    received(300, "server", "conn-ack", 2),
    sent(1000000, "client", "data", 3, "first", seq=0, size=11), fate(1000000, "client", 3, "lost"),
    sent(1000000, "client", "data", 4, "second", seq=0, size=11), fate(1000000, "client", 4, "lost"),
    sent(2000000, "client", "data", 5, "resend", seq=0, size=11), fate(2000000, "client", 5, "arrives", 2000100),
    received(2000100, "server", "data", 5, seq=0, size=11),
    sent(2000100, "server", "ack", 2, ack_num=1), fate(2000100, "server", 2, "arrives", 2000200),
    {"t_us": 2000100, "role": "server", "event": "message_queued", "fd": 0, "size": 11, "refused": False},
    received(2000200, "client", "ack", 2, ack_num=1),
    {"t_us": 3000000, "role": "client", "event": "state_changed", "fd": 0, "from": "ESTABLISHED", "to": "CLOSED"},
]


def without_numbers(lines):
    """The log as a process writes it: no fates, no numbers on its arrivals."""
    return [{k: v for k, v in line.items() if not (k == "number" and line["event"] == "datagram_received")}
            for line in lines if line["event"] != "datagram_fate"]


class Reading(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def write(self, name, lines):
        path = os.path.join(self.dir.name, name)
        with open(path, "w") as log:
            log.writelines(json.dumps(line) + "\n" for line in lines)
        return path

    def paired(self, reading):
        """(arrival's kind, time, its send's copy and number) of each arrival."""
        r = reading.records
        return [(e["kind"], e["t_us"], r[e["sent"]].get("copy"), r[e["sent"]]["number"])
                for e in r if e["event"] == "datagram_received"]

    def stats_counts(self, path):
        done = subprocess.run([sys.executable, STATS, "--json", path], capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        return json.loads(done.stdout)["counts"]

    def test_the_laboratorys_log_pairs_by_number_and_counts_its_network_losses(self):
        path = self.write("m1.jsonl", M1)
        reading = events.read(path)
        self.assertEqual(self.paired(reading)[3], ("data", 2000100, "resend", 5))
        self.assertEqual([n for _, _, _, n in self.paired(reading)], [1, 1, 2, 5, 2])
        self.assertEqual({k: reading.counts[k] for k in ("sent", "dropped", "lost_on_link", "lost", "cut", "refused",
                                                          "resent", "delivered")},
                         {"sent": 7, "dropped": 0, "lost_on_link": 2, "lost": 2, "cut": 0, "refused": 0, "resent": 1,
                          "delivered": 1})
        self.assertEqual(reading.runs, {path: {"client": 1, "server": 1}})
        self.assertEqual(reading.notes, [])  # two sides of one run, every arrival with its number
        self.assertEqual(reading.counts, self.stats_counts(path))

    def test_a_log_without_numbers_pairs_with_the_latest_identical_send_and_says_so(self):
        path = self.write("old.jsonl", without_numbers(M1))
        reading = events.read(path)
        self.assertEqual(self.paired(reading)[3], ("data", 2000100, "resend", 5))
        self.assertEqual(len(reading.notes), 1)
        self.assertIn("5 of 5 arrivals name no datagram number", reading.notes[0])
        # The server's log runs on past the two copies it never received: lost.
        self.assertEqual((reading.counts["lost_on_link"], reading.counts["lost"]), (2, 2))
        self.assertEqual(reading.counts, self.stats_counts(path))

    def test_copies_sent_together_and_a_duplicate(self):
        start = M1[:11]  # to the connection ACK received
        copies = [sent(1000000, "client", "data", 3, "first", seq=0, size=4),
                  sent(1000000, "client", "data", 4, "second", seq=0, size=4),
                  received(1000100, "server", "data", seq=0, size=4),
                  received(1000101, "server", "data", seq=0, size=4),
                  received(1000150, "server", "data", seq=0, size=4)]  # the network's duplicate of the second
        reading = events.read(self.write("copies.jsonl", without_numbers(start) + copies))
        self.assertEqual([(t, copy) for kind, t, copy, _ in self.paired(reading) if kind == "data"],
                         [(1000100, "first"), (1000101, "second"), (1000150, "second")])
        r = reading.records
        second = next(i for i, e in enumerate(r) if e.get("copy") == "second")
        self.assertEqual(len(r[second]["arrivals"]), 2)
        self.assertEqual(reading.counts["lost_on_link"], 0)

    def test_a_header_field_a_line_lacks_is_taken_as_0_when_pairing(self):
        send = sent(1000, "client", "data", 3, "first", seq=0, size=0)
        for name in ("syn", "ack", "fin", "payload_size"):
            del send[name]  # a line may leave a field out: the tools take 0
        for arrival, paired in ((received(1100, "server", "data", seq=0, size=0), True),
                                (received(1100, "server", "data", seq=0, size=4), False)):
            with self.subTest(payload_size=arrival["payload_size"]):
                r = events.read(self.write("short.jsonl", without_numbers([send, arrival]))).records
                self.assertEqual(r[1]["sent"], 0 if paired else None)
                self.assertEqual(r[0]["arrivals"], [1] if paired else [])

    def test_runs_are_counted_per_side(self):
        again = [dict(line, t_us=line["t_us"] + 5000000) for line in M1 if line["role"] == "client"]
        path = self.write("twice.jsonl", M1 + again)
        reading = events.read(path)
        self.assertEqual(reading.runs, {path: {"client": 2, "server": 1}})
        self.assertEqual([note for note in reading.notes if "runs" in note],
                         ["%s holds 2 runs of its program (the client's log_started 2 times): the figures take them "
                          "together" % path])

    def test_a_line_of_the_wrong_type_is_refused(self):
        path = self.write("bad.jsonl", M1[:2] + [dict(M1[2], number="3")])
        with self.assertRaisesRegex(events.LogError, "bad.jsonl:3: number is not an integer"):
            events.read(path)


def one_by_one(text):
    """The records of one log's text, each line parsed alone (no origin lines)."""
    records = [json.loads(line) for line in text.replace("\r\n", "\n").replace("\r", "\n").split("\n")
               if line.strip()]
    for record in records:
        record["at"] = record["t_us"] / 1e6
    return sorted(records, key=lambda record: record["at"])


LINE = '{"t_us":%d,"role":"client","event":"call_entered","call":"zavik_recv","fd":0}'


class ReadTogether(unittest.TestCase):
    """A log is parsed whole where every line is a plain one: the records are
    those of its lines parsed one by one, and a line that is not one of the
    log's is named as it is when the lines are read one at a time."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def write(self, text):
        path = os.path.join(self.dir.name, "log.jsonl")
        with open(path, "w", newline="") as log:
            log.write(text)
        return path

    def test_plain_lines_give_the_records_of_each_line(self):
        plain = "".join(json.dumps(line) + "\n" for line in without_numbers(M1) if line["event"] != "log_started")
        cases = {
            "a process's log": plain,
            "blank lines and spaces": "\n  \n" + plain.replace("\n", "\n \t\n"),
            "windows line ends": plain.replace("\n", "\r\n"),
            "no newline at the end": plain.rstrip("\n"),
            "fields and events the tools do not know": LINE % 5 + "\n" + '{"t_us":7,"role":"server","event":"new",'
                                                        '"x":-9223372036854775808,"y":null,"z":true,"w":"]}"}\n',
            "brackets and quotes in strings": '{"t_us":1,"role":"server","event":"e","a":"}],[{","b":"\\"[["}\n',
        }
        for name, text in cases.items():
            with self.subTest(name):
                self.assertEqual(events.read_logs([self.write(text)]), one_by_one(text))

    def test_a_line_that_is_not_the_logs_is_named(self):
        three = "".join(LINE % t + "\n" for t in range(3))
        cases = {
            # two objects on one line, and an array open across the next two: as many values as lines
            "lines that only parse together": (LINE % 0 + "],[" + LINE % 1 + "\n" + (LINE % 2)[:-1] + ',"x":[[\n]]}\n',
                                               "log.jsonl:3: not a JSON line"),
            "an array open across lines": (three + (LINE % 3)[:-1] + ',"x":[\n1]}\n', "log.jsonl:5: not a JSON line"),
            "an integer past 64 bits": (three + (LINE % 3)[:-1] + ',"x":%d}\n' % 10 ** 24,
                                        "log.jsonl:4: an integer of 25 digits"),
            "an integer past the limit of a conversion": (three + (LINE % 3)[:-1] + ',"x":%s}\n' % ("9" * 5000),
                                                          "log.jsonl:4: an integer of 5000 digits"),
            "a NaN": (three + (LINE % 3)[:-1] + ',"x":NaN}\n', "log.jsonl:4: NaN is not a number a log holds"),
            "a fraction where an integer goes": (three + LINE.replace('"fd":0', '"fd":0.5') % 3 + "\n",
                                                 "log.jsonl:4: fd is not an integer"),
            "a value out of its range": (three + LINE.replace('"fd":0', '"fd":2147483648') % 3 + "\n",
                                         r"log.jsonl:4: fd out of range \(-2147483648"),
            "a nested value": (three + (LINE % 3)[:-1] + ',"x":{"y":1}}\n', "log.jsonl:4: x is nested"),
            "a negative time": (three + LINE % -1 + "\n", "log.jsonl:4: t_us is negative"),
            "a role no log has": (LINE.replace("client", "relay") % 0 + "\n", "log.jsonl:1: not a line of a ZAVIK"),
            "a datagram without its kind": ('{"t_us":0,"role":"client","event":"datagram_sent"}\n',
                                            "log.jsonl:1: datagram_sent without its kind"),
        }
        for name, (text, message) in cases.items():
            with self.subTest(name):
                with self.assertRaisesRegex(events.LogError, message):
                    events.read_logs([self.write(text)])


if __name__ == "__main__":
    unittest.main()
