#!/usr/bin/python3
"""Checks the engine's public interface: scripts/check-public-api.py [libquarvel.so]

- Every public header (packaging/public-headers.txt) includes only public headers.
- In a public header every class defined and every function declared at namespace level
  carries QUARVEL_EXPORT, so a program using the shared library can link what it reads.
- With the library given: each symbol `nm -D --defined-only` lists belongs to a class or
  function a public header exports, none is internal; prints the count.
"""
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIST = os.path.join(ROOT, "packaging", "public-headers.txt")

# Namespace-level lines that are not function declarations.
NOT_A_FUNCTION = re.compile(
    r"^(class|struct|enum|union|using|constexpr|inline|template|namespace|typedef|static_assert|"
    r"extern|#|//|/\*|\}|\[\[|QUARVEL_EXPORT)")
# Prefixes the demangler puts before the name a symbol belongs to.
SPECIAL = ("vtable for ", "typeinfo for ", "typeinfo name for ", "VTT for ", "construction vtable for ",
           "non-virtual thunk to ", "virtual thunk to ", "guard variable for ")


def public_headers():
    with open(LIST) as f:
        return [line.strip() for line in f if line.strip() and not line.startswith("#")]


def check_headers(headers):
    problems = []
    exported = set()
    public = set(headers)
    for header in headers:
        path = os.path.join(ROOT, header)
        with open(path) as f:
            lines = f.read().split("\n")
        for number, line in enumerate(lines, 1):
            where = f"{header}:{number}"
            m = re.match(r'\s*#\s*include\s*"([^"]+)"', line)
            if m and m.group(1) not in public:
                problems.append(f"{where}: includes \"{m.group(1)}\", which is not a public header")
            m = re.match(r"^(class|struct) (QUARVEL_EXPORT )?(\w+)\b(.*)$", line)
            if m and not line.rstrip().endswith(";"):
                if m.group(2):
                    exported.add(m.group(3))
                elif m.group(1) == "class":
                    problems.append(f"{where}: class {m.group(3)} has no QUARVEL_EXPORT")
                continue
            if re.match(r"^[A-Za-z_]", line) and re.search(r"\w\s*\(", line):
                m = re.search(r"(~?\w+|operator\s*\S+?)\s*\(", line)
                if line.startswith("QUARVEL_EXPORT "):
                    exported.add(m.group(1))
                elif not NOT_A_FUNCTION.match(line) and not lines[number - 2].startswith("template"):
                    problems.append(f"{where}: {m.group(1)} is declared without QUARVEL_EXPORT")
    return problems, exported


def owner_of(symbol):
    """The namespace-level name a demangled symbol belongs to, or None outside the engine."""
    for prefix in SPECIAL:
        if symbol.startswith(prefix):
            symbol = symbol[len(prefix):]
            break
    if not symbol.startswith("quarvel::"):
        return None
    m = re.match(r"(~?\w+)", symbol[len("quarvel::"):])
    return m.group(1) if m else None


def check_library(library, exported):
    out = subprocess.run(["nm", "-D", "--defined-only", "-C", library], check=True, capture_output=True,
                         text=True).stdout
    symbols = []
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3:
            symbols.append(parts[2])
    internal = [s for s in symbols if owner_of(s) not in exported]
    return symbols, internal


def main():
    headers = public_headers()
    problems, exported = check_headers(headers)
    for p in problems:
        print(p)
    if len(sys.argv) > 1:
        symbols, internal = check_library(sys.argv[1], exported)
        for s in internal:
            print(f"{sys.argv[1]}: exports {s}, which no public header declares")
        problems += internal
        print(f"check-public-api: {len(headers)} public headers, {len(symbols)} exported symbols, "
              f"{len(internal)} internal")
    else:
        print(f"check-public-api: {len(headers)} public headers")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
