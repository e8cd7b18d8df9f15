#!/usr/bin/env bash
# Static checks of the sources, as the suite runs them:
#   static_checks.sh tidy SOURCE_DIR BUILD_DIR [PATH...]
#     clang-tidy (the root's .clang-tidy) over each source file of PATH (src,
#     examples and tests/support unless told) that the build compiles, and
#     over each header of PATH that none of them includes, on its own; fails
#     on any warning.
#   static_checks.sh format SOURCE_DIR
#     clang-format --dry-run --Werror over every C and C++ file of the project.
# Exits 77 (skipped) when a tool is missing.
set -euo pipefail
mode=$1
source_dir=$(cd "$2" && pwd)

need() {
    command -v "$1" >/dev/null || {
        echo "$1 not found: check skipped"
        exit 77
    }
}

case $mode in
format)
    need clang-format
    cd "$source_dir"
    find src include examples tests bench -name '*.c' -o -name '*.cpp' -o -name '*.h' | sort |
        xargs clang-format --dry-run --Werror
    echo "clang-format: clean"
    ;;
tidy)
    need clang-tidy
    need python3
    build_dir=$(cd "$3" && pwd)
    shift 3
    paths=("$@")
    [ ${#paths[@]} -gt 0 ] || paths=(src examples tests/support)
    # One compile command a file: the build compiles some files into several
    # targets, and clang-tidy would check each of them once a command.
    work=$build_dir/static-checks
    mkdir -p "$work"
    python3 - "$build_dir/compile_commands.json" "$work/compile_commands.json" <<'EOF'
import json, sys
seen, unique = set(), []
for entry in json.load(open(sys.argv[1])):
    if entry["file"] not in seen:
        seen.add(entry["file"])
        # GCC's -fno-gnu-unique (the library's objects) is unknown to clang
        # and bears on no check.
        entry["command"] = entry["command"].replace(" -fno-gnu-unique", "")
        unique.append(entry)
json.dump(unique, open(sys.argv[2], "w"), indent=1)
EOF
    # The compiled files under PATH, and the headers that none of the files
    # under PATH includes: the others are checked where they are included.
    files=$work/files
    python3 - "$work/compile_commands.json" "$source_dir" "${paths[@]}" >"$files" <<'EOF'
import json, os, re, sys
database, root, paths = sys.argv[1], sys.argv[2], sys.argv[3:]
def under(name):
    return any(name.startswith(os.path.join(root, p) + "/") for p in paths)
sources = sorted(e["file"] for e in json.load(open(database)) if under(e["file"]))
headers = sorted(os.path.join(d, f) for p in paths for d, _, names in os.walk(os.path.join(root, p))
                 for f in names if f.endswith(".h"))
included = set()
for name in sources + headers:
    for target in re.findall(r'#include\s*["<]([^">]+)[">]', open(name).read()):
        included.add(os.path.basename(target))
for name in sources + [h for h in headers if os.path.basename(h) not in included]:
    print(name)
EOF
    echo "clang-tidy: $(wc -l <"$files") files of ${paths[*]}"
    # The library, the programs and the examples get the analyzer's full
    # depth; the laboratory and the tests its shallow mode, which keeps the
    # suite's check near a minute on two cores (ZAVIK_TIDY_DEEP=1: full depth
    # everywhere).
    shallow="--extra-arg=-Xclang --extra-arg=-analyzer-config --extra-arg=-Xclang --extra-arg=mode=shallow"
    while read -r name; do
        case $name in
        "$source_dir"/src/lab/* | "$source_dir"/tests/*) [ "${ZAVIK_TIDY_DEEP:-0}" = 1 ] || echo "$shallow $name" ;;
        *) echo "$name" ;;
        esac
    done <"$files" >"$work/runs"
    # Four at a time at most, the share that CTest gives the test; clang-tidy
    # exits 0 on warnings, so the report is what counts.
    jobs=$(nproc)
    [ "$jobs" -le 4 ] || jobs=4
    xargs -P "$jobs" -L 1 clang-tidy --quiet -p "$work" <"$work/runs" >"$work/report" 2>"$work/log" || {
        cat "$work/report" "$work/log"
        exit 1
    }
    if grep -q -E ': (warning|error):' "$work/report"; then
        cat "$work/report"
        exit 1
    fi
    echo "clang-tidy: clean"
    ;;
*)
    echo "usage: $0 tidy SOURCE_DIR BUILD_DIR [PATH...] | format SOURCE_DIR" >&2
    exit 2
    ;;
esac
