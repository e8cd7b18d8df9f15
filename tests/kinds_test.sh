#!/usr/bin/env bash
# One reading of a datagram's flags everywhere: for each of the flag values
# 0, 1, 2 and 255 in each of syn, ack and fin (the seven kinds, all three set,
# and bytes past 1), the codec's kind (kinds_table, which prints the
# laboratory's name beside it), zavik-stats' kind_of_flags, zavik-chart's
# label and the Wireshark dissector's kind and summary of the same datagram
# agree: the laboratory and the dissector name it in capitals, and the chart's
# label is the dissector's summary.  The dissector's part exits 77 (skipped)
# without tshark, once the rest is checked.
# Usage: kinds_test.sh SOURCE_DIR KINDS_TABLE
set -euo pipefail
source=$1 table=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

"$table" >"$work/cxx" || fail "kinds_table"
[ "$(wc -l <"$work/cxx")" = 64 ] || fail "kinds_table printed $(wc -l <"$work/cxx") lines, not 64"
awk '{ print $1, $2, $3, $4 }' "$work/cxx" >"$work/codec"
awk '{ print $1, $2, $3, toupper($4) }' "$work/cxx" >"$work/codec-capitals"
awk '{ print $1, $2, $3, $5 }' "$work/cxx" >"$work/lab"

# The Python tools' readings of the same flags, in the same order, and the
# capture of the same datagrams (server to client, numbered 5 and 6, no
# payload: no connection ACK, no copies) for the dissector.
python3 - "$source/tools" "$work" <<'PY'
import importlib.machinery, importlib.util, os, sys
sys.path.insert(0, os.path.join(sys.argv[1], "..", "tests", "support"))
from zavik_pcap import pcap_of

def tool(name):
    loader = importlib.machinery.SourceFileLoader(name.replace("-", "_"), os.path.join(sys.argv[1], name))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module

stats, chart, work = tool("zavik-stats"), tool("zavik-chart"), sys.argv[2]
values = (0, 1, 2, 255)
flags = [(s, a, f) for s in values for a in values for f in values]
with open(os.path.join(work, "python"), "w") as out:
    out.writelines("%d %d %d %s\n" % (s, a, f, stats.kind_of_flags(s, a, f)) for s, a, f in flags)
with open(os.path.join(work, "chart"), "w") as out:
    out.writelines("%d %d %d %s\n" % (s, a, f, chart.header_label(5, 6, s, a, 0, f)) for s, a, f in flags)
with open(os.path.join(work, "frames.pcap"), "wb") as capture:
    capture.write(pcap_of([(i * 0.001, False, 5, 6, s, a, f, b"") for i, (s, a, f) in enumerate(flags)]))
PY
diff "$work/codec" "$work/python" >"$work/diff" || { cat "$work/diff"; fail "zavik-stats' kind_of_flags reads flags otherwise than the codec"; }
diff "$work/codec-capitals" "$work/lab" >"$work/diff" || { cat "$work/diff"; fail "the laboratory names kinds otherwise than the codec"; }
awk '{ print $1, $2, $3, $4 }' "$work/chart" >"$work/chart-kinds"
diff "$work/codec-capitals" "$work/chart-kinds" >"$work/diff" || { cat "$work/diff"; fail "zavik-chart labels kinds otherwise than the codec"; }
echo "the codec, the laboratory, zavik-stats and zavik-chart read all 64 flag combinations alike"

command -v tshark >/dev/null || { echo "needs tshark for the dissector"; exit 77; }
tshark -r "$work/frames.pcap" -X lua_script:"$source/tools/zavik.lua" -Y zavik -T fields -E separator='|' \
    -e zavik.flags.syn -e zavik.flags.ack -e zavik.flags.fin -e zavik.kind -e zavik.summary \
    2>"$work/errors" >"$work/decoded" || { grep -v "Running as" "$work/errors"; fail "tshark could not decode"; }
awk -F'|' '{ print $1, $2, $3, $4 }' "$work/decoded" >"$work/lua"
awk -F'|' '{ print $1, $2, $3, $5 }' "$work/decoded" >"$work/lua-summary"
diff "$work/codec-capitals" "$work/lua" >"$work/diff" || { cat "$work/diff"; fail "the dissector reads flags otherwise than the codec"; }
diff "$work/chart" "$work/lua-summary" >"$work/diff" || { cat "$work/diff"; fail "the dissector's summary is not the chart's label"; }
echo "the dissector reads all 64 flag combinations as the codec does, its summary the chart's label"
