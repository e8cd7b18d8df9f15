#!/usr/bin/env bash
# The placement of the benchmark's one-message rows: a short session of
# bench/prompt_session.sh with the timing client, for each placement that
# tools/bench runs, and each process's CPUs as the client saw them (the
# processor field of every thread at each round's end) against those asked:
# spread, the client on CPU A and the server and every ping-pong's answering
# process on B; shared, all on A.  Then bench/idle_cpus.py's answers to
# ZAVIK_BENCH_CPUS.  Needs root (the session's network namespace).
# Usage: bench_placement_test.sh SERVER TIMED_CLIENT SOURCE_DIR
set -uo pipefail
server=$1 client=$2 source_dir=$3
[ "$(id -u)" = 0 ] || { echo "skipped: needs root for the session's network namespace"; exit 77; }
read -r cpu_a cpu_b < <(python3 -c 'import os; c = sorted(os.sched_getaffinity(0)); print(c[0], c[-1])')
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL  $*"; failures=$((failures + 1)); }

# Each line: a case's name, --cpus, the options, the client flags beyond
# --floor (split at commas, FILE a file named after the flag before it), and
# the CPU expected of the client and of every other process.
cases() {
    [ "$cpu_a" != "$cpu_b" ] &&
        printf '%s\n' "spread $cpu_a,$cpu_b prompt=1 --shaped-floor,FILE,0 $cpu_a $cpu_b" \
            "spread-spinning $cpu_a,$cpu_b prompt=1,spin_us=50 --spinning-floor,FILE,50,--shaped-floor,FILE,50 $cpu_a $cpu_b"
    printf '%s\n' "shared $cpu_a prompt=1 --shaped-floor,FILE,0 $cpu_a $cpu_a" \
        "shared-spinning $cpu_a prompt=1,spin_us=50 --spinning-floor,FILE,50,--shaped-floor,FILE,50 $cpu_a $cpu_a"
}
while read -r name cpus options extra client_cpu other_cpu; do
    flags=()
    IFS=, read -ra words <<<"$extra"
    for word in "${words[@]}"; do
        [ "$word" = FILE ] && word=$work/$name.${flags[-1]#--}.txt
        flags+=("$word")
    done
    if ! timeout 120 unshare -n bash "$source_dir/bench/prompt_session.sh" "$server" "$client" "$options" 0 1000 16 \
        "$work/$name.message.txt" --floor "$work/$name.floor.txt" "${flags[@]}" --cpus "$cpus" \
        --placement "$work/$name.placement.txt" --rounds "$work/$name.rounds.txt" >"$work/$name.out" 2>&1; then
        fail "$name: the session failed: $(tail -3 "$work/$name.out")"
        continue
    fi
    expected="client $client_cpu"$'\n'"floor $other_cpu"$'\n'"server $other_cpu"$'\n'"shaped_floor $other_cpu"
    case $options in *spin_us*) expected+=$'\n'"spinning_floor $other_cpu" ;; esac
    [ "$(cat "$work/$name.placement.txt")" = "$expected" ] ||
        fail "$name: placed $(tr '\n' ';' <"$work/$name.placement.txt"), not $(tr '\n' ';' <<<"$expected")"
    header=$(head -1 "$work/$name.rounds.txt")
    case $header in *" shaped_floor_us shaped_floor_cpu_us") ;; *) fail "$name: rounds without the shaped floor: $header" ;; esac
    [ "$(wc -l <"$work/$name.rounds.txt")" = 3 ] || fail "$name: $(($(wc -l <"$work/$name.rounds.txt") - 1)) rounds, not 2"
    [ "$(wc -l <"$work/$name.shaped-floor.txt" 2>/dev/null)" = 1000 ] ||
        fail "$name: the shaped floor's samples: $(wc -l <"$work/$name.shaped-floor.txt" 2>&1), not 1000"
done < <(cases)

# ZAVIK_BENCH_CPUS: two distinct CPUs this process may use, or a usage error.
allowed_max=$(python3 -c 'import os; print(max(os.sched_getaffinity(0)))')
while read -r given status; do
    out=$(ZAVIK_BENCH_CPUS=$given python3 "$source_dir/bench/idle_cpus.py" 0.01 2>"$work/err")
    got=$?
    [ "$got" = "$status" ] || fail "ZAVIK_BENCH_CPUS=$given: status $got, not $status"
    [ "$status" != 0 ] || [ "$out" = "$given" ] || fail "ZAVIK_BENCH_CPUS=$given: chose $out"
done <<TEXT
$cpu_a,$cpu_b $([ "$cpu_a" != "$cpu_b" ] && echo 0 || echo 2)
$cpu_a,$cpu_a 2
$cpu_a 2
$cpu_a,x 2
$cpu_a,$((allowed_max + 1)) 2
TEXT

[ "$failures" = 0 ] && echo "ok    the placements asked were kept ($(cases | wc -l) sessions)"
[ "$failures" = 0 ]
