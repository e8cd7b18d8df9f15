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
if [ "$loss" != 0 ] && ! command -v nft >/dev/null; then echo "needs nftables"; exit 77; fi
a=zp$$a b=zp$$b
start_hosts_test
make_host "$a" && make_host "$b" && join "$a" 10.251.0.1 "$b" 10.251.0.2 || exit 1
if [ "$loss" != 0 ]; then
    for ns in "$a" "$b"; do
        ip netns exec "$ns" nft add table inet loss &&
            ip netns exec "$ns" nft add chain inet loss input '{ type filter hook input priority 0; }' &&
            ip netns exec "$ns" nft add rule inet loss input udp sport '{13563, 13564}' numgen random mod 100 '<' "$loss" drop ||
            exit 1
    done
fi

failed=0
exchange_lines "$server" "$client" "$a" peer=10.251.0.2,prompt=1,period_ms=100 "$b" peer=10.251.0.1,prompt=1,period_ms=100 20
grep -q "IP Address: 10.251.0.2" "$work/server.out" || { echo "the server did not name its peer's address"; failed=1; }
[ "$failed" = 1 ] && show_consoles
exit $failed
