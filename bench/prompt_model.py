#!/usr/bin/env python3
"""The expected time per message with prompt returns (bench/README.md derives it).

Each datagram is lost with probability p each way; a try gets through with
q = (1 - p)^2.  Round 0 has two tries, every later round one, a period P
apart; a message that gets through in round K returns at c + P K.

  python3 prompt_model.py count RATE PERIOD_MS C_MEAN_US C_SD_US
prints the number of messages that brings one standard error of the mean to
at most 3 % of it, with a fifth more as a margin for the sample's own spread.
"""
import math
import sys

RELATIVE_SE = 0.03
MARGIN = 1.2


def rounds(p):
    """E[K] and Var[K] for a loss p in each direction."""
    q = (1 - p) ** 2
    fail0 = (1 - q) ** 2                      # both copies of round 0 fail: 1 - s0
    mean = fail0 / q
    second_moment = fail0 * (2 - q) / q ** 2  # K = 1 + G beyond round 0, G geometric
    return mean, second_moment - mean ** 2


def seconds(p, period_s, c_s, c_var_s2=0.0):
    """E[T] and Var[T] in seconds."""
    mean_k, var_k = rounds(p)
    return c_s + period_s * mean_k, c_var_s2 + period_s ** 2 * var_k


def needed_count(p, period_s, c_s, c_var_s2=0.0):
    mean, var = seconds(p, period_s, c_s, c_var_s2)
    return math.ceil(MARGIN * var / (RELATIVE_SE * mean) ** 2)


if __name__ == "__main__":
    if len(sys.argv) != 6 or sys.argv[1] != "count":
        sys.exit("usage: prompt_model.py count RATE PERIOD_MS C_MEAN_US C_SD_US")
    rate, period_ms, c_us, c_sd_us = (float(a) for a in sys.argv[2:])
    print(needed_count(rate / 100, period_ms / 1e3, c_us / 1e6, (c_sd_us / 1e6) ** 2))
