#!/usr/bin/env python3
"""Runs the layering check over small seeded trees and checks its verdict
and its report: each case plants a few files in a fresh tree, and the check
must pass or fail as the case says and print the expected line.

Usage: check-layers-test.py PATH-TO-check-layers.py
"""
import os
import subprocess
import sys
import tempfile

# Every tree: three layers (lower uses nothing, middle uses lower and
# exports it, upper uses middle), a tool and a test over them.
BASE_TREE = {
    "include/CMakeLists.txt": "flash_library()",
    "include/uefi.h": "#pragma once",
    "lower/CMakeLists.txt": "flash_library(UEFI SOURCES a.cpp USES include)",
    "lower/a.h": "#pragma once\nextern int g_lowerCount;",
    "lower/a.cpp": '#include "lower/a.h"\n#include "uefi.h"\nint g_lowerCount = 0;\n'
                   "void LowerReset(int value) {\n  g_lowerCount = value;\n}",
    "middle/CMakeLists.txt": "# the middle layer\nflash_library(UEFI\n  SOURCES\n    b.cpp\n"
                             "  USES include\n  EXPORTS lower)",
    "middle/b.h": '#pragma once\n#include "lower/a.h"',
    "middle/b.cpp": '#include "middle/b.h"\nint MiddleValue() { return g_lowerCount; }',
    "upper/CMakeLists.txt": "flash_library(SOURCES c.cpp USES middle)\n"
                            "flash_uefi_image(Upper SUBSYSTEM app USES lower middle SOURCES main.cpp)",
    "upper/c.cpp": '#include "middle/b.h"\n#include "lower/a.h"',
    "upper/main.cpp": '#include "lower/a.h"\n#include <stddef.h>\n#include "efi.h"',
    "tools/probe/CMakeLists.txt": "flash_program(probe SOURCES main.cpp USES lower)",
    "tools/probe/main.cpp": '#include "lower/a.h"',
    "tests/upper/CMakeLists.txt": "flash_test(c_test USES upper middle)",
    "tests/upper/c_test.cpp": '#include "middle/b.h"\n#include "upper/c.h"',
    "upper/c.h": "#pragma once",
}

# (name, expect, expected line, files planted over the base tree)
CASES = [
    ("clean_tree", "pass", "files keep to the units they use", {}),
    ("layer_includes_a_higher_one", "fail",
     "lower/a.cpp:3: lower includes middle/b.h of unit middle, which it does not use",
     {"lower/a.cpp": '#include "lower/a.h"\n// a comment\n#include "middle/b.h"'}),
    ("spaced_directive", "fail",
     "lower/a.cpp:1: lower includes upper/c.h of unit upper, which it does not use",
     {"lower/a.cpp": '  #  include "upper/c.h"'}),
    ("relative_path", "fail",
     "lower/a.cpp:1: lower includes middle/b.h of unit middle, which it does not use",
     {"lower/a.cpp": '#include "../middle/b.h"'}),
    ("same_directory_name", "pass", "files keep to the units they use",
     {"middle/b.cpp": '#include "b.h"'}),
    ("a_tool_outside_its_uses", "fail",
     "tools/probe/main.cpp:1: tools/probe includes middle/b.h of unit middle",
     {"tools/probe/main.cpp": '#include "middle/b.h"'}),
    ("header_takes_its_library", "fail",
     "upper/c.h:1: upper includes tests/upper/x.h of unit tests/upper",
     {"upper/c.h": '#include "tests/upper/x.h"', "tests/upper/x.h": "#pragma once"}),
    ("test_outside_its_uses", "fail",
     "tests/upper/c_test.cpp:1: tests/upper includes tools/probe/p.h of unit tools/probe",
     {"tests/upper/c_test.cpp": '#include "tools/probe/p.h"', "tools/probe/p.h": "#pragma once"}),
    ("sim_folder_is_checked", "fail",
     "sim/bed/d.cpp:1: sim/bed includes upper/c.h of unit upper, which it does not use",
     {"sim/bed/CMakeLists.txt": "flash_library(SOURCES d.cpp USES lower)",
      "sim/bed/d.cpp": '#include "upper/c.h"'}),
    ("bench_folder_is_checked", "fail",
     "bench/e.cpp:1: bench includes upper/c.h of unit upper, which it does not use",
     {"bench/CMakeLists.txt": "flash_program(e SOURCES e.cpp USES lower)",
      "bench/e.cpp": '#include "upper/c.h"'}),
    ("image_sources_take_the_image_uses", "fail",
     "upper/main.cpp:1: upper includes tools/probe/p.h of unit tools/probe",
     {"upper/main.cpp": '#include "tools/probe/p.h"', "tools/probe/p.h": "#pragma once"}),
    ("generated_header_belongs_to_its_input", "fail",
     "lower/a.cpp:1: lower includes upper/gen.h of unit upper, which it does not use",
     {"lower/a.cpp": '#include "upper/gen.h"', "upper/gen.h.in": "@X@"}),
    ("extern_of_an_unused_unit", "fail",
     "lower/a.cpp:2: lower declares MiddleValue of unit middle locally (extern), "
     "a unit it does not use; include its header",
     {"lower/a.cpp": '#include "lower/a.h"\nextern int MiddleValue();\nint g_lowerCount = 0;'}),
    ("extern_instead_of_the_header", "fail",
     "upper/c.cpp:1: upper declares g_lowerCount of unit lower locally (extern); include its header",
     {"upper/c.cpp": "extern int g_lowerCount;"}),
    ("extern_of_a_function_with_arguments", "fail",
     "tools/probe/main.cpp:1: tools/probe declares LowerReset of unit lower locally (extern)",
     {"tools/probe/main.cpp": "extern void LowerReset(int value);"}),
    ("extern_c_block_is_not_a_declaration", "pass", "files keep to the units they use",
     {"upper/c.cpp": 'extern "C" {\n#include "middle/b.h"\n}'}),
    ("file_in_an_undeclared_folder", "fail",
     "stray/f.cpp: its directory stray declares no unit (CMakeLists.txt)",
     {"stray/f.cpp": "int F() { return 1; }"}),
    ("uses_an_unknown_unit", "fail",
     "upper/CMakeLists.txt: upper uses nowhere, which declares no library",
     {"upper/CMakeLists.txt": "flash_library(SOURCES c.cpp USES middle nowhere)"}),
    ("commented_uses_do_not_count", "fail",
     "upper/c.cpp:1: upper includes middle/b.h of unit middle, which it does not use",
     {"upper/CMakeLists.txt": "flash_library(SOURCES c.cpp USES lower) # USES middle"}),
]


def plant(root, files):
    for path, content in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(content + "\n")


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    check = argv[1]
    failures = 0
    with tempfile.TemporaryDirectory() as work:
        for name, expect, line, files in CASES:
            root = os.path.join(work, name)
            tree = dict(BASE_TREE)
            tree.update(files)
            plant(root, tree)
            run = subprocess.run([sys.executable, check, root], capture_output=True, text=True)
            out = run.stdout + run.stderr
            verdict = "pass" if run.returncode == 0 else "fail"
            if verdict != expect or line not in out:
                print('FAIL %s: expected %s with "%s", got %s (exit %d):' % (
                    name, expect, line, verdict, run.returncode))
                print("".join("    " + l + "\n" for l in out.splitlines()), end="")
                failures += 1
            else:
                print("ok   %s" % name)
    if failures:
        print("check-layers-test: %d of %d cases failed" % (failures, len(CASES)))
        return 1
    print("check-layers-test: all %d cases hold" % len(CASES))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
