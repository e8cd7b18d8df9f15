# Sourced by the session benchmarks: drops RATE % of the datagrams arriving
# at each role's UDP port, with nftables on the input hook of the network
# namespace the benchmark runs in (and dies with).
#   drop_at_input RATE
drop_at_input() {
    local rate=$1 port
    [ "$rate" -gt 0 ] || return 0
    nft add table inet zavik_bench
    nft add chain inet zavik_bench input '{ type filter hook input priority 0; }'
    for port in 13563 13564; do
        nft add rule inet zavik_bench input udp dport $port numgen random mod 100 "<" "$rate" drop
    done
}
