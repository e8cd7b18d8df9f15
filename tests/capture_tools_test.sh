#!/usr/bin/env bash
# Captures a real client and server session on the loopback interface with
# tshark, then checks either what the Wireshark dissector decodes from it
# (mode "dissector") or the sequence chart's arrows and times against the
# capture (mode "chart": a pcap file; mode "chart-default": the file tshark
# writes without options, pcapng with nanosecond timestamps).  Exits 77
# (skipped) without tshark or root.
# Usage: capture_tools_test.sh MODE SERVER CLIENT SOURCE_DIR
set -euo pipefail
mode=$1 server=$2 client=$3 source=$4
if ! command -v tshark >/dev/null || [ "$(id -u)" != 0 ]; then
    echo "needs tshark and root"
    exit 77
fi
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; echo "--- decoded:"; cat "$work/decoded.csv" 2>/dev/null || true; exit 1; }

format=pcap
[ "$mode" = chart-default ] && format=default
source "$source/tools/loopback-capture.sh"
start_loopback_capture "$work/session.pcap" "$work" "$format" || fail "the capture did not start"
"$server" >"$work/server.log" &
server_pid=$!
for _ in $(seq 100); do grep -q "appel de zavik_recv" "$work/server.log" && break; sleep 0.1; done
printf 'abcd\nxy\n' | timeout 60 "$client" >"$work/client.log" || fail "client did not end with 0"
sleep 0.5
kill "$server_pid"
stop_loopback_capture

tshark -r "$work/session.pcap" -X lua_script:"$source/tools/zavik.lua" -Y zavik -T fields -E separator=, \
    -e udp.dstport -e zavik.srcport -e zavik.dstport -e zavik.seq -e zavik.ack \
    -e zavik.flags.syn -e zavik.flags.ack -e zavik.flags.fin -e zavik.len -e zavik.summary \
    2>/dev/null >"$work/decoded.csv"

case $mode in
dissector)
    # The handshake in order, field by field.
    expected_handshake='13563,0,1234,0,4294967295,1,0,0,0,SYN
13564,1234,0,4294967295,0,1,1,0,0,SYN-ACK
13563,0,1234,4294967295,4294967295,0,1,0,0,ACK ack=-1'
    [ "$(head -3 "$work/decoded.csv")" = "$expected_handshake" ] || fail "handshake"
    # Then each message twice and its ACK for each copy; a copy and an ACK
    # may cross, so compare as a set of lines.
    expected_transfer='13563,0,1234,0,4294967295,0,0,0,6,DATA seq=0 len=6
13563,0,1234,0,4294967295,0,0,0,6,DATA seq=0 len=6
13563,0,1234,1,4294967295,0,0,0,4,DATA seq=1 len=4
13563,0,1234,1,4294967295,0,0,0,4,DATA seq=1 len=4
13564,1234,0,4294967295,0,0,1,0,0,ACK ack=0
13564,1234,0,4294967295,0,0,1,0,0,ACK ack=0
13564,1234,0,4294967295,1,0,1,0,0,ACK ack=1
13564,1234,0,4294967295,1,0,1,0,0,ACK ack=1'
    [ "$(tail -n +4 "$work/decoded.csv" | sort)" = "$expected_transfer" ] || fail "transfer"
    text=$(tshark -r "$work/session.pcap" -X lua_script:"$source/tools/zavik.lua" -Y 'zavik.len == 6' \
        -T fields -e zavik.text 2>/dev/null | head -1)
    case $text in abcd*) ;; *) fail "payload text: $text" ;; esac
    echo "dissector decodes $(wc -l <"$work/decoded.csv") datagrams as expected"
    ;;
chart | chart-default)
    magic=$(head -c 4 "$work/session.pcap" | od -An -tx1 | tr -d ' ')
    case $mode:$magic in chart:d4c3b2a1 | chart-default:0a0d0d0a) ;; *) fail "$mode capture begins $magic" ;; esac
    "$source/tools/zavik-chart" "$work/session.pcap" >"$work/chart.svg" || fail "chart tool"
    tshark -r "$work/session.pcap" -Y "udp.dstport == 13563 or udp.dstport == 13564" -T fields -e frame.time_epoch \
        2>/dev/null >"$work/times.txt"
    python3 - "$work/chart.svg" "$work/decoded.csv" "$work/times.txt" <<'PY' || fail "chart arrows"
import csv, sys, xml.etree.ElementTree as ET
ns = {"svg": "http://www.w3.org/2000/svg"}
arrows = [(g.get("data-from"), g.get("data-to"), g.get("data-label"), g.get("data-repeat"))
          for g in ET.parse(sys.argv[1]).getroot().iterfind("svg:g[@class='datagram']", ns)]
decoded = [("client", "server") if row[0] == "13563" else ("server", "client")
           for row in csv.reader(open(sys.argv[2]))]
labels = [row[9] for row in csv.reader(open(sys.argv[2]))]
assert len(arrows) == len(decoded) == 11, (len(arrows), len(decoded))
for (sender, receiver, label, _), (want_from, want_to), want_label in zip(arrows, decoded, labels):
    assert (sender, receiver, label) == (want_from, want_to, want_label), (sender, receiver, label, want_label)
times = [float(g.get("data-time")) for g in ET.parse(sys.argv[1]).getroot().iterfind("svg:g[@class='datagram']", ns)]
assert times == sorted(times), "time must run down"
# Each time is tshark's own reading of the capture, from the first datagram.
epochs = [float(line) for line in open(sys.argv[3])]
assert len(epochs) == len(times), (len(epochs), len(times))
for got, epoch in zip(times, epochs):
    assert abs(got - (epoch - epochs[0])) < 2e-6, (got, epoch - epochs[0])
height = int(ET.parse(sys.argv[1]).getroot().get("height"))
# The chart's scale is 120 px a second, rows at least 26 px apart.
assert height < 200 + 120 * times[-1] + 26 * len(times), (height, times[-1])
data = [a for a in arrows if a[2].startswith("DATA")]
assert [a[3] for a in data] == ["", "copy", "", "copy"], data
print("chart draws %d arrows matching the capture" % len(arrows))
PY
    ;;
*) fail "unknown mode $mode" ;;
esac
