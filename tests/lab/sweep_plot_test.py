#!/usr/bin/env python3
"""The laboratory's sweep plot holds its text within the figure.

A sweep with prompt returns has the longest legend (both models); every text
of the SVG, estimated at 0.55 em a character (wider than the sans-serif
faces' average), must lie within the figure's width, and the legend's
entries within the plot's axes, one row each.

Usage: sweep_plot_test.py ZAVIK_LAB
"""
import os
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

LAB = sys.argv.pop(1) if len(sys.argv) > 1 else "zavik-lab"
SVG = "{http://www.w3.org/2000/svg}"
EM_PER_CHAR = 0.55


def plot(*options):
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "sweep.svg")
        subprocess.run([LAB, "--sweep", "loss=0,30,60", "--messages", "200", *options, "--plot", path],
                       check=True, stdout=subprocess.DEVNULL)
        return ET.parse(path).getroot()


def extent(text, default_size):
    """The text's left and right edges, as estimated, and its baseline."""
    size = float(text.get("font-size", default_size))
    width = EM_PER_CHAR * size * len(text.text or "")
    x = float(text.get("x"))
    anchor = text.get("text-anchor", "start")
    left = {"start": x, "middle": x - width / 2, "end": x - width}[anchor]
    return left, left + width, float(text.get("y"))


class SweepPlot(unittest.TestCase):
    def check(self, *options, entries):
        root = plot(*options)
        width = float(root.get("width"))
        size = float(root.get("font-size"))
        axes = [line for line in root.iter(SVG + "line") if line.get("stroke") == "black"]
        self.assertEqual(len(axes), 2, "the two axes")
        x_axis = next(a for a in axes if a.get("y1") == a.get("y2"))
        plot_left, plot_right = float(x_axis.get("x1")), float(x_axis.get("x2"))
        plot_bottom = float(x_axis.get("y1"))
        y_axis = next(a for a in axes if a.get("x1") == a.get("x2"))
        plot_top = min(float(y_axis.get("y1")), float(y_axis.get("y2")))
        texts = [t for t in root.iter(SVG + "text") if t.get("transform") is None]  # the rotated one is vertical
        for text in texts:
            left, right, _ = extent(text, size)
            with self.subTest(text=text.text):
                self.assertGreaterEqual(left, 0)
                self.assertLessEqual(right, width)
        legend = [t for t in texts if t.text.startswith(("model", "prompt returns", "measured mean"))]
        self.assertEqual([t.text.split(" ")[0] for t in legend], entries)
        baselines = []
        for text in legend:
            left, right, baseline = extent(text, size)
            with self.subTest(entry=text.text):
                self.assertGreaterEqual(left, plot_left)
                self.assertLessEqual(right, plot_right)
                self.assertGreater(baseline - size, plot_top - size)
                self.assertLess(baseline, plot_bottom)
            baselines.append(baseline)
        self.assertEqual(len(set(baselines)), len(baselines), "one entry a row")
        self.assertTrue(all(b - a >= size for a, b in zip(baselines, baselines[1:])), baselines)

    def test_both_models_and_the_points(self):
        self.check("--options", "prompt=1", entries=["model", "prompt", "measured"])

    def test_the_default_model_and_the_points(self):
        self.check(entries=["model", "measured"])


if __name__ == "__main__":
    unittest.main()
