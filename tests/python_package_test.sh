#!/usr/bin/env bash
# The Python package as a user gets it, then a client and a server engine
# connected and a message carried through it:
#   cmake-install  `cmake --install` into a fresh prefix; the package found
#                  under it loads the library installed beside it
#   pip            `pip install ./python` into a fresh virtual environment,
#                  with no package index (its build backend is its own)
# A sanitized library needs its runtime preloaded into the interpreter.
# Usage: python_package_test.sh MODE BUILD_DIR SOURCE_DIR PYTHON LIBRARY [RUNTIME]
set -euo pipefail
mode=$1 build=$2 source=$3 python=$4 library=$5 runtime=${6:-}
work=$PWD/python-package-$mode
rm -rf "$work"
mkdir -p "$work"
fail() { echo "FAIL: $*"; exit 1; }

use='import zavik
client, server, c, s = zavik.connected_pair("session=1,period_ms=100")
assert zavik.run_until(client.send(c, "through the package"), client, server) == 19
assert server.recv(s) == b"through the package"
print("the package at", zavik.__file__, "carried a message")'

# run PYTHON [NAME=value...]: the check above, the runtime preloaded.
run() {
    local interpreter=$1
    shift
    env "$@" ${runtime:+LD_PRELOAD=$runtime} ASAN_OPTIONS=detect_leaks=0 "$interpreter" -c "$use" ||
        fail "$mode: the package did not carry the message"
}

case $mode in
cmake-install)
    prefix=$work/prefix
    cmake --install "$build" --prefix "$prefix" >"$work/install.log" || fail "install"
    found=$(find "$prefix" -path '*/zavik/__init__.py' | head -1)
    [ -n "$found" ] || fail "no package under $prefix"
    # No ZAVIK_LIBRARY: the installed library beside the package is found.
    (cd "$work" && run "$python" -u ZAVIK_LIBRARY PYTHONPATH="$(dirname "$(dirname "$found")")")
    ;;
pip)
    "$python" -m venv "$work/venv" >"$work/venv.log" 2>&1 || { echo "SKIP: no venv module"; exit 77; }
    cp -r "$source/python" "$work/source"  # pip's build leaves nothing in the tree
    PIP_NO_INDEX=1 "$work/venv/bin/pip" install --no-cache-dir "$work/source" >"$work/pip.log" 2>&1 ||
        fail "pip install: $(tail -3 "$work/pip.log")"
    (cd "$work" && run "$work/venv/bin/python" ZAVIK_LIBRARY="$library")
    ;;
*)
    fail "unknown mode $mode"
    ;;
esac
