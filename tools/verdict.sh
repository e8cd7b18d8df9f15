# What tools/test says at its end: each stage's counts, read from what the
# stage printed, and one closing line.  Sourced by tools/test; its parsing is
# tested on canned output (tests/test_verdict_test.sh).  The verdict follows
# the stages' exit statuses alone: the counts only say what they were.

# ctest_counts LOG: "N passed, S skipped, F failed of T tests" from CTest's
# summary in LOG; status 1 when LOG holds none (the build stopped first).
ctest_counts() {
    local line failed total skipped
    line=$(grep -E '^ *[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+$' "$1" | tail -1)
    [ -n "$line" ] || return 1
    failed=$(sed -E 's/.*, ([0-9]+) tests? failed.*/\1/' <<<"$line")
    total=$(sed -E 's/.* out of ([0-9]+)$/\1/' <<<"$line")
    # CTest counts a skipped test as passed, and lists it under "did not run".
    skipped=$(grep -cE '^[[:space:]]+[0-9]+ - .* \(Skipped\)$' "$1")
    echo "$((total - failed - skipped)) passed, $skipped skipped, $failed failed of $total tests"
}

# model_counts LOG: "N of T as expected" from tools/model-check's lines
# ("ok    ..." or "FAIL  ..." a check); status 1 when it printed none.
model_counts() {
    local ok failed
    ok=$(grep -c '^ok    ' "$1")
    failed=$(grep -c '^FAIL  ' "$1")
    [ $((ok + failed)) -gt 0 ] || return 1
    echo "$ok of $((ok + failed)) model checks as expected"
}

# fuzz_counts LOG: "TARGET N inputs, ..." from tools/fuzz's output, each
# target's libFuzzer statistic of executed inputs; status 1 when there is none.
fuzz_counts() {
    local counts
    counts=$(awk '/^==== fuzz_[a-z_]+ for / { target = $2 }
                  /^stat::number_of_executed_units:/ { printf "%s%s %s inputs", sep, target, $2; sep = ", " }' "$1")
    [ -n "$counts" ] || return 1
    echo "$counts"
}

# print_verdict STATUS STAGE...: each "NAME<TAB>COUNTS" line, then the closing
# line: passed when STATUS is 0, else failed at the last stage given.
print_verdict() {
    local status=$1 entry
    shift
    echo "==== verdict ===="
    for entry in "$@"; do printf '%-13s %s\n' "${entry%%$'\t'*}" "${entry#*$'\t'}"; done
    if [ "$status" -eq 0 ]; then
        echo "tools/test: PASSED: every stage"
    else
        local last=${*: -1}
        echo "tools/test: FAILED at ${last%%$'\t'*} (status $status)"
    fi
}
