#!/usr/bin/env bash
# The README's figures that the tools give, run again: each laboratory
# command of it that ends in "# N broke", the campaign with late datagrams
# that its text quotes ("886 of 1,000 seeds at `--late ...`") and the same
# seeds in session mode, and the stats' rows of the go-back-N run kept in
# tests/fixtures/window/, must be what the laboratory and zavik-stats print.
# And its table of contents: one entry for each "## " heading, in order, each
# linking to the heading's anchor.
# Usage: readme_figures_test.sh SOURCE_DIR ZAVIK_LAB
set -uo pipefail
source=$1 lab=$2
readme=$source/README.md
failures=0 checked=0
fail() { echo "FAIL  $*"; failures=$((failures + 1)); }

# broke ARGUMENTS...: the number of seeds the campaign says broke delivery.
broke() {
    "$lab" "$@" 2>&1 | sed -n 's/^seeds [0-9-]*: [0-9]* sessions, \([0-9]*\) broke .*/\1/p'
}

# The commands that say what they print.
while IFS= read -r line; do
    said=$(sed -E 's/.*# ([0-9]+) broke$/\1/' <<<"$line")
    read -ra words <<<"$(sed -E 's|^\./build/default/zavik-lab +||; s/ +#.*//' <<<"$line")"
    got=$(broke "${words[@]}")
    checked=$((checked + 1))
    [ "$got" = "$said" ] || fail "the README says '${words[*]}' breaks $said seeds; the laboratory: '$got'"
done < <(grep -E '^\./build/default/zavik-lab .*# [0-9]+ broke$' "$readme")

# The sentences that quote a campaign: "(N of 1,000 seeds at `ARGUMENTS`)".
while IFS= read -r quote; do
    said=$(sed -E 's/^\(([0-9,]+) of.*/\1/; s/,//g' <<<"$quote")
    seeds=$(sed -E 's/^\([0-9,]+ of ([0-9,]+) seeds.*/\1/; s/,//g' <<<"$quote")
    read -ra words <<<"$(sed -E 's/.*`(.*)`.*/\1/' <<<"$quote")"
    got=$(broke --seeds "1-$seeds" "${words[@]}")
    checked=$((checked + 1))
    [ "$got" = "$said" ] || fail "the README says $said of $seeds seeds break at '${words[*]}'; the laboratory: '$got'"
done < <(tr '\n' ' ' <"$readme" | grep -oE '\([0-9,]+ of [0-9,]+ seeds at `[^`]+`\)')
# "with `--options session=1` the same 1,000 seeds all deliver exactly once".
if tr '\n' ' ' <"$readme" | grep -q 'with `--options session=1` the same 1,000 seeds all deliver exactly once'; then
    read -ra words <<<"$(tr '\n' ' ' <"$readme" | grep -oE '\([0-9,]+ of 1,000 seeds at `[^`]+`\)' | sed -E 's/.*`(.*)`.*/\1/')"
    got=$(broke --seeds 1-1000 "${words[@]}" --options session=1)
    checked=$((checked + 1))
    [ "$got" = 0 ] || fail "the README says the same 1,000 seeds all deliver in session mode; $got broke"
fi

# The stats' rows of the go-back-N run kept in tests/fixtures/window/: each
# line of the block that follows the sentence, as zavik-stats prints it.
rows=$(awk '/for the go-back-N run kept in `tests\/fixtures\/window\/`/ { found = 1 }
    found && /^```/ { if (inside) exit; inside = 1; next } inside' "$readme")
if [ -n "$rows" ]; then
    stats=$(python3 "$source/tools/zavik-stats" "$source/tests/fixtures/window/go-back-n-server.jsonl" \
        "$source/tests/fixtures/window/go-back-n-client.jsonl")
    while IFS= read -r row; do
        checked=$((checked + 1))
        grep -qxF -- "$row" <<<"$stats" || fail "the README's row of the go-back-N run is not zavik-stats': $row"
    done <<<"$rows"
else
    fail "found no rows of the go-back-N run's stats in the README"
fi
[ "$checked" -ge 9 ] || fail "found only $checked of the README's figures (3 commands, 2 campaigns, 4 rows of stats)"

# The table of contents: "- [Heading](#anchor)" lines, indented two spaces a
# level below "## ", against the headings after it, as GitHub makes anchors.
anchor() { tr 'A-Z' 'a-z' <<<"$1" | sed -E 's/[^a-z0-9 _-]//g; s/ /-/g'; }
headings=$(sed -n '/^## Contents$/,$p' "$readme" | awk '/^```/ { fenced = !fenced; next } !fenced' |
    grep -E '^###? ' | grep -vx '## Contents')
expected=$(while IFS= read -r heading; do
    title=${heading#\#* }
    indent=""
    [[ $heading == '### '* ]] && indent="  "
    printf '%s- [%s](#%s)\n' "$indent" "$title" "$(anchor "$title")"
done <<<"$headings")
contents=$(sed -n '/^## Contents$/,/^## [^C]/p' "$readme" | grep -E '^ *- \[')
[ -n "$contents" ] || fail "the README has no table of contents (a '## Contents' heading and its list)"
if [ -n "$contents" ] && [ "$contents" != "$expected" ]; then
    fail "the table of contents is not the headings':"
    diff <(echo "$contents") <(echo "$expected")
fi

[ "$failures" = 0 ] && echo "ok    $checked of the README's figures are what the tools print; its contents list its $(wc -l <<<"$headings") headings"
[ "$failures" = 0 ]
