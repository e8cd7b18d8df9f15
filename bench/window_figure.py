#!/usr/bin/env python3
"""Messages a second by window, measured in the laboratory beside the model.

  python3 bench/window_figure.py ZAVIK_LAB OUT.svg [MESSAGES]

For each repeat rule and each loss (0, 1 and 10 % each way) it runs
`zavik-lab --sweep window=1,2,4,8,16,32` over a link of 10 ms each way with
prompt returns and a period of 100 ms, MESSAGES messages a point (10,000 by
default), and draws each point's rate (1 / mean seconds per message) with a
bar of three standard errors, the model's rate as a line.  Window 1 is
session mode's stop-and-wait, beside its own model.  Standard library only.
"""
import json
import math
import subprocess
import sys

WINDOWS = [1, 2, 4, 8, 16, 32]
LOSSES = [0, 1, 10]
RULES = [("go-back-n", "go-back-N", "6 4"), ("selective-repeat", "selective repeat", "")]
COLOURS = {0: "#1f77b4", 1: "#2ca02c", 10: "#d62728"}
WIDTH, HEIGHT = 720, 460
LEFT, RIGHT, TOP, BOTTOM = 80, 200, 30, 60


def sweep(lab, rule, loss, messages):
    options = "session=1,prompt=1,period_ms=100,arq=" + rule
    command = [lab, "--sweep", "window=" + ",".join(str(w) for w in WINDOWS), "--messages", str(messages),
               "--loss", str(loss), "--delay", "10", "--options", options, "--json"]
    points = json.loads(subprocess.run(command, check=True, capture_output=True, text=True).stdout)
    rows = []
    for point in points:
        s = point["session"]
        if not s["exactly_once_in_order"] or not s["finished"]:
            sys.exit("window %s, %s, %s %%: not every message once and in order" % (point["value"], rule, loss))
        mean, se, model = s["mean_s_per_message"], s["stderr_s_per_message"], s["model_mean_s_per_message"]
        rows.append({"window": int(point["value"]), "rate": 1 / mean, "rate_se": se / mean ** 2,
                     "model": 1 / model, "z": (mean - model) / se if se > 0 else 0.0})
    return rows


def draw(curves, out_path):
    top_rate = max(max(r["model"], r["rate"] + 3 * r["rate_se"]) for rows in curves.values() for r in rows)
    top = 10 ** math.ceil(math.log10(top_rate))
    bottom = 10
    plot_w, plot_h = WIDTH - LEFT - RIGHT, HEIGHT - TOP - BOTTOM

    def x(window):
        return LEFT + plot_w * math.log2(window) / math.log2(WINDOWS[-1])

    def y(rate):
        rate = max(rate, bottom)
        return TOP + plot_h * (1 - (math.log10(rate) - math.log10(bottom)) / (math.log10(top) - math.log10(bottom)))

    parts = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" font-family="sans-serif" '
             'font-size="12">' % (WIDTH, HEIGHT), '<rect width="100%" height="100%" fill="white"/>']
    for window in WINDOWS:
        parts.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#ddd"/>' % (x(window), TOP, x(window),
                                                                                   TOP + plot_h))
        parts.append('<text x="%.1f" y="%d" text-anchor="middle">%d</text>' % (x(window), TOP + plot_h + 18, window))
    decade = bottom
    while decade <= top:
        parts.append('<line x1="%d" y1="%.1f" x2="%d" y2="%.1f" stroke="#ddd"/>' % (LEFT, y(decade), LEFT + plot_w,
                                                                                   y(decade)))
        parts.append('<text x="%d" y="%.1f" text-anchor="end">%g</text>' % (LEFT - 6, y(decade) + 4, decade))
        decade *= 10
    parts.append('<text x="%.1f" y="%d" text-anchor="middle">window (messages in flight)</text>'
                 % (LEFT + plot_w / 2, HEIGHT - 15))
    parts.append('<text transform="translate(20,%.1f) rotate(-90)" text-anchor="middle">messages a second</text>'
                 % (TOP + plot_h / 2))
    legend_y = TOP + 10
    for (rule, name, dash), loss in [(r, l) for r in RULES for l in LOSSES]:
        rows = curves[(rule, loss)]
        colour = COLOURS[loss]
        line = " ".join("%.1f,%.1f" % (x(r["window"]), y(r["model"])) for r in rows)
        parts.append('<polyline points="%s" fill="none" stroke="%s" stroke-dasharray="%s"/>' % (line, colour, dash))
        for r in rows:
            cx, low, high = x(r["window"]), y(r["rate"] - 3 * r["rate_se"]), y(r["rate"] + 3 * r["rate_se"])
            parts.append('<line x1="%.1f" y1="%.1f" x2="%.1f" y2="%.1f" stroke="%s"/>' % (cx, low, cx, high, colour))
            parts.append('<circle cx="%.1f" cy="%.1f" r="3" fill="%s"><title>%s, %d %%, window %d: %.0f/s '
                         '(model %.0f/s)</title></circle>' % (cx, y(r["rate"]), colour, name, loss, r["window"],
                                                              r["rate"], r["model"]))
        parts.append('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="%s" stroke-dasharray="%s"/>'
                     % (WIDTH - RIGHT + 15, legend_y, WIDTH - RIGHT + 45, legend_y, colour, dash))
        parts.append('<text x="%d" y="%d">%s, %d %%</text>' % (WIDTH - RIGHT + 50, legend_y + 4, name, loss))
        legend_y += 18
    parts.append('<text x="%d" y="%d">lines: model</text>' % (WIDTH - RIGHT + 15, legend_y + 10))
    parts.append('<text x="%d" y="%d">points: laboratory,</text>' % (WIDTH - RIGHT + 15, legend_y + 28))
    parts.append('<text x="%d" y="%d">bars of 3 standard errors</text>' % (WIDTH - RIGHT + 15, legend_y + 44))
    parts.append('</svg>')
    with open(out_path, "w") as out:
        out.write("\n".join(parts) + "\n")


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit("usage: window_figure.py ZAVIK_LAB OUT.svg [MESSAGES]")
    lab, out_path = sys.argv[1], sys.argv[2]
    messages = int(sys.argv[3]) if len(sys.argv) == 4 else 10000
    curves = {}
    for rule, name, _ in RULES:
        for loss in LOSSES:
            curves[(rule, loss)] = sweep(lab, rule, loss, messages)
            for r in curves[(rule, loss)]:
                print("%-17s %3d %%  window %2d  %8.1f/s  model %8.1f/s  z %5.2f"
                      % (name, loss, r["window"], r["rate"], r["model"], r["z"]))
    draw(curves, out_path)


if __name__ == "__main__":
    main()
