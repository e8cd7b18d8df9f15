#!/usr/bin/env bash
# zavik-view's pages in a real browser: makes the inputs (a lossy run of the
# programs, a lossy session-mode run with a close and a reset, laboratory
# runs with their event logs and a capture, lossy runs with several messages
# in flight, of the programs and of the laboratory, beside the real runs
# kept in tests/fixtures/window/, a laboratory run with a crash, a broken seed), writes a page of each with
# tools/zavik-view, then opens them in headless Chromium (view_test.js,
# playwright-core from the build's npm packages).  Exits 77 (skipped) only
# when no Chromium is to be had: ZAVIK_CHROMIUM, or chromium on the PATH.
# Usage: view_test.sh SERVER CLIENT ZAVIK_LAB SOURCE_DIR VIEW_BUILD_DIR
set -euo pipefail
server=$(realpath "$1") client=$(realpath "$2") lab=$(realpath "$3") source=$(realpath "$4") view_dir=$(realpath "$5")
browser=${ZAVIK_CHROMIUM:-$(command -v chromium || command -v chromium-browser || true)}
if [ -z "$browser" ] || [ ! -x "$browser" ]; then
    echo "no Chromium (install Debian's chromium, or set ZAVIK_CHROMIUM)"
    exit 77
fi
[ -f "$view_dir/zavik-view-page.html" ] || { echo "FAIL: the page template is not built in $view_dir"; exit 1; }
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
export ZAVIK_VIEW_PAGE=$view_dir/zavik-view-page.html ZAVIK_TRACE=off
view() { "$source/tools/zavik-view" -o "$@" >/dev/null || fail "zavik-view -o $*"; }
messages_queued() { grep -c '"message_queued"' "$1" 2>/dev/null || true; }

# The programs in the default mode, 40 % of the datagrams dropped on each side.
ZAVIK_LOSS=40 ZAVIK_EVENTS=$work/server.jsonl "$server" >/dev/null &
server_pid=$!
sleep 0.3
printf 'bonjour\nhello, ZAVIK\nthird\n' | ZAVIK_LOSS=40 ZAVIK_EVENTS=$work/client.jsonl timeout 60 "$client" >/dev/null ||
    fail "the lossy client did not end with 0"
sleep 0.3
kill -TERM "$server_pid"
wait "$server_pid" || true
view "$work/lossy.html" --title '<b>lossy</b></script><img src=x onerror=alert(1)>' "$work/server.jsonl" "$work/client.jsonl"

# Session mode under loss: a client killed in the middle of its transfer,
# then another that the server's challenge makes answer with a reset, and
# that sends two lines and closes (FIN, FIN-ACK).  Both clients' lines go
# into one log.
export ZAVIK_OPTIONS=session=1
ZAVIK_LOSS=20 ZAVIK_EVENTS=$work/session-server.jsonl "$server" >/dev/null &
server_pid=$!
sleep 0.3
seq -f "line %g" 100000 >"$work/many-lines"
ZAVIK_LOSS=20 ZAVIK_EVENTS=$work/session-client.jsonl "$client" <"$work/many-lines" >/dev/null &
killed_client=$!
for _ in $(seq 300); do [ "$(messages_queued "$work/session-server.jsonl")" -ge 2 ] && break; sleep 0.1; done
[ "$(messages_queued "$work/session-server.jsonl")" -ge 2 ] || fail "the first session client delivered nothing"
kill -KILL "$killed_client"
wait "$killed_client" 2>/dev/null || true
printf 'again\nand again\n' | ZAVIK_LOSS=20 ZAVIK_EVENTS=$work/session-client.jsonl timeout 90 "$client" >/dev/null ||
    fail "the restarted session client did not end with 0"
sleep 0.3
kill -TERM "$server_pid"
wait "$server_pid" || true
unset ZAVIK_OPTIONS
view "$work/session.html" "$work/session-server.jsonl" "$work/session-client.jsonl"

# The laboratory: 10,000 messages at 20 % loss (its event log, both sides
# in one file), and a short run logged and captured at once.
"$lab" --messages 10000 --loss 20 --seed 3 --events "$work/lab" >/dev/null || fail "zavik-lab --messages 10000"
view "$work/lab.html" "$work/lab"
"$lab" --messages 6 --loss 30 --seed 5 --events "$work/short" --pcap "$work/short.pcap" >/dev/null ||
    fail "zavik-lab --pcap"
view "$work/short-logs.html" "$work/short"
view "$work/short-capture.html" "$work/short.pcap"

# Several messages in flight: the programs with a window of 8 under loss
# (go-back-N), the laboratory with selective repeat; and the kept runs.
export ZAVIK_OPTIONS=session=1,window=8,prompt=1,period_ms=50
ZAVIK_LOSS=20 ZAVIK_EVENTS=$work/window-server.jsonl "$server" >/dev/null &
server_pid=$!
sleep 0.3
seq -f "line %g" 200 | ZAVIK_LOSS=20 ZAVIK_EVENTS=$work/window-client.jsonl timeout 90 "$client" >/dev/null ||
    fail "the window client did not end with 0"
sleep 0.3
kill -TERM "$server_pid"
wait "$server_pid" || true
unset ZAVIK_OPTIONS
view "$work/window.html" "$work/window-server.jsonl" "$work/window-client.jsonl"
"$lab" --messages 300 --loss 20 --seed 4 --options session=1,window=16,arq=selective-repeat,prompt=1,period_ms=50 \
    --events "$work/lab-window" >/dev/null || fail "zavik-lab with a window"
view "$work/lab-window.html" "$work/lab-window"
for run in go-back-n selective-repeat; do
    cp "$source/tests/fixtures/window/$run-server.jsonl" "$source/tests/fixtures/window/$run-client.jsonl" "$work/"
    view "$work/$run.html" "$work/$run-server.jsonl" "$work/$run-client.jsonl"
done

# A crash: a laboratory client in session mode that loses its state at
# 0.5 s and connects again.
"$lab" --messages 6 --loss 20 --seed 5 --crash client@0.5 --options session=1 --events "$work/crash" >/dev/null ||
    fail "zavik-lab --crash in session mode"
view "$work/crash.html" "$work/crash"

# A broken seed: late datagrams make the server deliver a message twice; the
# laboratory exits with 1 and logs where the verdict broke.
status=0
"$lab" --seed 1 --late 20:1000-3000 --messages 20 --events "$work/broken" >/dev/null || status=$?
[ "$status" = 1 ] || fail "zavik-lab's broken seed ended with $status, not 1"
grep -q '"verdict_broken"' "$work/broken" || fail "the broken seed's log has no verdict_broken line"
view "$work/broken.html" "$work/broken"

cd "$work"
status=0
NODE_PATH=$view_dir/node_modules ZAVIK_CHROMIUM=$browser ZAVIK_VIEW_WORK=$work \
    node "$source/tests/view/view_test.js" || status=$?
# The real programs' runs differ from one run to the next: a failure shows
# their logs, so that it can be read again (the folder is removed on exit).
if [ "$status" != 0 ]; then
    for log in server.jsonl client.jsonl; do
        echo "---- $log of the lossy run"
        cat "$work/$log"
    done
fi
exit "$status"
