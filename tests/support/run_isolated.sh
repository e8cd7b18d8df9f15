#!/bin/sh
# Runs one test process in a network namespace of its own, loopback up, when
# that is possible (root), so that tests on the fixed UDP ports never collide
# under ctest -j.  Otherwise it runs the process as it is; CMake then
# serializes those tests with a resource lock.
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null 2>&1 && unshare -n true 2>/dev/null; then
    exec unshare -n sh -c 'ip link set lo up && exec "$@"' zavik-netns "$@"
fi
exec "$@"
