#!/usr/bin/env bash
# A client and a server on two hosts of their own, joined through a third
# that relays their datagrams, holding a share of them for 1 to 4 s so that
# late copies overtake new ones, and duplicating others.  In session mode
# every line must arrive exactly once and in order.
# Usage: relay_test.sh SERVER CLIENT SEED
set -u
server=$1 client=$2 seed=$3
. "$(dirname "$0")/support/hosts.sh"
command -v python3 >/dev/null || { echo "needs python3"; exit 77; }
c=zr$$c r=zr$$r s=zr$$s
start_hosts_test
make_host "$c" && make_host "$r" && make_host "$s" || exit 1
join "$c" 10.253.1.2 "$r" 10.253.1.1 && join "$r" 10.253.2.1 "$s" 10.253.2.2 || exit 1
ip netns exec "$r" python3 "$(dirname "$0")/support/relay.py" 10.253.1.1 10.253.1.2 10.253.2.1 10.253.2.2 \
    0.15 1 4 0.15 "$seed" 2>"$work/relay.err" &
options=session=1,period_ms=200  # no prompt returns: the session lasts while held datagrams come back
failed=0
exchange_lines "$server" "$client" "$s" "$options,peer=10.253.2.1" "$c" "$options,peer=10.253.1.1" 30
count() { grep -c "$1" "$work/server.out" "$work/client.out" | awk -F: '{ n += $2 } END { print n }'; }
late=$(count "hors fenetre") answered=$(count "PDU FIN ACK recu, fermeture terminee")
echo "seed $seed: $late late or foreign datagrams dropped on the way, close answered $answered time(s)"
# A late datagram never ends the live connection: no reset taken, no send lost.
lost=$(count "abandon : connexion perdue\|PDU RESET recu")
[ "$lost" = 0 ] || { echo "the live connection was ended $lost time(s)"; failed=1; }
[ -s "$work/relay.err" ] && { echo "relay:"; cat "$work/relay.err"; failed=1; }
[ "$failed" = 1 ] && show_consoles
exit $failed
