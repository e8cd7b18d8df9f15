#!/usr/bin/env bash
# One session of the server program and the timing client (timed_client)
# with prompt returns, in the network namespace this script runs in:
# nftables drops RATE % of the datagrams arriving at each side, the client
# sends COUNT timed messages of SIZE bytes (after a few untimed ones) and
# writes each zavik_send's duration in microseconds to OUT; the client's
# further flags (--floor, --spinning-floor, --rounds) add, in turns, the
# round trips of bare UDP ping-pongs of the same sizes and a line a round,
# with the server's CPU time.  OPTIONS is the ZAVIK_OPTIONS of both sides.
# The trace is off where ZAVIK_TRACE=off is known, and goes to /dev/null in
# any case; with ZAVIK_BENCH_TRACE=on it is left on (into /dev/null).  Given
# the client flag --cpus A,B the server runs pinned to CPU B (to A given
# --cpus A), as the client pins itself to A.
# Usage: prompt_session.sh SERVER CLIENT OPTIONS RATE COUNT SIZE OUT [CLIENT_FLAG...]
set -euo pipefail
server=$1 client=$2 options=$3 rate=$4 count=$5 size=$6
shift 6
ip link set lo up
. "$(dirname "$0")/kernel_loss.sh"
drop_at_input "$rate"
export ZAVIK_OPTIONS=$options
if [ "${ZAVIK_BENCH_TRACE:-off}" = on ]; then unset ZAVIK_TRACE; else export ZAVIK_TRACE=off; fi
pinned=()
for ((at = 1; at < $#; at++)); do
    if [ "${!at}" = --cpus ]; then
        next=$((at + 1))
        pinned=(taskset -c "${!next##*,}")
    fi
done
trap 'kill $(jobs -p) 2>/dev/null || true' EXIT
"${pinned[@]}" "$server" >/dev/null &
server_pid=$!
sleep 0.3
"$client" "$count" "$size" 20 "$@" --server "$server_pid" >/dev/null
