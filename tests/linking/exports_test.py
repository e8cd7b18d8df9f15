"""The names the library exports, against the calls its public headers declare.

Usage: exports_test.py NM READELF MAJOR SHARED_LIBRARY STATIC_LIBRARY HEADER...

The shared library's dynamic symbols (nm -D --defined-only) and the static
library's global symbols (nm -g --defined-only) must each be exactly the
functions declared in the headers: no internal C name, no C++ name, no
instantiation of the C++ runtime, and no documented call missing.  The shared
library's calls are all of the version node ZAVIK_<MAJOR>, and its soname is
libzavik.so.<MAJOR>.
"""

import re
import subprocess
import sys


def declared_calls(header_text):
    """The functions a C header declares, by name."""
    text = re.sub(r"/\*.*?\*/", " ", header_text, flags=re.S)
    text = re.sub(r"//[^\n]*", " ", text)
    text = "\n".join(line for line in text.splitlines() if not line.lstrip().startswith("#"))
    # C++'s linkage block is not a scope of its own; struct and enum bodies
    # hold no function.
    text = re.sub(r'extern\s+"C"\s*\{', " ", text)
    text = re.sub(r"^\s*\}\s*$", " ", text, flags=re.M)
    while True:
        stripped = re.sub(r"\{[^{}]*\}", " ", text)
        if stripped == text:
            break
        text = stripped
    calls = set()
    for statement in text.split(";"):
        statement = " ".join(statement.split())
        if not statement or re.match(r"(typedef|enum|struct|union)\b", statement):
            continue
        match = re.search(r"\b([A-Za-z_]\w*)\s*\(", statement)
        if match is None:
            raise SystemExit(f"FAIL: cannot read the declaration '{statement}'")
        calls.add(match.group(1))
    return calls


def symbols(command):
    """(type, name) of each symbol line nm prints for command."""
    output = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    found = []
    for line in output.splitlines():
        fields = line.split()
        # "ADDRESS TYPE NAME"; an archive's member headers and blank lines have fewer.
        if len(fields) == 3:
            found.append((fields[1], fields[2]))
    return found


def main():
    nm, readelf, major, shared, static = sys.argv[1:6]
    headers = sys.argv[6:]
    documented = set()
    for header in headers:
        with open(header, encoding="utf-8") as file:
            documented |= declared_calls(file.read())
    node = f"ZAVIK_{major}"
    faults = []

    exported = set()
    for kind, name in symbols([nm, "-D", "--defined-only", shared]):
        if kind == "A" and name == node:
            continue  # the version node's own symbol
        call, _, version = name.partition("@")
        exported.add(call)
        if version.lstrip("@") != node:
            faults.append(f"{shared}: {name} is not of the version node {node}")
    faults += [f"{shared} exports {name}, which the headers do not declare" for name in sorted(exported - documented)]
    faults += [f"{shared} does not export {name}" for name in sorted(documented - exported)]

    archived = {name for _, name in symbols([nm, "-g", "--defined-only", static])}
    faults += [f"{static} holds {name} global, which the headers do not declare" for name in sorted(archived - documented)]
    faults += [f"{static} does not define {name}" for name in sorted(documented - archived)]

    dynamic = subprocess.run([readelf, "-d", shared], check=True, capture_output=True, text=True).stdout
    soname = re.search(r"\(SONAME\).*\[(.*)\]", dynamic)
    if soname is None or soname.group(1) != f"libzavik.so.{major}":
        faults.append(f"{shared}: soname {soname.group(1) if soname else 'none'}, not libzavik.so.{major}")

    for fault in faults:
        print("FAIL:", fault)
    if faults:
        return 1
    print(f"both libraries export the {len(documented)} calls of {', '.join(headers)} and nothing else")
    return 0


if __name__ == "__main__":
    sys.exit(main())
