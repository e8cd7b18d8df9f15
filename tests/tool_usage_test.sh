#!/usr/bin/env bash
# A tool's answers to --help (its usage on standard output, status 0) and to
# each wrong argument it may be given (a message and its usage on standard
# error, status 2, before it does anything).  The programs client and server
# take no arguments: --help describes them and they do nothing else.
# Usage: tool_usage_test.sh NAME PATH
set -uo pipefail
name=$1 tool=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL  $*"; failures=$((failures + 1)); }

# Each line: one wrong argument list, split into words.
wrong_arguments() {
    case $name in
    demo) printf '%s\n' "--chart" "--bogus" "--bogus hello" ;;
    test) printf '%s\n' "x" "--help x" "--quick" ;;
    bench) printf '%s\n' "--slow" "--quick x" ;;
    fuzz) printf '%s\n' "0" "abc" "-5" "1 2" ;;
    model-check) printf '%s\n' "x" "--help x" ;;
    zavik-chart) printf '%s\n' "--title" "-x" "a -x" "--title t" ;;
    zavik-stats) printf '%s\n' "" "--bogus" "--json" "a --bogus" ;;
    client | server) ;;
    esac
}
# Each line: a wrong argument list, then the word its message must name.
named_arguments() {
    case $name in
    zavik-chart) printf '%s\n' "--bogus	--bogus" "a -x	-x" "--title	--title" ;;
    zavik-stats) printf '%s\n' "--bogus	--bogus" "a --verbose	--verbose" ;;
    esac
}
case $name in
demo | test | bench | fuzz | model-check | zavik-chart | zavik-stats | client | server) ;;
*) echo "FAIL  no cases for $name"; exit 1 ;;
esac

timeout 60 "$tool" --help </dev/null >"$work/out" 2>"$work/err"
status=$?
[ "$status" = 0 ] || fail "$name --help: status $status"
grep -q "^Usage: " "$work/out" || fail "$name --help prints no usage"
[ -s "$work/err" ] && fail "$name --help writes to standard error: $(head -2 "$work/err")"
case $name in
client | server)
    grep -q "^Environment variables read:" "$work/out" || fail "$name --help lists no environment"
    grep -q "ZAVIK\] Appel" "$work/out" && fail "$name --help went on to the socket calls"
    ;;
esac

while read -r line; do
    read -ra arguments <<<"$line"
    timeout 60 "$tool" "${arguments[@]}" </dev/null >"$work/out" 2>"$work/err"
    status=$?
    [ "$status" = 2 ] || fail "$name $line: status $status, not 2"
    grep -q "^Usage: " "$work/err" || fail "$name $line: no usage on standard error"
    [ -s "$work/out" ] && fail "$name $line: writes to standard output: $(head -2 "$work/out")"
done < <(wrong_arguments)

while IFS=$'\t' read -r line word; do
    read -ra arguments <<<"$line"
    timeout 60 "$tool" "${arguments[@]}" </dev/null >"$work/out" 2>"$work/err"
    grep -qF -- "$word" <(grep -v "^Usage: " "$work/err") || fail "$name $line: the message does not name $word"
done < <(named_arguments)

[ "$failures" = 0 ] && echo "ok    $name: --help and $(wrong_arguments | wc -l) wrong argument list(s)"
[ "$failures" = 0 ]
