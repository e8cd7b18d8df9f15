#!/usr/bin/env bash
# tools/test's closing verdict.  The counts, read from canned output of
# CTest, tools/model-check and tools/fuzz (tools/verdict.sh); and a copy of
# tools/test in a tree of its own, with stand-ins for cmake, the model checks
# and the fuzzing: its last lines and its exit status, when every stage
# passes and when one fails (which ends the suite there, its status kept).
# Usage: test_verdict_test.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL  $*"; failures=$((failures + 1)); }
# shellcheck source=../tools/verdict.sh
source "$source_dir/tools/verdict.sh"

# counts FUNCTION NAME EXPECTED TEXT: FUNCTION on TEXT says EXPECTED ("" for
# none: status 1).
counts() {
    local function=$1 name=$2 expected=$3 got status
    printf '%s\n' "$4" >"$work/canned"
    got=$("$function" "$work/canned")
    status=$?
    if [ -z "$expected" ]; then
        [ "$status" = 1 ] && [ -z "$got" ] || fail "$name: '$got' (status $status), not none"
    else
        [ "$status" = 0 ] && [ "$got" = "$expected" ] || fail "$name: '$got' (status $status), not '$expected'"
    fi
}

counts ctest_counts "every test passed" "652 passed, 0 skipped, 0 failed of 652 tests" "\
652/652 Test #492: StaticChecks.ClangTidy ......   Passed   55.55 sec

100% tests passed, 0 tests failed out of 652

Label Time Summary:
fast      =   3.80 sec*proc (278 tests)

Total Test time (real) = 104.50 sec"
counts ctest_counts "skipped tests are not counted passed" "647 passed, 2 skipped, 1 failed of 650 tests" "\
 99% tests passed, 1 tests failed out of 650

Total Test time (real) = 320.01 sec

The following tests did not run:
	 98 - CaptureTools.dissector (Skipped)
	462 - InstalledPackage.NamesManualPagesAndLicence (Skipped)

The following tests FAILED:
	 17 - Engine.SendsTwice (Failed)
Errors while running CTest"
counts ctest_counts "one test of one" "0 passed, 0 skipped, 1 failed of 1 tests" "  0% tests passed, 1 test failed out of 1"
counts ctest_counts "a build that stopped before the tests" "" "\
/work/src/zavik/engine.cpp:12:3: error: expected ';'
gmake: *** [Makefile:146: all] Error 2"
counts model_counts "model checks, faults found and rules holding" "3 of 4 model checks as expected" "\
ok    alternating-bit (safety) holds: errors: 0; 1203 states, stored; 2 s
ok    no-reack (liveness) finds the fault: acceptance cycle; 1 s
FAIL  window-gbn (safety) should hold: errors: 1; 3 s
ok    session (liveness) holds: errors: 0; 9 s
4 model checks in 12 s, 4 at a time"
counts model_counts "no model check printed" "" "spin: not found"
counts fuzz_counts "both fuzz targets" "fuzz_wire 1843205 inputs, fuzz_process 402117 inputs" "\
==== fuzz_wire for 60s ====
#2	INITED cov: 120 ft: 130 corp: 8/120b exec/s: 0 rss: 30Mb
Done 1843205 runs in 61 second(s)
stat::number_of_executed_units: 1843205
stat::new_units_added:  3
==== fuzz_process for 60s ====
Done 402117 runs in 61 second(s)
stat::number_of_executed_units: 402117"
counts fuzz_counts "a fuzz build that failed" "" "CMake Error: no clang"

# The whole script, on stand-ins.  cmake prints a workflow's CTest summary
# and fails for the preset STAND_IN_FAILS names; tools/model-check and
# tools/fuzz print as theirs do.
tree=$work/tree
mkdir -p "$tree/tools" "$work/bin"
cp "$source_dir/tools/test" "$source_dir/tools/verdict.sh" "$source_dir/tools/version.sh" "$tree/tools/"
echo 'install_missing_packages() { :; }' >"$tree/tools/packages.sh"
cat >"$work/bin/cmake" <<'SH'
#!/bin/sh
preset=$3
echo "stand-in workflow $preset"
if [ "$preset" = "$STAND_IN_FAILS" ]; then
    echo "97% tests passed, 2 tests failed out of 60"
    exit 8
fi
echo "100% tests passed, 0 tests failed out of 60"
SH
printf '#!/bin/sh\necho "ok    rule (safety) holds: errors: 0"\necho "1 model checks in 1 s, 1 at a time"\n' \
    >"$tree/tools/model-check"
printf '#!/bin/sh\necho "==== fuzz_wire for ${1}s ===="\necho "stat::number_of_executed_units: 77"\n' >"$tree/tools/fuzz"
chmod +x "$work/bin/cmake" "$tree/tools/model-check" "$tree/tools/fuzz" "$tree/tools/test"

# run FAILS: the stand-in tree's tools/test, its output in $work/out.
run() {
    PATH=$work/bin:$PATH STAND_IN_FAILS=$1 ZAVIK_FUZZ_SECONDS=3 "$tree/tools/test" >"$work/out" 2>"$work/err" </dev/null
}

run none
status=$?
[ "$status" = 0 ] || fail "every stage passing: status $status: $(cat "$work/err")"
expected="==== verdict ====
default       60 passed, 0 skipped, 0 failed of 60 tests
asan          60 passed, 0 skipped, 0 failed of 60 tests
tsan          60 passed, 0 skipped, 0 failed of 60 tests
model checks  1 of 1 model checks as expected
fuzzing       fuzz_wire 77 inputs
tools/test: PASSED: every stage"
[ "$(tail -7 "$work/out")" = "$expected" ] || { fail "every stage passing, the verdict:"; diff <(tail -7 "$work/out") <(echo "$expected"); }
grep -q '^stand-in workflow default$' "$work/out" || fail "the stages' own output is not shown"

run asan
status=$?
[ "$status" = 8 ] || fail "a preset failing: status $status, not the workflow's 8"
expected="==== verdict ====
default       60 passed, 0 skipped, 0 failed of 60 tests
asan          58 passed, 0 skipped, 2 failed of 60 tests
tools/test: FAILED at asan (status 8)"
[ "$(tail -4 "$work/out")" = "$expected" ] || { fail "a preset failing, the verdict:"; diff <(tail -4 "$work/out") <(echo "$expected"); }
grep -q 'stand-in workflow tsan' "$work/out" && fail "the suite went on after a failing preset"

[ "$failures" = 0 ] && echo "ok    tools/test's verdict: the counts of canned output, and its last lines and status"
[ "$failures" = 0 ]
