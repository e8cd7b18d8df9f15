#!/usr/bin/env bash
# A tool's answers to --help (its usage on standard output, status 0), to
# --version (one line: the name its usage gives, "(zavik)" and the project's
# version, status 0) and to each wrong argument it may be given (a message
# and its usage on standard error, status 2, before it does anything).  The
# programs client and server take no arguments, the echo examples one loss
# rate: their message names the argument not understood, -h is --help, and
# they open nothing (nothing on standard output, where every call narrates).
# Usage: tool_usage_test.sh NAME PATH VERSION
set -uo pipefail
name=$1 tool=$2 version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL  $*"; failures=$((failures + 1)); }

# Each line: one wrong argument list, split into words.
wrong_arguments() {
    case $name in
    demo) printf '%s\n' "--chart" "--bogus" "--bogus hello" "--view" ;;
    test) printf '%s\n' "x" "--help x" "--quick" ;;
    bench) printf '%s\n' "--slow" "--quick x" ;;
    fuzz) printf '%s\n' "0" "abc" "-5" "1 2" ;;
    model-check) printf '%s\n' "x" "--help x" ;;
    zavik-chart) printf '%s\n' "--title" "-x" "a -x" "--title t" ;;
    zavik-stats) printf '%s\n' "" "--bogus" "--json" "a --bogus" ;;
    zavik-view) printf '%s
' "" "-o" "-o x.html" "a.jsonl" "-o x.html --bogus a.jsonl" "--title" ;;
    client | server) printf '%s
' "10.0.0.2" "--bogus" "-x" "--help x" "--version x" "-h -h" "--version --help" ;;
    echo_server | echo_client) printf '%s
' "abc" "-5" "101" "1000" "12.5" "30x" "30 30" "--bogus" "--help 30" ;;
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
demo | test | bench | fuzz | model-check | zavik-chart | zavik-stats | zavik-view | client | server | echo_server | echo_client) ;;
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

usage_name=$(sed -n 's/^Usage: \([^ ]*\).*/\1/p' "$work/out" | head -1)
case $name in
client | server | echo_server | echo_client)
    cp "$work/out" "$work/help"
    timeout 60 "$tool" -h </dev/null >"$work/out" 2>"$work/err"
    status=$?
    [ "$status" = 0 ] || fail "$name -h: status $status"
    cmp -s "$work/help" "$work/out" || fail "$name -h differs from --help"
    ;;
esac

timeout 60 "$tool" --version </dev/null >"$work/out" 2>"$work/err"
status=$?
[ "$status" = 0 ] || fail "$name --version: status $status"
[ "$(cat "$work/out")" = "$usage_name (zavik) $version" ] ||
    fail "$name --version prints '$(head -3 "$work/out")', not '$usage_name (zavik) $version'"
[ -s "$work/err" ] && fail "$name --version writes to standard error: $(head -2 "$work/err")"

while read -r line; do
    read -ra arguments <<<"$line"
    timeout 60 "$tool" "${arguments[@]}" </dev/null >"$work/out" 2>"$work/err"
    status=$?
    [ "$status" = 2 ] || fail "$name $line: status $status, not 2"
    grep -q "^Usage: " "$work/err" || fail "$name $line: no usage on standard error"
    [ -s "$work/out" ] && fail "$name $line: writes to standard output: $(head -2 "$work/out")"
    case $name in
    client | server | echo_server | echo_client)
        # The last word is the one not understood in each of their cases.
        head -1 "$work/err" | grep -qF -- "'${arguments[-1]}' is not understood" ||
            fail "$name $line: the message does not name '${arguments[-1]}': $(head -1 "$work/err")"
        grep -qF -- "$usage_name --help" "$work/err" || fail "$name $line: does not say how to get help"
        ;;
    esac
done < <(wrong_arguments)

while IFS=$'\t' read -r line word; do
    read -ra arguments <<<"$line"
    timeout 60 "$tool" "${arguments[@]}" </dev/null >"$work/out" 2>"$work/err"
    grep -qF -- "$word" <(grep -v "^Usage: " "$work/err") || fail "$name $line: the message does not name $word"
done < <(named_arguments)

[ "$failures" = 0 ] && echo "ok    $name: --help, --version and $(wrong_arguments | wc -l) wrong argument list(s)"
[ "$failures" = 0 ]
