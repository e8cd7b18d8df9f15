#!/usr/bin/env python3
"""zavik-lab --records: its lines add up to the summary it prints.

A session's message lines (one a zavik_send of the client) and datagram
lines (one a datagram sent, with its fate) give the summary's deliveries,
datagrams by side and kind, losses, duplicates, late ones and resends; a
sweep's lines, each opened with its point, give each point's; a campaign's
seed lines give its sessions and verdicts.  A file that cannot be written is
refused before any session runs.

Usage: records_test.py ZAVIK_LAB
"""
import collections
import json
import os
import subprocess
import sys
import tempfile
import unittest

LAB = sys.argv.pop(1) if len(sys.argv) > 1 else "zavik-lab"
KINDS = ("SYN", "SYN-ACK", "ACK", "DATA", "OTHER", "FIN", "FIN-ACK", "RST")
TO = {"client": "to_server", "server": "to_client"}


def lab(*args, datagrams=True, expect=(0, 1), events=False):
    """The summary lines printed (JSON) and the records written; with events,
    the session's event log's lines too."""
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "records.jsonl")
        log = os.path.join(work, "events.jsonl")
        extra = ["--records", path] + (["--records-datagrams"] if datagrams else [])
        extra += ["--events", log] if events else []
        done = subprocess.run([LAB, *args, "--json", *extra], capture_output=True, text=True, timeout=240)
        if done.returncode not in expect:
            raise AssertionError(f"status {done.returncode}: {done.stderr}")
        with open(path, encoding="utf-8") as lines:
            records = [json.loads(line) for line in lines]
        printed = [json.loads(line) for line in done.stdout.splitlines()]
        if not events:
            return printed, records
        with open(log, encoding="utf-8") as lines:
            return printed, records, [json.loads(line) for line in lines]


def check_session(test, summary, records, stop_and_wait=True, events=None):
    """One session's records against its summary."""
    messages = [r for r in records if r["record"] == "message"]
    datagrams = [r for r in records if r["record"] == "datagram"]
    test.assertEqual(len(messages) + len(datagrams), len(records), "only messages and datagrams")
    # Messages: every delivery, on the connections the summary counts (the
    # last one opened may have had no send).
    test.assertEqual(sum(r["delivered_at"] is not None for r in messages), summary["delivered"])
    test.assertLessEqual({r["connection"] for r in messages}, set(range(1, summary["connections"] + 1)))
    test.assertEqual(len({(r["connection"], r["number"]) for r in messages}), len(messages), "a line a message")
    for r in messages:
        with test.subTest(message=r):
            test.assertIn(r["result"], ("sent", "failed", "cut"))
            if r["returned_at"] is not None:
                test.assertGreaterEqual(r["returned_at"], r["sent_at"])
            if r["acknowledged_at"] is not None:
                test.assertLessEqual(r["sent_at"], r["acknowledged_at"])
                test.assertLessEqual(r["acknowledged_at"], r["returned_at"])
            if r["delivered_at"] is not None:
                test.assertGreater(r["delivered_at"], r["sent_at"])
                test.assertGreaterEqual(r["copies"], 1)
    # Datagrams: numbered from 1 in the order sent, each side's kinds and
    # fates as the summary counts them.
    test.assertEqual([r["number"] for r in datagrams], list(range(1, summary["datagrams_sent"] + 1)))
    test.assertEqual([r["sent_at"] for r in datagrams], sorted(r["sent_at"] for r in datagrams))
    lost = collections.Counter()
    for r in datagrams:
        side = TO[r["side"]]
        expected_arrivals = {"lost": 0, "cut": 0, "delivered": 1, "duplicated": 2}[r["fate"]]
        test.assertEqual(len(r["arrived_at"]), expected_arrivals, r)
        test.assertTrue(all(t > r["sent_at"] for t in r["arrived_at"]), r)
        lost[(side, r["fate"])] += 1
        lost[(side, "late")] += r["late"]
        lost[(side, r["kind"])] += 1
    for side in TO.values():
        with test.subTest(side=side):
            counts = summary[side]
            test.assertEqual({k: lost[(side, k)] for k in KINDS}, {k: counts[k] for k in KINDS})
            test.assertEqual(lost[(side, "lost")], counts["lost"])
            test.assertEqual(lost[(side, "cut")], counts["partitioned"])
            test.assertEqual(lost[(side, "duplicated")], counts["duplicated"])
            test.assertEqual(lost[(side, "late")], counts["late"])
    test.assertEqual(sum(r["fate"] in ("lost", "cut") for r in datagrams), summary["datagrams_lost"])
    # Every data PDU of the client is a copy of one message, a window's sent
    # again after its delivery too.
    test.assertEqual(sum(r["copies"] for r in messages), summary["to_server"]["DATA"])
    if events is not None:
        # The resends: what the engines sent again and named so (a SYN, a
        # SYN-ACK, a data PDU, a FIN), sent or dropped by the core; a
        # message's, the copies beyond the two sent at once.
        again = [e for e in events if e["event"] in ("datagram_sent", "datagram_dropped") and e.get("copy") == "resend"]
        test.assertEqual(len(again), summary["resends"])
        if stop_and_wait:
            test.assertEqual(sum(r["resends"] for r in messages),
                             sum(1 for e in again if e["role"] == "client" and e["kind"] == "data"))
    elif stop_and_wait:
        # One connection and no FIN: the copies beyond two, the SYNs and
        # SYN-ACKs beyond one.
        handshake = max(0, summary["to_server"]["SYN"] - 1) + max(0, summary["to_client"]["SYN-ACK"] - 1)
        echoed = summary["to_client"]["DATA"]
        test.assertEqual(sum(r["resends"] for r in messages) + handshake + max(0, echoed - 2 * len(messages)),
                         summary["resends"])


class OneSession(unittest.TestCase):
    CASES = {
        "lossy": ["--messages", "60", "--loss", "30"],
        "duplicated, late and delayed": ["--messages", "40", "--loss", "20", "--dup", "10", "--delay", "1-5",
                                          "--late", "10:1-20"],
        "a partition": ["--messages", "30", "--loss", "10", "--partition", "5-12"],
        "prompt returns": ["--messages", "50", "--loss", "30", "--options", "prompt=1"],
        "session mode, three clients, a crash": ["--messages", "20", "--loss", "20", "--clients", "3",
                                                 "--crash", "server@4.5", "--options", "session=1,prompt=1"],
        "echo": ["--messages", "30", "--loss", "20", "--echo"],
    }

    def test_the_records_add_up_to_the_summary(self):
        for name, args in self.CASES.items():
            with self.subTest(name):
                printed, records, events = lab(*args, events=True)
                self.assertEqual(len(printed), 1)
                check_session(self, printed[0], records, events=events)

    def test_a_lossless_session_has_a_line_a_message_in_order_each_sent_and_delivered_once(self):
        printed, records = lab("--messages", "25")
        messages = [r for r in records if r["record"] == "message"]
        self.assertEqual([(r["connection"], r["number"]) for r in messages], [(1, n) for n in range(1, 26)])
        self.assertEqual({(r["result"], r["copies"], r["resends"]) for r in messages}, {("sent", 2, 0)})
        self.assertEqual(printed[0]["connections"], 1)
        check_session(self, printed[0], records)

    def test_a_windows_records_add_up_to_the_summary(self):
        # Delays and duplicates: copies sent again after their delivery,
        # their ACKs lost or late.
        cases = [["--messages", "40", "--loss", "20", "--options", "session=1,window=4"],
                 ["--messages", "60", "--loss", "30", "--dup", "10", "--delay", "1-50", "--options",
                  "session=1,window=4"],
                 ["--messages", "60", "--loss", "30", "--dup", "10", "--delay", "1-50", "--seed", "9", "--options",
                  "session=1,window=8,prompt=1"],
                 ["--messages", "30", "--loss", "40", "--options", "session=1,window=3,retries=3"]]
        for args in cases:
            with self.subTest(args=" ".join(args)):
                printed, records, events = lab(*args, events=True)
                check_session(self, printed[0], records, stop_and_wait=False, events=events)

    def test_without_datagrams_only_messages(self):
        printed, records = lab("--messages", "20", "--loss", "30", datagrams=False)
        self.assertEqual({r["record"] for r in records}, {"message"})
        self.assertEqual(sum(r["delivered_at"] is not None for r in records), printed[0]["delivered"])

    def test_a_faked_send_failure_records_each_send_failed(self):
        printed, records, events = lab("--messages", "5", "--fake-failure", "send", expect=(1,), events=True)
        messages = [r for r in records if r["record"] == "message"]
        self.assertTrue(messages)
        self.assertEqual({r["result"] for r in messages}, {"failed"})
        check_session(self, printed[0], records, events=events)


class Sweep(unittest.TestCase):
    def test_each_points_records_add_up_to_its_summary(self):
        printed, records = lab("--sweep", "loss=0,20,40", "--messages", "40")
        points = printed[0]
        self.assertEqual([p["value"] for p in points], [0, 20, 40])
        self.assertEqual({r["loss"] for r in records}, {0, 20, 40})
        for point in points:
            with self.subTest(loss=point["value"]):
                mine = [{k: v for k, v in r.items() if k != "loss"} for r in records if r["loss"] == point["value"]]
                check_session(self, point["session"], mine)


class Campaign(unittest.TestCase):
    def test_a_line_a_seed_in_order_whose_verdicts_add_up_to_the_campaign(self):
        printed, records = lab("--seeds", "1-300", "--mixed", "--fake-failure", "slow", "--jobs", "4")
        campaign = printed[-1]["campaign"]
        wrong = {line["seed"] for line in printed[:-1]}
        self.assertEqual({r["record"] for r in records}, {"seed"})
        self.assertEqual([r["seed"] for r in records], list(range(1, 301)))
        verdicts = collections.Counter(r["verdict"] for r in records)
        self.assertEqual(verdicts["broken"], campaign["broke"])
        self.assertEqual(verdicts["unfinished"], campaign["did_not_finish"])
        self.assertEqual(verdicts["beyond_bounds"], campaign.get("beyond_bounds", 0))
        self.assertGreater(verdicts["beyond_bounds"], 0, "a slow client goes beyond the time allowed")
        self.assertGreater(verdicts["good"], 0)
        self.assertEqual({r["seed"] for r in records if r["verdict"] not in ("good", "answer_given_up")}, wrong)
        for r in records:
            with self.subTest(seed=r["seed"]):
                self.assertEqual(r["wrong"] is None, r["verdict"] in ("good", "answer_given_up"))
                if r["verdict"] == "beyond_bounds":
                    self.assertIn("too slow", r["wrong"])
        self.assertAlmostEqual(sum(r["virtual_seconds"] for r in records), campaign["virtual_seconds"], places=3)

    def test_a_seeds_line_is_its_session_run_alone(self):
        _, records = lab("--seeds", "5-7")
        for r in records:
            with self.subTest(seed=r["seed"]):
                printed, _ = lab("--seed", str(r["seed"]), datagrams=False)
                alone = printed[0]
                self.assertEqual(r["verdict"], "good")
                for key in ("messages", "delivered", "connections", "crashes", "datagrams_sent", "datagrams_lost",
                            "resends"):
                    self.assertEqual(r[key], alone[key], key)


class Refused(unittest.TestCase):
    def test_a_records_file_that_cannot_be_written_is_refused_before_any_session(self):
        with tempfile.TemporaryDirectory() as work:
            done = subprocess.run([LAB, "--messages", "5", "--records", work], capture_output=True, text=True,
                                  timeout=60)
            self.assertEqual(done.returncode, 2, done.stderr)
            self.assertIn("--records " + work, done.stderr)
            self.assertEqual(done.stdout, "")

    def test_a_device_that_takes_no_byte_is_status_1_with_the_reason(self):
        done = subprocess.run([LAB, "--messages", "5", "--records", "/dev/full", "--json"], capture_output=True,
                              text=True, timeout=60)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn("--records /dev/full: No space left on device", done.stderr)
        self.assertNotIn("wrote", done.stderr)
        self.assertEqual(json.loads(done.stdout)["delivered"], 5, "the summary all the same")

    def test_datagrams_without_records_is_refused(self):
        done = subprocess.run([LAB, "--records-datagrams"], capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 2)
        self.assertIn("--records-datagrams", done.stderr)


if __name__ == "__main__":
    unittest.main()
