#!/usr/bin/env bash
# Installs the package into a fresh prefix and uses it as someone else would:
#   c-project   a C-only CMake project (examples/c_consumer) built against it
#   c-project-shared  the same project on the shared library (ZAVIK_SHARED=ON),
#               its programs loading the installed libzavik.so.<major>
#   pkg-config  one C file compiled and linked by cc with pkg-config's flags
#   tools       the installed dissector and chart read a one-datagram capture
#   names       every program in bin/ named zavik-*, answering --version with
#               the package's version, with a manual page that man finds and
#               that has EXAMPLES and SEE ALSO; a section-3 page for every
#               call the library exports; every page rendering without a
#               warning; the headers under include/zavik; the licence and the
#               event log's format in the package
# The two programs built are then run as an echo pair, so the link is proven
# by a working program, not only by a file.  The C flags and linker flags of
# the build under test (sanitizers) are passed on.  Exits 77 (skipped) when
# pkg-config is missing, and for the names, once the rest is checked, when
# help2man or man is.
# Usage: installed_package_test.sh MODE BUILD_DIR SOURCE_DIR C_COMPILER C_FLAGS LINKER_FLAGS
set -euo pipefail
mode=$1 build=$2 source=$3 cc=$4 cflags=$5 ldflags=$6
work=$PWD/installed-$mode
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
trap 'kill $(jobs -p) 2>/dev/null || true' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || fail "install"

# static PROGRAM...: each holds the static library, loading no libzavik.
static() {
    for program in "$@"; do
        ! ldd "$program" | grep libzavik || fail "${program##*/} loads the shared library"
    done
}

# echo_pair SERVER CLIENT: one line there and back through the installed library.
echo_pair() {
    "$1" >"$work/server.log" &
    for _ in $(seq 100); do grep -q "fonction: zavik_recv" "$work/server.log" && break; sleep 0.1; done
    printf 'over the installed library\n' | timeout 60 "$2" >"$work/client.log" || fail "echo client status $?"
    grep -q '^\[ECHO\] answer ok: over the installed library$' "$work/client.log" || fail "no echo: $(tail -3 "$work/client.log")"
    echo "the echo pair built $mode answered"
}

# one_datagram_capture FILE: a pcap holding one SYN to the server's port.
one_datagram_capture() {
    python3 - "$1" <<'PY'
import struct, sys
pdu = struct.pack("<HHIIBBB", 0, 1234, 0, 0xFFFFFFFF, 1, 0, 0)
udp = struct.pack("!HHHH", 13564, 13563, 8 + len(pdu), 0) + pdu
ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0, b"\x7f\0\0\1", b"\x7f\0\0\1") + udp
header = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 101)  # raw IPv4
record = struct.pack("<IIII", 1700000000, 250000, len(ip), len(ip)) + ip
open(sys.argv[1], "wb").write(header + record)
PY
}

case $mode in
c-project)
    cmake -S "$source/examples/c_consumer" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
        -DCMAKE_C_FLAGS="$cflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >"$work/configure.log" || fail "configure"
    grep -q "CMAKE_CXX_COMPILER" "$work/build/CMakeCache.txt" && fail "the C project enabled C++"
    cmake --build "$work/build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "build"; }
    static "$work/build/my_echo_server" "$work/build/my_echo_client"
    echo_pair "$work/build/my_echo_server" "$work/build/my_echo_client"
    ;;
c-project-shared)
    cmake -S "$source/examples/c_consumer" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
        -DCMAKE_C_FLAGS="$cflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DZAVIK_SHARED=ON >"$work/configure.log" ||
        fail "configure"
    cmake --build "$work/build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "build"; }
    major=$(sed -n 's/^#define ZAVIK_VERSION_MAJOR //p' "$prefix/include/zavik/zavik_version.h")
    for program in my_echo_server my_echo_client; do
        loaded=$(ldd "$work/build/$program" | grep libzavik) || fail "$program does not load libzavik"
        [[ $loaded == *"libzavik.so.$major => $prefix/lib/libzavik.so.$major "* ]] ||
            fail "$program loads $loaded, not the installed libzavik.so.$major"
    done
    echo_pair "$work/build/my_echo_server" "$work/build/my_echo_client"
    ;;
pkg-config)
    command -v pkg-config >/dev/null || { echo "needs pkg-config"; exit 77; }
    PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name zavik.pc)")
    export PKG_CONFIG_PATH
    flags=$(pkg-config --cflags --libs zavik) || fail "pkg-config finds no zavik"
    for program in echo_server echo_client; do
        # shellcheck disable=SC2086  # the flags are words
        "$cc" $cflags -o "$work/$program" "$source/examples/$program.c" $flags $ldflags 2>"$work/$program.log" ||
            { cat "$work/$program.log"; fail "cc $program.c $flags"; }
    done
    static "$work/echo_server" "$work/echo_client"
    echo_pair "$work/echo_server" "$work/echo_client"
    ;;
tools)
    cmp "$prefix/share/zavik/zavik.lua" "$source/tools/zavik.lua" || fail "share/zavik/zavik.lua"
    [ -x "$prefix/bin/zavik-chart" ] || fail "bin/zavik-chart is not installed as a program"
    one_datagram_capture "$work/one.pcap"
    "$prefix/bin/zavik-chart" "$work/one.pcap" >"$work/one.svg" || fail "the installed chart"
    grep -q 'data-label="SYN"' "$work/one.svg" || fail "the installed chart draws no SYN"
    # The stats, and the chart from an event log, which reads it with the stats beside it.
    [ -x "$prefix/bin/zavik-stats" ] || fail "bin/zavik-stats is not installed as a program"
    # It reads with the package installed beside it, not with the source tree's.
    imports=$(PYTHONVERBOSE=1 "$prefix/bin/zavik-stats" --version 2>&1)
    grep -q "from $prefix/bin/\.\./.*/zavik/events\.py" <<<"$imports" ||
        fail "the installed stats do not read with the installed package (zavik.events)"
    printf '%s\n' '{"t_us":0,"role":"client","event":"log_started","clock_us":5}' \
        '{"t_us":9,"role":"client","event":"datagram_dropped","kind":"syn","copy":"first","source_port":0,"dest_port":1234,"seq_num":0,"ack_num":4294967295,"syn":1,"ack":0,"fin":0,"payload_size":0}' \
        >"$work/one.jsonl"
    [ "$("$prefix/bin/zavik-stats" --json "$work/one.jsonl" | grep -c '"total": 1')" = 2 ] ||
        fail "the installed stats count no dropped SYN"
    "$prefix/bin/zavik-chart" "$work/one.jsonl" | grep -q 'data-dropped="yes"' || fail "the installed chart, from a log"
    # The page, with the installed template beside the installed command.
    if [ -f "$prefix/share/zavik/zavik-view-page.html" ]; then
        [ -x "$prefix/bin/zavik-view" ] || fail "bin/zavik-view is not installed as a program"
        env -u ZAVIK_VIEW_PAGE "$prefix/bin/zavik-view" -o "$work/one.html" "$work/one.jsonl" >/dev/null ||
            fail "the installed zavik-view"
        grep -q '"summary":{"messages":0,"datagrams":1,"dropped":1' "$work/one.html" ||
            fail "the installed zavik-view's page does not hold the dropped SYN"
    fi
    if command -v tshark >/dev/null; then
        summary=$(tshark -r "$work/one.pcap" -X lua_script:"$prefix/share/zavik/zavik.lua" -Y zavik \
            -T fields -e zavik.summary 2>/dev/null)
        [ "$summary" = SYN ] || fail "the installed dissector decodes '$summary'"
        echo "the installed dissector and chart read the capture"
    else
        echo "the installed chart reads the capture (no tshark for the dissector)"
    fi
    ;;
names)
    # Without help2man the build makes no pages: the rest is checked, then skipped.
    pages=yes
    for needed in help2man man; do command -v $needed >/dev/null || pages="no: needs $needed"; done
    version=$(sed -n 's/^Version: //p' "$prefix/lib/pkgconfig/zavik.pc")
    [ -n "$version" ] || fail "zavik.pc gives no version"
    for name in zavik-client zavik-server zavik-lab zavik-chart zavik-stats; do
        [ -x "$prefix/bin/$name" ] || fail "bin/$name is not installed"
    done
    for program in "$prefix"/bin/*; do
        name=${program##*/}
        [[ $name == zavik-* ]] || fail "bin/$name: not under the project's name"
        [ "$("$program" --version)" = "$name (zavik) $version" ] || fail "$name --version: $("$program" --version)"
        [ "$pages" = yes ] || continue
        page=$(MANPATH=$prefix/share/man man -w "$name") || fail "man finds no page for $name"
        [ "$page" = "$prefix/share/man/man1/$name.1" ] || fail "$name's page is $page"
        # help2man wrote it from the program itself: its name, and its version at the foot.
        text=$(MANPATH=$prefix/share/man MANWIDTH=100 man -P cat "$name" 2>/dev/null)
        grep -q "^NAME" <<<"$text" || fail "$name's page has no NAME: $(head -5 <<<"$text")"
        grep -q "^ *$name - [a-z]" <<<"$text" || fail "$name's page does not name it: $(head -5 <<<"$text")"
        grep -q "^zavik $version " <<<"$text" || fail "$name's page is not of version $version: $(tail -1 <<<"$text")"
        for section in EXAMPLES "SEE ALSO"; do
            grep -q "^$section\$" <<<"$text" || fail "$name's page has no $section"
        done
    done
    # A page in section 3 for every call the shared library exports, naming it.
    calls=$(sed -n 's/^ *\([A-Za-z_][A-Za-z0-9_]*\);$/\1/p' "$source/cmake/zavik.map")
    [ "$(wc -l <<<"$calls")" -ge 40 ] || fail "read only $(wc -l <<<"$calls") calls from cmake/zavik.map"
    for call in $calls; do
        [ -f "$prefix/share/man/man3/$call.3" ] || fail "no page share/man/man3/$call.3"
        if command -v man >/dev/null; then
            text=$(MANPATH=$prefix/share/man MANWIDTH=200 man -P cat 3 "$call" 2>/dev/null) || fail "man 3 $call"
            sed -n '/^NAME/,/^SYNOPSIS/p' <<<"$text" | grep -qw -- "$call" || fail "man 3 $call does not name it"
            sed -n '/^SYNOPSIS/,/^DESCRIPTION/p' <<<"$text" | grep -q -- "$call(" || fail "man 3 $call: no synopsis of it"
        fi
    done
    # Every page renders without a warning (groff's, all of them on; .so pages
    # sourced from the manual's root as man does).
    if command -v groff >/dev/null; then
        for page in "$prefix"/share/man/man*/*; do
            warnings=$(cd "$prefix/share/man" && LC_ALL=C.UTF-8 groff -s -man -Tutf8 -ww -z "${page#"$prefix/share/man/"}" 2>&1)
            [ -z "$warnings" ] || fail "${page#"$prefix/"} renders with warnings: $warnings"
        done
    fi
    # The event log's format, which the pages and the --help texts name.
    cmp "$prefix/share/doc/zavik/events.md" "$source/docs/events.md" || fail "share/doc/zavik/events.md"
    grep -q "share/doc/zavik/events.md" "$prefix/share/man/man3/zavik_socket.3" ||
        fail "zavik_socket's page does not say where events.md is installed"
    if [ "$pages" = yes ]; then
        grep -q "share/doc/zavik/events.md" "$prefix/share/man/man1/zavik-client.1" ||
            fail "zavik-client's page does not say where events.md is installed"
    fi
    for header in zavik.h zavik_version.h api/zavik_core.h zavik/engine.h; do
        [ -f "$prefix/include/zavik/$header" ] || fail "include/zavik/$header is not installed"
        [ -e "$prefix/include/$header" ] && fail "include/$header is installed outside include/zavik"
    done
    grep -q "^#define ZAVIK_VERSION \"$version\"$" "$prefix/include/zavik/zavik_version.h" || fail "zavik_version.h"
    # Both libraries: the shared one by its version, its soname's link and the link a linker finds.
    [ -f "$prefix/lib/libzavik.a" ] || fail "lib/libzavik.a is not installed"
    [ -f "$prefix/lib/libzavik.so.$version" ] || fail "lib/libzavik.so.$version is not installed"
    [ "$(readlink "$prefix/lib/libzavik.so.${version%%.*}")" = "libzavik.so.$version" ] || fail "lib/libzavik.so.${version%%.*}"
    [ "$(readlink "$prefix/lib/libzavik.so")" = "libzavik.so.${version%%.*}" ] || fail "lib/libzavik.so"
    # The licence: its text, in zavik.pc and in the CMake package.
    cmp "$prefix/share/doc/zavik/LICENSE" "$source/LICENSE" || fail "share/doc/zavik/LICENSE"
    grep -qx "License: MIT" "$prefix/lib/pkgconfig/zavik.pc" || fail "zavik.pc gives no licence"
    mkdir -p "$work/licence"
    printf '%s\n' 'cmake_minimum_required(VERSION 3.25)' 'project(licence LANGUAGES C)' 'find_package(zavik REQUIRED)' \
        'message(STATUS "licence: ${zavik_LICENSE} in ${zavik_LICENSE_FILE}")' >"$work/licence/CMakeLists.txt"
    cmake -S "$work/licence" -B "$work/licence/build" -DCMAKE_PREFIX_PATH="$prefix" >"$work/licence.log" ||
        fail "a project that finds the package: $(tail -3 "$work/licence.log")"
    grep -qx -- "-- licence: MIT in $prefix/share/doc/zavik/LICENSE" "$work/licence.log" ||
        fail "the CMake package's licence: $(grep licence: "$work/licence.log")"
    echo "bin/ holds $(ls "$prefix/bin" | tr '\n' ' '); manual pages: $pages; the licence is MIT"
    [ "$pages" = yes ] || exit 77
    ;;
*) fail "unknown mode $mode" ;;
esac
