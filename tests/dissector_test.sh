#!/usr/bin/env bash
# The Wireshark dissector on a capture written by hand, both modes' kinds in
# one session: each frame's kind from its flags (the connection ACK where the
# frames before it tell), its direction and unsigned numbers in the Info
# column, and Wireshark's expert information on copies, resends and repeated
# answers.  Exits 77 (skipped) without tshark.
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
MALFORMED|client to server|0|client $arrow server MALFORMED flags SYN, ACK, FIN|"
if [ "$(cat "$work/decoded")" != "$expected" ]; then
    echo "FAIL: the dissector decodes"
    diff <(echo "$expected") "$work/decoded" || true
    exit 1
fi
echo "the dissector names and marks all $(wc -l <"$work/decoded") frames as expected"
