#!/usr/bin/env bash
# A server and a client on two hosts of their own: two network namespaces
# joined by a veth pair, each with its own address, made by this test and
# gone with it.  With peer=HOST each side sends to the other's address and
# takes datagrams only from it.  Every line must arrive exactly once and in
# order, with and without nftables loss on the input hook.
# Usage: peer_test.sh SERVER CLIENT [LOSS_PERCENT]
set -u
server=$1 client=$2 loss=${3:-0}
. "$(dirname "$0")/support/hosts.sh"
hosts_available || { echo "needs root and ip netns"; exit 77; }
if [ "$loss" != 0 ] && ! command -v nft >/dev/null; then echo "needs nftables"; exit 77; fi
a=zp$$a b=zp$$b
work=$(mktemp -d)
cleanup() {
    [ -n "${server_pid:-}" ] && kill "$server_pid" 2>/dev/null
    remove_hosts
    rm -rf "$work"
}
trap cleanup EXIT
make_host "$a" && make_host "$b" && join "$a" 10.251.0.1 "$b" 10.251.0.2 || exit 1
if [ "$loss" != 0 ]; then
    for ns in "$a" "$b"; do
        ip netns exec "$ns" nft add table inet loss &&
            ip netns exec "$ns" nft add chain inet loss input '{ type filter hook input priority 0; }' &&
            ip netns exec "$ns" nft add rule inet loss input udp sport '{13563, 13564}' numgen random mod 100 '<' "$loss" drop ||
            exit 1
    done
fi

lines=20
for i in $(seq 0 $((lines - 1))); do echo "line $i"; done >"$work/input"
ZAVIK_OPTIONS=peer=10.251.0.2,prompt=1,period_ms=100 ip netns exec "$a" "$server" >"$work/server.out" 2>&1 &
server_pid=$!
wait_for_line "$work/server.out" "Attente d'une donnee" 10
ZAVIK_OPTIONS=peer=10.251.0.1,prompt=1,period_ms=100 timeout 120 ip netns exec "$b" "$client" <"$work/input" >"$work/client.out" 2>&1
status=$?
wait_for_line "$work/server.out" "Message Recu : line $((lines - 1))$" 10
failed=0
[ "$status" = 0 ] || { echo "client ended with status $status"; failed=1; }
grep "^\[HOVRA\] Message Recu : " "$work/server.out" | sed 's/^\[HOVRA\] Message Recu : //' >"$work/received"
if ! cmp -s "$work/input" "$work/received"; then
    echo "lines received differ from lines sent:"; diff "$work/input" "$work/received" | head -20; failed=1
fi
grep -q "IP Address: 10.251.0.2" "$work/server.out" || { echo "the server did not name its peer's address"; failed=1; }
if [ "$failed" = 1 ]; then
    echo "==== server ===="; tail -60 "$work/server.out"; echo "==== client ===="; tail -60 "$work/client.out"
fi
exit $failed
