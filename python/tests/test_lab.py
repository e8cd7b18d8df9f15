"""The laboratory from Python: a session, a sweep and a campaign, their
records adding up to their summaries, the settings as keyword arguments,
and a command refused raising the laboratory's message."""

import collections
import os
import unittest
from unittest import mock

from zavik import lab


def delivered(messages):
    return sum(m["delivered_at"] is not None for m in messages)


class Run(unittest.TestCase):
    def test_a_lossy_sessions_records_add_up_to_its_summary(self):
        result = lab.run(messages=40, loss=30, datagrams=True)
        self.assertEqual(result.status, 0)
        self.assertEqual(result.summary["messages"], 40)
        self.assertEqual([m["number"] for m in result.messages], list(range(1, 41)))
        self.assertEqual(delivered(result.messages), result.summary["delivered"])
        self.assertEqual(len(result.datagrams), result.summary["datagrams_sent"])
        self.assertEqual(sum(d["fate"] in ("lost", "cut") for d in result.datagrams), result.summary["datagrams_lost"])
        self.assertEqual(sum(m["copies"] for m in result.messages), result.summary["to_server"]["DATA"])
        self.assertEqual(len(result.records), len(result.messages) + len(result.datagrams))

    def test_settings_reach_the_command_line(self):
        # Each as the command line's own: options as a dict or as text, a
        # flag, a list joined with commas.
        cases = [
            ({"options": {"session": 1, "prompt": 1}}, "session=1,prompt=1"),
            ({"options": "session=1,prompt=1"}, "session=1,prompt=1"),
        ]
        for settings, text in cases:
            with self.subTest(settings=settings):
                self.assertEqual(lab._arguments(settings), ["--options", text])
        self.assertEqual(lab._arguments({"echo": True, "mixed": False, "seed": None}), ["--echo"])
        self.assertEqual(lab._arguments({"drop_to_server": [3, 4], "delay": "1-5"}),
                         ["--drop-to-server", "3,4", "--delay", "1-5"])

    def test_echo_and_a_drop_list_change_the_session(self):
        plain = lab.run(messages=10)
        echoed = lab.run(messages=10, echo=True, drop_to_server=[3, 4], datagrams=True)
        self.assertEqual(plain.summary["to_client"]["DATA"], 0)
        self.assertGreaterEqual(echoed.summary["to_client"]["DATA"], 2 * 10, "two copies of each answer at once")
        to_server = [d["fate"] for d in echoed.datagrams if d["side"] == "client"]
        self.assertEqual(to_server[2:4], ["lost", "lost"], "the client's third and fourth datagrams")
        self.assertNotIn("lost", to_server[:2] + to_server[4:])

    def test_a_broken_session_is_a_result_with_status_1(self):
        result = lab.run(messages=5, fake_failure="send")
        self.assertEqual(result.status, 1)
        self.assertFalse(result.summary["exactly_once_in_order"])
        self.assertEqual({m["result"] for m in result.messages}, {"failed"})

    def test_a_refused_command_raises_the_labs_message(self):
        cases = [({"loss": 200}, "--loss 200"), ({"options": "bogus=1"}, "--options bogus=1"),
                 ({"no_such_option": 1}, "--no-such-option")]
        for settings, said in cases:
            with self.subTest(settings=settings):
                with self.assertRaises(lab.LabError) as raised:
                    lab.run(messages=5, **settings)
                self.assertIn(said, str(raised.exception))
        with self.assertRaises(lab.LabError):
            lab.run(records="x.jsonl")

    def test_the_program_comes_from_zavik_lab_first(self):
        with mock.patch.dict(os.environ, {"ZAVIK_LAB": "/nonexistent/zavik-lab"}):
            self.assertEqual(lab.lab_program(), "/nonexistent/zavik-lab")
            with self.assertRaises(lab.LabError) as raised:
                lab.run(messages=1)
            self.assertIn("/nonexistent/zavik-lab", str(raised.exception))


class Sweep(unittest.TestCase):
    def test_each_points_records_add_up_to_its_summary(self):
        result = lab.sweep("loss", [0, 20, 40], messages=30)
        self.assertEqual([p["value"] for p in result.summary], [0, 20, 40])
        by_point = collections.defaultdict(list)
        for m in result.messages:
            by_point[m["loss"]].append(m)
        for point in result.summary:
            with self.subTest(loss=point["value"]):
                mine = by_point[point["value"]]
                self.assertEqual(len(mine), 30)
                self.assertEqual(delivered(mine), point["session"]["delivered"])
                self.assertEqual(sum(m["copies"] for m in mine), point["session"]["to_server"]["DATA"])
        lossless = by_point[0]
        self.assertEqual({m["resends"] for m in lossless}, {0})
        self.assertTrue(any(m["resends"] > 0 for m in by_point[40]))


class Seeds(unittest.TestCase):
    def test_a_line_a_seed_adding_up_to_the_campaign(self):
        result = lab.seeds(1, 100, mixed=True, jobs=2)
        campaign = result.summary["campaign"]
        self.assertEqual(campaign["sessions"], 100)
        self.assertEqual([s["seed"] for s in result.seeds], list(range(1, 101)))
        verdicts = collections.Counter(s["verdict"] for s in result.seeds)
        self.assertEqual(verdicts["broken"], campaign["broke"])
        self.assertEqual(verdicts["unfinished"], campaign["did_not_finish"])
        self.assertEqual(len(result.wrong), campaign["broke"] + campaign["did_not_finish"] +
                         campaign.get("beyond_bounds", 0))
        self.assertAlmostEqual(sum(s["virtual_seconds"] for s in result.seeds), campaign["virtual_seconds"], places=3)
        self.assertEqual(len({s["settings"] for s in result.seeds}), 100, "each seed draws its own settings")


class DataFrames(unittest.TestCase):
    def test_records_as_dataframes_where_pandas_is_installed(self):
        try:
            import pandas  # noqa: F401
        except ImportError:
            with self.assertRaises(ImportError):
                lab.run(messages=3).dataframe()
            return
        result = lab.run(messages=20, loss=20, datagrams=True)
        frames = result.dataframe()
        self.assertEqual(set(frames), {"message", "datagram"})
        self.assertEqual(len(frames["message"]), 20)
        self.assertEqual(int(frames["message"]["delivered_at"].notna().sum()), result.summary["delivered"])
        self.assertEqual(len(result.dataframe("datagram")), result.summary["datagrams_sent"])


if __name__ == "__main__":
    unittest.main()
