# Hosts of a test's own, for tests that cross a network: network namespaces
# joined by veth pairs, gone when the test ends.  Sourced; needs root.
#   hosts_available        whether this machine lets the test make them
#   make_host NAME         a namespace with loopback up
#   join HOST1 ADDR1 HOST2 ADDR2   a veth pair between two hosts, with addresses (/24)
#   remove_hosts           deletes every host made (call it from the EXIT trap)
hosts_made=()
links_made=0
hosts_available() { [ "$(id -u)" = 0 ] && command -v ip >/dev/null && ip netns list >/dev/null 2>&1; }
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
