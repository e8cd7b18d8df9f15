#!/usr/bin/env bash
# One session of the server program and the counting client (window_client)
# in the network namespace this script runs in, no loss: the client sends
# WARMUP untimed messages of SIZE bytes, then COUNT in turns of TURN, and
# writes a line a round to OUT (messages a second and CPU time a message);
# its further flags (--floor WINDOW, --rss FILE) add turns of a bare UDP pair
# with that window and the resident sizes at each turn's end.  OPTIONS is the
# ZAVIK_OPTIONS of both sides; the trace is off (ZAVIK_TRACE=off), the
# server's own lines go to /dev/null.
# Usage: window_session.sh SERVER CLIENT OPTIONS COUNT SIZE TURN WARMUP OUT [CLIENT_FLAG...]
set -euo pipefail
server=$1 client=$2 options=$3 count=$4 size=$5 turn=$6 warmup=$7 out=$8
shift 8
ip link set lo up
export ZAVIK_OPTIONS=$options ZAVIK_TRACE=off
trap 'kill $(jobs -p) 2>/dev/null || true' EXIT
"$server" >/dev/null &
server_pid=$!
sleep 0.3
"$client" "$count" "$size" "$turn" "$warmup" "$out" --server "$server_pid" "$@" >/dev/null
