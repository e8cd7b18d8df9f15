#!/usr/bin/env bash
# The README's commands write their files to scratch paths, never over a
# tracked file (the charts in docs/ are kept there): each path that follows
# an option or redirection that writes (--chart, --capture-chart, --plot,
# --pcap, --trace, --events, --records, -w, >, ZAVIK_EVENTS=) must not be a file of
# the repository.
# Usage: readme_commands_test.sh SOURCE_DIR
set -uo pipefail
source=$1
if git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    tracked=$(git -C "$source" ls-files)
else
    tracked=$(cd "$source" && find docs -type f)  # a copy without git: the kept charts at least
fi
written=$(grep -oE -- '(^|[ `(])(--chart|--capture-chart|--plot|--pcap|--trace|--events|--records|-w|>|ZAVIK_EVENTS=) *[^ `"]+' \
    "$source/README.md" | sed -E 's/^[ `(]?(--[a-z-]+|-w|>|ZAVIK_EVENTS=) *//' | sort -u)
[ -n "$written" ] || { echo "FAIL  found no command that writes a file"; exit 1; }
failures=0
while read -r path; do
    if grep -qxF -- "${path#./}" <<<"$tracked"; then
        echo "FAIL  a README command writes over the tracked $path"
        failures=$((failures + 1))
    fi
done <<<"$written"
[ "$failures" = 0 ] && echo "ok    the README's commands write $(wc -l <<<"$written") paths, none of them tracked"
[ "$failures" = 0 ]
