#!/usr/bin/env bash
# Every parametrised case reads by its parameter in the suite's listing:
# each suite's parameter has a PrintTo, so that no listed case shows its
# parameter as GoogleTest's dump of bytes ("GetParam() = 48-byte object <EF-2E ...>").
# Usage: parameter_names_test.sh BUILD_DIR
set -uo pipefail
build=$1
listing=$(ctest --test-dir "$build" -N) || { echo "FAIL  ctest cannot list the suite"; exit 1; }
named=$(grep -c 'GetParam() = ' <<<"$listing")
[ "$named" -gt 0 ] || { echo "FAIL  the listing shows no parametrised case"; exit 1; }
dumped=$(grep -E 'GetParam\(\) = [0-9]+-byte object <' <<<"$listing" |
    sed -E 's/^ *Test +#[0-9]+: ([^ ]*).*/\1/; s/\.[^.]*$//' | sort | uniq -c)
if [ -n "$dumped" ]; then
    echo "FAIL  cases listed with their parameter as bytes (give the parameter's type a PrintTo):"
    echo "$dumped"
    exit 1
fi
echo "ok    the $named parametrised cases all read by their parameter"
