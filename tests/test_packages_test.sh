#!/usr/bin/env bash
# How tools/test and tools/demo get the packages they need, against stand-ins for id,
# dpkg-query and apt-get on a PATH that holds nothing else: who is missing
# what, and what is said or run for it.
# Usage: test_packages_test.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
bash=$(command -v bash)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# Stand-ins.  dpkg-query answers from $work/installed; apt-get logs its
# arguments and whether its standard input is /dev/null, and its install
# adds the packages to $work/installed unless told to fail or do nothing.
mkdir "$work/bin"
cat >"$work/bin/id" <<'EOF'
#!/bin/sh
echo "$STAND_IN_UID"
EOF
cat >"$work/bin/dpkg-query" <<'EOF'
#!/bin/sh
/usr/bin/grep -qx "$3" "$STAND_IN_DIR/installed" || exit 1
printf 'install ok installed'
EOF
cat >"$work/bin/apt-get" <<'EOF'
#!/bin/bash
stdin=$(/usr/bin/readlink /proc/$$/fd/0)
echo "apt-get $* <$stdin frontend=${DEBIAN_FRONTEND:-}" >>"$STAND_IN_DIR/apt.log"
[ "$STAND_IN_APT" = fails ] && exit 100
if [ "$STAND_IN_APT" = installs ] && [ "$3" = install ]; then
    shift 5
    printf '%s\n' "$@" >>"$STAND_IN_DIR/installed"
fi
exit 0
EOF
echo '#!/bin/sh' >"$work/bin/cmake"  # a cmake from elsewhere than dpkg
chmod +x "$work/bin"/*
echo "an answer to a question" >"$work/some-input"  # what apt-get must not read

all="cmake make g++ libgtest-dev libgmock-dev pkg-config help2man man-db python3 util-linux iproute2 nftables valgrind tshark spin
clang libclang-rt-14-dev clang-tidy clang-format nodejs npm chromium python3-venv python3-nbclient python3-nbformat python3-ipykernel
python3-numpy python3-matplotlib python3-pandas"
all_but() { for p in $all; do case " $* " in *" $p "*) ;; *) echo "$p" ;; esac; done; }
lock="-o DPkg::Lock::Timeout=600"

# check NAME UID APT INSTALLED STATUS STDERR_PATTERN APT_LOG [PACKAGE...]
#   INSTALLED: the packages dpkg has; APT: installs, fails or does-nothing;
#   STDERR_PATTERN: an extended regex the messages must match ("" for none);
#   APT_LOG: what apt-get must have been called with, line by line
#   PACKAGE...: the packages asked for (none: all)
check() {
    local name=$1 uid=$2 apt=$3 installed=$4 want_status=$5 want_stderr=$6 want_log=$7
    printf '%s\n' "$installed" >"$work/installed"
    : >"$work/apt.log"
    env -i PATH="$work/bin" STAND_IN_UID="$uid" STAND_IN_APT="$apt" STAND_IN_DIR="$work" "$bash" -c \
        'source "$1/tools/packages.sh"; shift; install_missing_packages "$@"' check "$source_dir" "${@:8}" \
        <"$work/some-input" >"$work/stdout" 2>"$work/stderr"
    local status=$? problems=()
    [ "$status" = "$want_status" ] || problems+=("status $status, not $want_status")
    if [ -z "$want_stderr" ]; then
        [ -s "$work/stderr" ] && problems+=("unexpected messages")
    else
        grep -Ezq "$want_stderr" "$work/stderr" || problems+=("messages do not match /$want_stderr/")
    fi
    [ "$(cat "$work/apt.log")" = "$want_log" ] || problems+=("apt-get calls differ")
    if [ ${#problems[@]} -eq 0 ]; then
        echo "ok    $name"
    else
        failures=$((failures + 1))
        echo "FAIL  $name: ${problems[*]}"
        echo "--- stdout:"; cat "$work/stdout"
        echo "--- stderr:"; cat "$work/stderr"
        echo "--- apt-get calls:"; cat "$work/apt.log"
        echo "--- wanted:"; echo "$want_log"
    fi
}

check "nothing missing: nothing said, nothing run" 1000 installs "$(all_but)" 0 "" ""
check "a command found outside dpkg counts" 1000 installs "$(all_but cmake)" 0 "" ""
check "not root: names each missing package and the command, status 2" 1000 installs "$(all_but spin tshark)" 2 \
    "tshark \(the capture tests\).*spin \(the model checks\).*sudo apt-get update && sudo apt-get install -y --no-install-recommends tshark spin" ""
check "not root, a library missing: found through dpkg" 1000 installs "$(all_but libgtest-dev)" 2 \
    "libgtest-dev \(the unit tests\).*apt-get install -y --no-install-recommends libgtest-dev" ""
check "root: updates, then installs just those, no question" 0 installs "$(all_but spin tshark)" 0 "" \
    "apt-get $lock update </dev/null frontend=noninteractive
apt-get $lock install -y --no-install-recommends tshark spin </dev/null frontend=noninteractive"
check "some asked for: only they count" 1000 installs "$(all_but spin tshark)" 0 "" "" cmake g++ spin-not tshark-dbg
check "some asked for, one missing: only it is named" 0 installs "$(all_but spin tshark)" 0 "" \
    "apt-get $lock update </dev/null frontend=noninteractive
apt-get $lock install -y --no-install-recommends tshark </dev/null frontend=noninteractive" cmake tshark
check "root, apt-get fails: status 1 and says so" 0 fails "$(all_but valgrind)" 1 "apt-get could not install: valgrind" \
    "apt-get $lock update </dev/null frontend=noninteractive"
check "root, still missing after apt-get: status 1 and says so" 0 does-nothing "$(all_but valgrind)" 1 \
    "still missing after apt-get: valgrind \(the memcheck test\)" \
    "apt-get $lock update </dev/null frontend=noninteractive
apt-get $lock install -y --no-install-recommends valgrind </dev/null frontend=noninteractive"

[ "$failures" = 0 ] || { echo "$failures case(s) failed"; exit 1; }
