#!/usr/bin/env python3
"""zavik-lab says where it wrote each file a command named, one line each on
the standard error once the file is written, and its standard output stays
what it is without the files.  A file that cannot be written is not said to
be.

Usage: written_files_test.py ZAVIK_LAB
"""
import os
import subprocess
import sys
import tempfile
import unittest

LAB = sys.argv.pop(1) if len(sys.argv) > 1 else "zavik-lab"
SESSION = ["--messages", "20", "--loss", "30", "--seed", "5"]


def lab(*args, cwd):
    return subprocess.run([LAB, *args], cwd=cwd, capture_output=True, text=True, timeout=120)


class WrittenFiles(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def wrote(self, args, files, base=SESSION, same=lambda out: out):
        """Runs base + args: the lines said are files', in order, each file
        there and not empty, and the standard output that of base alone
        (what same keeps of it)."""
        plain = lab(*base, cwd=self.dir.name)
        run = lab(*base, *args, cwd=self.dir.name)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(same(run.stdout), same(plain.stdout))
        self.assertEqual(run.stderr.splitlines(), ["zavik-lab: wrote %s (%s)" % (path, option) for option, path in files])
        for _, path in files:
            self.assertGreater(os.path.getsize(os.path.join(self.dir.name, path)), 0, path)

    def test_each_file_of_a_session(self):
        for option, path in (("--trace", "run.trace"), ("--events", "run.jsonl"), ("--pcap", "run.pcap"),
                             ("--chart", "run.svg"), ("--view", "run.html"), ("--records", "run.records")):
            with self.subTest(option=option):
                self.wrote([option, path], [(option, path)])

    def test_every_file_of_a_session_at_once(self):
        files = [("--trace", "t.txt"), ("--events", "e.jsonl"), ("--pcap", "p.pcap"), ("--chart", "c.svg"),
                 ("--view", "v.html"), ("--records", "r.jsonl")]
        self.wrote([word for option, path in reversed(files) for word in (option, path)], files)

    def test_the_trace_on_the_standard_output_is_no_file(self):
        run = lab(*SESSION, "--trace", "-", cwd=self.dir.name)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stderr, "")

    def test_a_sweep_says_each_points_files_then_the_plot(self):
        sweep = ["--sweep", "loss=0,30", "--messages", "20"]
        files = [("--trace", "tr-loss0.txt"), ("--events", "ev-loss0.jsonl"), ("--trace", "tr-loss30.txt"),
                 ("--events", "ev-loss30.jsonl"), ("--plot", "plot.svg")]
        without_wall_time = lambda out: [line.rsplit(None, 1)[0] for line in out.splitlines()]  # its last column
        self.wrote(["--events", "ev.jsonl", "--trace", "tr.txt", "--plot", "plot.svg"], files, base=sweep,
                   same=without_wall_time)

    def test_a_campaign_says_its_records(self):
        seeds = ["--seeds", "1-20", "--mixed", "--jobs", "2"]
        without_wall_time = lambda out: out.rsplit(" in ", 1)[0]
        self.wrote(["--records", "seeds.jsonl"], [("--records", "seeds.jsonl")], base=seeds, same=without_wall_time)

    def test_a_file_not_written_is_not_said_written(self):
        run = lab(*SESSION, "--trace", "/dev/full", cwd=self.dir.name)
        self.assertEqual(run.returncode, 1)
        self.assertNotIn("wrote", run.stderr)


if __name__ == "__main__":
    unittest.main()
