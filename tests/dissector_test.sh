#!/usr/bin/env bash
# The Wireshark dissector on a capture written by hand, both modes' kinds in
# one session: each frame's kind from its flags (the connection ACK where the
# frames before it tell), its direction and unsigned numbers in the Info
# column, and Wireshark's expert information on copies, resends and repeated
# answers.  Then two sessions of several messages in flight, numbered modulo
# 2^seq_bits: their ACKs named cumulative or selective as the preference
# zavik.arq tells, with the number they acknowledge, and a repeated number a
# resend; without the preference, named as before.  Exits 77 (skipped)
# without tshark.
# Usage: dissector_test.sh SOURCE_DIR
set -euo pipefail
source=$1
command -v tshark >/dev/null || { echo "needs tshark"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# (seconds, to the server?, seq, ack_num, syn, ack, fin, payload)
python3 "$source/tests/support/zavik_pcap.py" "$work/session.pcap" <<'DATAGRAMS'
[
 (0.0, True, 3000000000, 0, 1, 0, 0, b""),
 (1.0, True, 3000000000, 0, 1, 0, 0, b""),
 (1.0002, False, 2000000000, 3000000001, 1, 1, 0, b""),
 (1.0003, True, 3000000001, 2000000001, 0, 1, 0, b""),
 (1.0004, True, 3000000001, 2000000001, 0, 0, 0, b"abcd\n\0"),
 (1.0005, True, 3000000001, 2000000001, 0, 0, 0, b"abcd\n\0"),
 (1.0006, False, 2000000001, 3000000002, 0, 1, 0, b""),
 (1.0007, False, 2000000001, 3000000002, 0, 1, 0, b""),
 (2.0, True, 3000000002, 2000000001, 0, 0, 0, b"xy\n\0"),
 (3.0, True, 3000000002, 2000000001, 0, 0, 0, b"xy\n\0"),
 (3.0002, False, 2000000001, 3000000003, 0, 1, 0, b""),
 (4.0, True, 3000000003, 2000000001, 0, 0, 1, b""),
 (4.0002, False, 0, 3000000004, 0, 1, 1, b""),
 (5.0, False, 0, 3000000003, 1, 0, 1, b""),
 (6.0, True, 4294967295, 4294967295, 0, 1, 0, b""),
 (6.1, True, 0, 0, 1, 1, 1, b""),
]
DATAGRAMS

tshark -r "$work/session.pcap" -X lua_script:"$source/tools/zavik.lua" -Y zavik -T fields -E separator='|' \
    -e zavik.kind -e zavik.direction -e zavik.seq -e _ws.col.Info -e _ws.expert.message 2>"$work/errors" \
    >"$work/decoded" || { echo "FAIL: tshark could not decode the capture:"; grep -v "Running as" "$work/errors"; exit 1; }

arrow=$'\u2192'
expected="SYN|client to server|3000000000|client $arrow server SYN seq=3000000000|
SYN|client to server|3000000000|client $arrow server SYN seq=3000000000 [resend]|Resend: the same datagram again after a period without an answer
SYN-ACK|server to client|2000000000|server $arrow client SYN-ACK seq=2000000000 ack=3000000001|
CONN-ACK|client to server|3000000001|client $arrow server CONN-ACK ack=2000000001|
DATA|client to server|3000000001|client $arrow server DATA seq=3000000001 len=6|
DATA|client to server|3000000001|client $arrow server DATA seq=3000000001 len=6 [second copy]|Second copy: the same datagram sent at once
ACK|server to client|2000000001|server $arrow client ACK ack=3000000002|
ACK|server to client|2000000001|server $arrow client ACK ack=3000000002 [repeated]|Repeated answer: the same answer to a copy or a resend
DATA|client to server|3000000002|client $arrow server DATA seq=3000000002 len=4|
DATA|client to server|3000000002|client $arrow server DATA seq=3000000002 len=4 [resend]|Resend: the same datagram again after a period without an answer
ACK|server to client|2000000001|server $arrow client ACK ack=3000000003|
FIN|client to server|3000000003|client $arrow server FIN seq=3000000003|
FIN-ACK|server to client|0|server $arrow client FIN-ACK ack=3000000004|
RST|server to client|0|server $arrow client RST ack=3000000003|
CONN-ACK|client to server|4294967295|client $arrow server CONN-ACK ack=4294967295|
OTHER|client to server|0|client $arrow server OTHER flags SYN, ACK, FIN|"
if [ "$(cat "$work/decoded")" != "$expected" ]; then
    echo "FAIL: the dissector decodes"
    diff <(echo "$expected") "$work/decoded" || true
    exit 1
fi
echo "the dissector names and marks all $(wc -l <"$work/decoded") frames as expected"

# A window's frames: (seconds, to the server?, seq, ack_num, syn, ack, fin, payload).
# Go-back-N, seq_bits=4: the ACK of 15 (ack=0) is lost, so the ACK of 0
# (ack=1) acknowledges both; the message numbered 0 is resent 50 ms later
# and acknowledged again.
python3 "$source/tests/support/zavik_pcap.py" "$work/go-back-n.pcap" <<'DATAGRAMS'
[
 (0.0, True, 7, 0, 1, 0, 0, b""),
 (0.0002, False, 5, 8, 1, 1, 0, b""),
 (0.0003, True, 8, 6, 0, 1, 0, b""),
 (0.0005, True, 14, 6, 0, 0, 0, b"m1\n\0"),
 (0.0006, True, 15, 6, 0, 0, 0, b"m2\n\0"),
 (0.0007, True, 0, 6, 0, 0, 0, b"m3\n\0"),
 (0.0008, False, 6, 15, 0, 1, 0, b""),
 (0.0009, False, 6, 1, 0, 1, 0, b""),
 (0.0507, True, 0, 6, 0, 0, 0, b"m3\n\0"),
 (0.0509, False, 6, 1, 0, 1, 0, b""),
]
DATAGRAMS
# Selective repeat, seq_bits=3: the SYN-ACK numbered 7 makes the connection
# ACK's ack=0; the message numbered 6 is lost, 7 acknowledged by itself
# (ack=0), then 6 resent and acknowledged (ack=7).
python3 "$source/tests/support/zavik_pcap.py" "$work/selective.pcap" <<'DATAGRAMS'
[
 (0.0, True, 1, 0, 1, 0, 0, b""),
 (0.0002, False, 7, 2, 1, 1, 0, b""),
 (0.0003, True, 2, 0, 0, 1, 0, b""),
 (0.0005, True, 6, 0, 0, 0, 0, b"a\n\0"),
 (0.0006, True, 7, 0, 0, 0, 0, b"b\n\0"),
 (0.0008, False, 0, 0, 0, 1, 0, b""),
 (0.0505, True, 6, 0, 0, 0, 0, b"a\n\0"),
 (0.0507, False, 0, 7, 0, 1, 0, b""),
]
DATAGRAMS

# decode CAPTURE [tshark -o ...]: each frame's kind, ACK kind, acknowledged number, Info and expert message.
decode() {
    local capture=$1
    shift
    tshark -r "$capture" -X lua_script:"$source/tools/zavik.lua" "$@" -Y zavik -T fields -E separator='|' \
        -e zavik.kind -e zavik.ack_kind -e zavik.acknowledged -e zavik.summary -e _ws.col.Info -e _ws.expert.message \
        2>"$work/errors" || {
        echo "FAIL: tshark could not decode $capture:"
        grep -v "Running as" "$work/errors"
        exit 1
    }
}
expect() {
    local name=$1 expected=$2 decoded=$3
    if [ "$decoded" != "$expected" ]; then
        echo "FAIL: the dissector decodes $name"
        diff <(echo "$expected") <(echo "$decoded") || true
        exit 1
    fi
}

resend="Resend: the same datagram again after a period without an answer"
repeat="Repeated answer: the same answer to a copy or a resend"
expect "go-back-N with -o zavik.arq:go-back-n -o zavik.seq_bits:4" \
"SYN|||SYN|client $arrow server SYN seq=7|
SYN-ACK|||SYN-ACK|server $arrow client SYN-ACK seq=5 ack=8|
CONN-ACK|||ACK ack=6|client $arrow server CONN-ACK ack=6|
DATA|||DATA seq=14 len=4|client $arrow server DATA seq=14 len=4|
DATA|||DATA seq=15 len=4|client $arrow server DATA seq=15 len=4|
DATA|||DATA seq=0 len=4|client $arrow server DATA seq=0 len=4|
ACK|cumulative|14|ACK ack=15 cumulative|server $arrow client ACK ack=15 cumulative, up to 14|
ACK|cumulative|0|ACK ack=1 cumulative|server $arrow client ACK ack=1 cumulative, up to 0|
DATA|||DATA seq=0 len=4|client $arrow server DATA seq=0 len=4 [resend]|$resend
ACK|cumulative|0|ACK ack=1 cumulative|server $arrow client ACK ack=1 cumulative, up to 0 [repeated]|$repeat" \
    "$(decode "$work/go-back-n.pcap" -o zavik.arq:go-back-n -o zavik.seq_bits:4)"

expect "selective repeat with -o zavik.arq:selective-repeat -o zavik.seq_bits:3" \
"SYN|||SYN|client $arrow server SYN seq=1|
SYN-ACK|||SYN-ACK|server $arrow client SYN-ACK seq=7 ack=2|
CONN-ACK|||ACK ack=0|client $arrow server CONN-ACK ack=0|
DATA|||DATA seq=6 len=3|client $arrow server DATA seq=6 len=3|
DATA|||DATA seq=7 len=3|client $arrow server DATA seq=7 len=3|
ACK|selective|7|ACK ack=0 selective|server $arrow client ACK ack=0 selective, of 7|
DATA|||DATA seq=6 len=3|client $arrow server DATA seq=6 len=3 [resend]|$resend
ACK|selective|6|ACK ack=7 selective|server $arrow client ACK ack=7 selective, of 6|" \
    "$(decode "$work/selective.pcap" -o zavik.arq:selective-repeat -o zavik.seq_bits:3)"

# Unset, the window's frames are named as any others: no ACK kind, a repeat
# within half a second a second copy, and the connection ACK of a wrapped
# number not told (numbers of 32 bits).
expect "go-back-N without the preference" \
"SYN|||SYN|client $arrow server SYN seq=7|
SYN-ACK|||SYN-ACK|server $arrow client SYN-ACK seq=5 ack=8|
CONN-ACK|||ACK ack=6|client $arrow server CONN-ACK ack=6|
DATA|||DATA seq=14 len=4|client $arrow server DATA seq=14 len=4|
DATA|||DATA seq=15 len=4|client $arrow server DATA seq=15 len=4|
DATA|||DATA seq=0 len=4|client $arrow server DATA seq=0 len=4|
ACK|||ACK ack=15|server $arrow client ACK ack=15|
ACK|||ACK ack=1|server $arrow client ACK ack=1|
DATA|||DATA seq=0 len=4|client $arrow server DATA seq=0 len=4 [second copy]|Second copy: the same datagram sent at once
ACK|||ACK ack=1|server $arrow client ACK ack=1 [repeated]|$repeat" \
    "$(decode "$work/go-back-n.pcap")"
expect "selective repeat without the preference" \
"ACK|||ACK ack=0|client $arrow server ACK ack=0|" \
    "$(decode "$work/selective.pcap" | sed -n 3p)"
echo "the dissector names a window's ACKs by the preference, and as before without it"

# Payloads as a peer may send them: without a trailing NUL (the text is the
# whole payload, its newline escaped by tshark), with a NUL inside (the text
# ends there), and a single byte.  Each keeps its text and its expert
# information, where a Lua error would take both.
python3 "$source/tests/support/zavik_pcap.py" "$work/payloads.pcap" <<'DATAGRAMS'
[
 (1.0, True, 1, 2, 0, 0, 0, b"abcd\n"),
 (1.0001, True, 1, 2, 0, 0, 0, b"abcd\n"),
 (2.0, True, 2, 2, 0, 0, 0, b"x\0yz"),
 (3.0, True, 2, 2, 0, 0, 0, b"x\0yz"),
 (4.0, True, 3, 2, 0, 0, 0, b"q"),
]
DATAGRAMS
copy="Second copy: the same datagram sent at once"
expect "payloads without a trailing NUL" \
"DATA|abcd\\n|client $arrow server DATA seq=1 len=5|
DATA|abcd\\n|client $arrow server DATA seq=1 len=5 [second copy]|$copy
DATA|x|client $arrow server DATA seq=2 len=4|
DATA|x|client $arrow server DATA seq=2 len=4 [resend]|$resend
DATA|q|client $arrow server DATA seq=3 len=1|" \
    "$(tshark -r "$work/payloads.pcap" -X lua_script:"$source/tools/zavik.lua" -Y zavik -T fields -E separator='|' \
        -e zavik.kind -e zavik.text -e _ws.col.Info -e _ws.expert.message 2>"$work/errors")"
echo "the dissector shows payloads without a trailing NUL, their text and their copies"
