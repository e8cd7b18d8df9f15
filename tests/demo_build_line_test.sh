#!/usr/bin/env bash
# tools/demo says what it builds before the build, which is silent (the first
# takes seconds), on standard error, and prints nothing more on standard
# output: a copy of the demo in a tree of its own, with stand-ins for cmake
# and for the two programs.
# Usage: demo_build_line_test.sh SOURCE_DIR
set -uo pipefail
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree/tools" "$work/tree/build/default" "$work/bin"
cp "$source/tools/demo" "$source/tools/packages.sh" "$work/tree/tools/"
# cmake marks on standard error where the build ran.
printf '#!/bin/sh\necho "(cmake $*)" >&2\n' >"$work/bin/cmake"
cat >"$work/tree/build/default/server" <<'SH'
#!/bin/sh
echo "[HOVRA] Message Recu : stand-in"
exec sleep 30
SH
printf '#!/bin/sh\ncat >/dev/null\necho "[HOVRA] stand-in client"\n' >"$work/tree/build/default/client"
chmod +x "$work/bin/cmake" "$work/tree/build/default/server" "$work/tree/build/default/client"
failures=0
fail() { echo "FAIL  $*"; failures=$((failures + 1)); }

PATH=$work/bin:$PATH timeout 60 "$work/tree/tools/demo" line >"$work/stdout" 2>"$work/stderr" </dev/null
status=$?
[ "$status" = 0 ] || fail "the demo's status is $status: $(cat "$work/stderr")"
said=$(grep -n '^demo: building the client and the server' "$work/stderr" | head -1 | cut -d: -f1)
built=$(grep -n '^(cmake ' "$work/stderr" | head -1 | cut -d: -f1)
[ -n "$said" ] || fail "the demo does not say what it builds: $(head -3 "$work/stderr")"
[ -n "$built" ] || fail "the stand-in cmake did not run"
[ -n "$said" ] && [ -n "$built" ] && [ "$said" -gt "$built" ] && fail "the demo says what it builds only after the build"
[ "$(head -1 "$work/stdout")" = "================ client trace (exit status 0) ================" ] ||
    fail "standard output does not begin with the client's trace: $(head -2 "$work/stdout")"
grep -q 'demo: building' "$work/stdout" && fail "the build's line is on standard output"
[ "$failures" = 0 ] && echo "ok    the demo says what it builds before the build, on standard error"
[ "$failures" = 0 ]
