#!/usr/bin/env bash
# One measured session of the real programs, in the network namespace this
# script runs in: nftables drops RATE % of the datagrams arriving at each
# side, the client sends LINES lines; prints "RATE LINES SECONDS_PER_MESSAGE",
# timed from the established connection to the client's end.
# Usage: e2e_session.sh SERVER CLIENT RATE LINES
set -euo pipefail
server=$1 client=$2 rate=$3 lines=$4
ip link set lo up
. "$(dirname "$0")/kernel_loss.sh"
drop_at_input "$rate"
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
"$server" >/dev/null &
sleep 0.3
seq 1 "$lines" | sed 's/^/message /' >"$work/input"
"$client" <"$work/input" >"$work/client.log" &
client_pid=$!
until grep -q "Connexion du socket ZAVIK: OK" "$work/client.log" 2>/dev/null; do sleep 0.005; done
start=$(date +%s.%N)
wait "$client_pid"
end=$(date +%s.%N)
awk -v s="$start" -v e="$end" -v r="$rate" -v n="$lines" 'BEGIN { printf "%d %d %.6f\n", r, n, (e - s) / n }'
