# Sourced by tools/test and tools/demo: the Debian packages the tools need,
# and how a fresh machine gets them.  PACKAGE... picks some of the list below;
# without them, the whole list (what tools/test needs).
#   missing_packages [PACKAGE...]          # prints each missing one, with what it is for
#   install_missing_packages [PACKAGE...]  # as root: installs them without a question;
#                                          # otherwise says which are missing and how
#                                          # to install them, and returns 2
# A package counts as there when dpkg has it installed, or, for a package that
# brings a command, when that command is found (a cmake from elsewhere will do).

# package|command it brings (none for a library)|what the suite needs it for
suite_packages=(
    "cmake|cmake|the build"
    "make|make|the build"
    "g++|g++|the build"
    "libgtest-dev||the unit tests"
    "libgmock-dev||the unit tests"
    "pkg-config|pkg-config|the test of the installed zavik.pc"
    "help2man|help2man|the manual pages, made from each program's --help"
    "man-db|man|the test of the installed manual pages"
    "python3|python3|the chart tool and its tests"
    "util-linux|unshare|the network namespaces of the port tests"
    "iproute2|ip|the network namespaces of the port tests"
    "nftables|nft|the tests over lossy links"
    "valgrind|valgrind|the memcheck test"
    "tshark|tshark|the capture tests"
    "spin|spin|the model checks"
    "clang|clang|the fuzz targets"
    "libclang-rt-14-dev||the fuzz targets (libFuzzer)"
    "clang-tidy|clang-tidy|the static checks"
    "clang-format|clang-format|the static checks"
    "nodejs|node|zavik-view's page (its build) and its browser tests"
    "npm|npm|the npm packages of zavik-view's page and its browser tests"
    "chromium|chromium|the browser tests of zavik-view's pages"
    "python3-venv||the test of pip install ./python, in a virtual environment"
    "python3-nbclient||the notebooks, run headless"
    "python3-nbformat||the notebooks, run headless"
    "python3-ipykernel||the notebooks' kernel"
    "python3-numpy||the notebooks' figures"
    "python3-matplotlib||the notebooks' figures"
    "python3-pandas||the notebooks' tables"
)

package_installed() {  # PACKAGE [COMMAND]
    [ -n "${2:-}" ] && command -v "$2" >/dev/null 2>&1 && return 0
    [[ $(dpkg-query -W -f='${Status}' "$1" 2>/dev/null) == "install ok installed" ]]
}

missing_packages() {
    local entry package command purpose
    for entry in "${suite_packages[@]}"; do
        IFS='|' read -r package command purpose <<<"$entry"
        [ "$#" -eq 0 ] || [[ " $* " == *" $package "* ]] || continue
        package_installed "$package" "$command" || echo "$package ($purpose)"
    done
}

install_missing_packages() {
    local missing names
    missing=$(missing_packages "$@")
    [ -z "$missing" ] && return 0
    names=$(while read -r package _; do printf '%s ' "$package"; done <<<"$missing")
    names=${names% }
    local install="apt-get install -y --no-install-recommends $names"
    if [ "$(id -u)" != 0 ]; then
        echo "These Debian packages are needed and missing:" >&2
        while read -r line; do echo "    $line" >&2; done <<<"$missing"
        echo "Run this again as root to have them installed, or install them yourself:" >&2
        echo "    sudo apt-get update && sudo $install" >&2
        return 2
    fi
    echo "==== installing what the suite needs: $names ===="
    # No question may wait for an answer: CI runs with no standard input.
    # Another apt-get may hold the lock for a while; wait for it.
    # shellcheck disable=SC2086  # the names are words
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 update </dev/null &&
        DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends \
            $names </dev/null || { echo "apt-get could not install: $names" >&2; return 1; }
    missing=$(missing_packages "$@")
    if [ -n "$missing" ]; then
        echo "still missing after apt-get: $missing" >&2
        return 1
    fi
}
