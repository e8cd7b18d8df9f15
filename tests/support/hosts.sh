# Hosts of a test's own, for tests that cross a network: network namespaces
# joined by veth pairs, gone when the test ends.  Sourced; needs root.
#   hosts_available        whether this machine lets the test make them
#   make_host NAME         a namespace with loopback up
#   join HOST1 ADDR1 HOST2 ADDR2   a veth pair between two hosts, with addresses (/24)
#   remove_hosts           deletes every host made (call it from the EXIT trap)
#   start_hosts_test       skips (77) without them; makes $work and removes it,
#                          the hosts and the test's background jobs at exit
hosts_made=()
links_made=0
hosts_available() { [ "$(id -u)" = 0 ] && command -v ip >/dev/null && ip netns list >/dev/null 2>&1; }
start_hosts_test() {
    hosts_available || { echo "needs root and ip netns"; exit 77; }
    work=$(mktemp -d)
    trap 'kill $(jobs -p) 2>/dev/null; remove_hosts; rm -rf "$work"' EXIT
}
make_host() {
    ip netns add "$1" || return 1
    hosts_made+=("$1")
    ip -n "$1" link set lo up
}
join() {
    links_made=$((links_made + 1))
    local one=v$$-${links_made}a two=v$$-${links_made}b
    ip link add "$one" netns "$1" type veth peer name "$two" netns "$3" || return 1
    ip -n "$1" addr add "$2/24" dev "$one" && ip -n "$3" addr add "$4/24" dev "$two" || return 1
    ip -n "$1" link set "$one" up && ip -n "$3" link set "$two" up
}
remove_hosts() {
    local host
    for host in "${hosts_made[@]}"; do ip netns del "$host" 2>/dev/null; done
}
# Waits up to SECONDS for PATTERN in FILE.
wait_for_line() {
    local file=$1 pattern=$2 seconds=$3 i
    for i in $(seq $((seconds * 10))); do grep -q "$pattern" "$file" 2>/dev/null && return 0; sleep 0.1; done
    return 1
}
# The server program in host SERVER_HOST and the client in CLIENT_HOST, each
# with its ZAVIK_OPTIONS, the client sending LINES lines; their consoles in
# $work/server.out and $work/client.out.  Sets failed=1 (and says why) when
# the client did not end with status 0 or the server did not show every line
# exactly once and in order.
#   exchange_lines SERVER CLIENT SERVER_HOST SERVER_OPTIONS CLIENT_HOST CLIENT_OPTIONS LINES
exchange_lines() {
    local server=$1 client=$2 server_host=$3 server_options=$4 client_host=$5 client_options=$6 lines=$7 i status
    for i in $(seq 0 $((lines - 1))); do echo "line $i"; done >"$work/input"
    ZAVIK_OPTIONS=$server_options ip netns exec "$server_host" "$server" >"$work/server.out" 2>&1 &
    wait_for_line "$work/server.out" "Attente d'une donnee" 10 || { echo "the server did not start"; failed=1; return; }
    ZAVIK_OPTIONS=$client_options timeout 300 ip netns exec "$client_host" "$client" <"$work/input" \
        >"$work/client.out" 2>&1
    status=$?
    wait_for_line "$work/server.out" "Message Recu : line $((lines - 1))$" 10
    [ "$status" = 0 ] || { echo "client ended with status $status"; failed=1; }
    grep "^\[HOVRA\] Message Recu : " "$work/server.out" | sed 's/^\[HOVRA\] Message Recu : //' >"$work/received"
    if ! cmp -s "$work/input" "$work/received"; then
        echo "lines received differ from lines sent:"; diff "$work/input" "$work/received" | head -20; failed=1
    fi
}
# Both consoles' last lines, for a failed test.
show_consoles() {
    echo "==== server ===="; tail -80 "$work/server.out"; echo "==== client ===="; tail -80 "$work/client.out"
}
