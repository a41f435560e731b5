#!/usr/bin/env python3
"""Holds every source file of the tree to the units its CMakeLists.txt declares.

Usage: check-layers.py [ROOT]

A unit is a directory with a CMakeLists.txt that declares targets with
flash_library, flash_program, flash_test or flash_uefi_image
(cmake/Units.cmake). Each declaration names in USES the units its files may
use, and a library names in EXPORTS the units its headers expose to its
users. A file may include headers of its own unit, of the units its
declaration uses, and of the units those export (transitively). A file
belongs to the declarations of its own directory that list it; a file none
of them lists (a header) to the directory's library, or to all of the
directory's declarations when it has no library.

Fails, one line each, on:
  - an include of a header of a unit the file's declaration does not use;
  - an `extern` declaration of a function or global that another unit
    defines (a local declaration standing in for that unit's header);
  - a source file in a directory that declares no unit;
  - a USES or EXPORTS entry that names no declared library.

Quoted includes are resolved as the compiler does: next to the including
file, then in include/, then from the root (a header generated from NAME.in
belongs to the directory of NAME.in). Angle includes and quoted names found
nowhere in the tree (gnu-efi, the C++ library) are not ours.
"""
import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cpp")
# firmware/ is EDK2 code built by EDK2's own tools (scripts/build-ovmf.sh),
# outside CMake and these layers.
SKIPPED_DIRS = {".git", ".ci", "docs", "scripts", "cmake", "firmware"}
DECLARERS = ("flash_library", "flash_program", "flash_test", "flash_uefi_image")
KEYWORDS = {"SOURCES", "USES", "EXPORTS", "LIBS", "SUBSYSTEM", "LABELS", "TIMEOUT"}
FLAGS = {"UEFI", "NO_DISCOVERY"}


class Declaration:
    def __init__(self, kind, unit, cmake_file, name, lists):
        self.kind = kind
        self.unit = unit
        self.cmake_file = cmake_file
        self.name = name
        self.sources = lists.get("SOURCES", [])
        self.uses = lists.get("USES", [])
        self.exports = lists.get("EXPORTS", [])


def strip_cmake_comments(text):
    return "\n".join(re.sub(r"#.*", "", line) for line in text.splitlines())


def parse_declarations(root, cmake_file):
    unit = os.path.relpath(os.path.dirname(cmake_file), root)
    unit = "" if unit == "." else unit
    text = strip_cmake_comments(open(cmake_file, encoding="utf-8", errors="replace").read())
    found = []
    for match in re.finditer(r"\b(%s)\s*\(([^)]*)\)" % "|".join(DECLARERS), text):
        kind, args = match.group(1), match.group(2).split()
        name = None
        if kind != "flash_library" and args and args[0] not in KEYWORDS | FLAGS:
            name, args = args[0], args[1:]
        lists, current = {}, None
        for token in args:
            if token in KEYWORDS:
                current = token
                lists.setdefault(current, [])
            elif token in FLAGS:
                current = None
            elif current:
                lists[current].append(token)
        if kind == "flash_test" and "SOURCES" not in lists:
            lists["SOURCES"] = [name + ".cpp"]
        sources = []
        for s in lists.get("SOURCES", []):
            sources.append(os.path.normpath(os.path.join(unit, s)))
        lists["SOURCES"] = sources
        found.append(Declaration(kind, unit, os.path.relpath(cmake_file, root), name, lists))
    return found


def walk_tree(root):
    cmake_files, sources, inputs = [], [], set()
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        dirnames[:] = sorted(
            d for d in dirnames
            if not (rel == "." and (d in SKIPPED_DIRS or d.startswith("build")))
        )
        for f in sorted(filenames):
            path = os.path.normpath(os.path.join(rel, f))
            if f == "CMakeLists.txt":
                cmake_files.append(os.path.join(root, path))
            elif f.endswith(SOURCE_SUFFIXES):
                sources.append(path)
            elif f.endswith(".in"):
                inputs.add(path[:-3])
    return cmake_files, sources, inputs


def resolve_include(root, including, name, inputs):
    here = os.path.dirname(including)
    for candidate in (os.path.join(here, name), os.path.join("include", name), name):
        candidate = os.path.normpath(candidate)
        if os.path.isfile(os.path.join(root, candidate)) or candidate in inputs:
            return candidate
    return None


def unit_of(path):
    d = os.path.dirname(path)
    return d


EXTERN = re.compile(r'^\s*extern\s+(?!"C")([^;]*);')
DEFINITION_START = re.compile(r"^[A-Za-z_]")
NOT_DEFINITIONS = re.compile(
    r"^(extern|static|typedef|using|namespace|struct|class|enum|union|template|return|"
    r"if|for|while|switch|case|default|public|private|protected|friend|inline\s+constexpr)\b")


def declared_name(declaration):
    head = re.split(r"[(\[=]", declaration, maxsplit=1)[0].strip()
    words = re.findall(r"[A-Za-z_]\w*", head)
    return words[-1] if words else None


def definitions(root, sources):
    """Names defined at file scope in .cpp/.c files, by the units that define them."""
    where = {}
    for path in sources:
        if not path.endswith((".cpp", ".c")):
            continue
        for line in open(os.path.join(root, path), encoding="utf-8", errors="replace"):
            if not DEFINITION_START.match(line) or NOT_DEFINITIONS.match(line):
                continue
            if line.rstrip().endswith(");"):  # a prototype, not a definition
                continue
            m = re.match(r"^[^(=;\[{]*?\b([A-Za-z_]\w*)\s*(\(|\[|=|;|\{)", line)
            if m:
                where.setdefault(m.group(1), set()).add(unit_of(path))
    return where


def check(root):
    cmake_files, sources, inputs = walk_tree(root)
    declarations = []
    for cmake_file in cmake_files:
        declarations.extend(parse_declarations(root, cmake_file))
    problems = []
    libraries = {d.unit: d for d in declarations if d.kind == "flash_library"}
    by_unit = {}
    for d in declarations:
        by_unit.setdefault(d.unit, []).append(d)
    for d in declarations:
        for entry in d.uses + d.exports:
            if entry not in libraries:
                what = d.name or d.unit or "the root"
                problems.append("%s: %s uses %s, which declares no library" % (
                    d.cmake_file, what, entry))

    def exported(unit, seen):
        if unit in seen:
            return
        seen.add(unit)
        lib = libraries.get(unit)
        if lib:
            for e in lib.exports:
                exported(e, seen)

    def allowed_for(decls, unit):
        allowed = {unit}
        for d in decls:
            for u in d.uses + d.exports:
                exported(u, allowed)
        return allowed

    def declarations_of(path):
        unit = unit_of(path)
        listing = [d for d in by_unit.get(unit, []) if path in d.sources]
        if listing:
            return listing
        if unit in libraries:
            return [libraries[unit]]
        return by_unit.get(unit, [])

    defined = definitions(root, sources)
    checked = 0
    for path in sources:
        unit = unit_of(path)
        decls = declarations_of(path)
        if not decls:
            problems.append("%s: its directory %s declares no unit (CMakeLists.txt)" % (
                path, unit or "(the root)"))
            continue
        checked += 1
        allowed = allowed_for(decls, unit)
        shown = unit or "(the root)"
        text = open(os.path.join(root, path), encoding="utf-8", errors="replace").read()
        for lineno, line in enumerate(text.splitlines(), 1):
            m = re.match(r'\s*#\s*include\s*"([^"]+)"', line)
            if m:
                header = resolve_include(root, path, m.group(1), inputs)
                if header is None:
                    continue
                to = unit_of(header)
                if to not in allowed:
                    problems.append("%s:%d: %s includes %s of unit %s, which it does not use" % (
                        path, lineno, shown, header, to or "(the root)"))
                continue
            m = EXTERN.match(line)
            if m:
                name = declared_name(m.group(1))
                homes = defined.get(name, set()) if name else set()
                if homes and unit not in homes:
                    home = sorted(homes)[0]
                    note = "" if home in allowed else ", a unit it does not use"
                    problems.append(
                        "%s:%d: %s declares %s of unit %s locally (extern)%s; include its header" % (
                            path, lineno, shown, name, home, note))
    for p in problems:
        print(p)
    if problems:
        print("check-layers: %d problem(s) in %d files" % (len(problems), checked))
        return 1
    print("check-layers: %d files keep to the units they use" % checked)
    return 0


def main(argv):
    if len(argv) > 1 and argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0
    if len(argv) > 2:
        print("check-layers: one ROOT at most (see --help)", file=sys.stderr)
        return 2
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    if not os.path.isdir(root):
        print("check-layers: %s is not a directory" % root, file=sys.stderr)
        return 2
    return check(os.path.abspath(root))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
