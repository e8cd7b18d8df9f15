#!/usr/bin/env bash
# CPU time of a server that waits SECONDS with no client, in this namespace.
# Prints "SECONDS CPU_SECONDS".
set -euo pipefail
server=$1 seconds=$2
ip link set lo up
"$server" >/dev/null &
pid=$!
sleep "$seconds"
read -r -a stat </proc/$pid/stat
kill "$pid"
ticks=$(getconf CLK_TCK)
awk -v s="$seconds" -v u="${stat[13]}" -v k="${stat[14]}" -v t="$ticks" 'BEGIN { printf "%d %.3f\n", s, (u + k) / t }'
