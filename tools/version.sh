# Sourced by the tools: their answer to --version, the project's one version
# as CMakeLists.txt's project() declares it.
#   print_version NAME   prints "NAME (zavik) VERSION"
print_version() {
    local version
    version=$(sed -n 's/^project(zavik VERSION \([^ )]*\).*/\1/p' "$(dirname "${BASH_SOURCE[0]}")/../CMakeLists.txt")
    echo "$1 (zavik) $version"
}
