#!/usr/bin/env bash
# Runs the layering check over small seeded trees and checks its verdict
# and its report: each case plants a few files in a fresh tree, and the
# check must pass or fail as the case says and print the expected line.
#
# Usage: check-layers-test.sh PATH-TO-check-layers.sh
set -euo pipefail
CHECK="${1:?usage: check-layers-test.sh PATH-TO-check-layers.sh}"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

failures=0
# case NAME EXPECT(pass|fail) EXPECTED-LINE ARGS -- FILE=CONTENT...
# CONTENT uses \n for line breaks.
run_case() {
  local name="$1" expect="$2" line="$3"
  shift 3
  local args=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    args+=("$1")
    shift
  done
  shift
  local root="$WORK/$name"
  mkdir -p "$root"
  # Every tree has the headers the cases include.
  local base=("include/uefi.h=#pragma once" "console/log.h=#pragma once"
    "settings/ini_settings.h=#pragma once" "smi/rom_maps.h=#pragma once"
    "image/find_signature.h=#pragma once" "core/containers.h=#pragma once"
    "sim/memory.h=#pragma once")
  local entry path
  for entry in "${base[@]}" "$@"; do
    path="$root/${entry%%=*}"
    mkdir -p "$(dirname "$path")"
    printf '%b\n' "${entry#*=}" > "$path"
  done
  local out rc=0
  out="$("$CHECK" --no-builtin-exceptions "${args[@]+"${args[@]}"}" "$root" 2>&1)" || rc=$?
  local verdict=pass
  [ "$rc" -eq 0 ] || verdict=fail
  if [ "$verdict" != "$expect" ] || ! grep -qF -- "$line" <<<"$out"; then
    echo "FAIL $name: expected $expect with \"$line\", got $verdict (exit $rc):"
    sed 's/^/    /' <<<"$out"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

run_case clean_tree pass "keep their layers" -- \
  'settings/a.cpp=#include "settings/ini_settings.h"\n#include "console/log.h"\n#include "uefi.h"' \
  'core/b.cpp=#include "smi/rom_maps.h"\n#include "image/find_signature.h"'
run_case higher_layer fail "settings/a.cpp:3: settings includes smi/rom_maps.h of layer smi" -- \
  'settings/a.cpp=#include "console/log.h"\n// a comment\n#include "smi/rom_maps.h"'
run_case spaced_directive fail "console/a.cpp:1: console includes settings/ini_settings.h" -- \
  'console/a.cpp=  #  include "settings/ini_settings.h"'
run_case relative_path fail "settings/a.cpp:1: settings includes smi/rom_maps.h of layer smi" -- \
  'settings/a.cpp=#include "../smi/rom_maps.h"'
run_case same_directory pass "keep their layers" -- \
  'smi/a.cpp=#include "rom_maps.h"'
run_case launcher_alone fail "launcher/a.cpp:2: launcher includes core/containers.h of layer core" -- \
  'launcher/a.cpp=#include "console/log.h"\n#include "core/containers.h"'
run_case shell_beside_launcher pass "keep their layers" -- \
  'launcher/loader.h=#pragma once' 'shell/options.h=#pragma once' \
  'shell/a.cpp=#include "launcher/loader.h"\n#include "options.h"\n#include "console/log.h"\n#include "uefi.h"'
run_case shell_below_core fail "shell/a.cpp:2: shell includes settings/ini_settings.h of layer settings" -- \
  'shell/a.cpp=#include "console/log.h"\n#include "settings/ini_settings.h"'
run_case launcher_not_on_shell fail "launcher/a.cpp:1: launcher includes shell/options.h of layer shell" -- \
  'shell/options.h=#pragma once' 'launcher/a.cpp=#include "shell/options.h"'
run_case include_is_shared_only fail "include/a.h:1: include includes console/log.h of layer console" -- \
  'include/a.h=#include "console/log.h"'
run_case test_code_is_above_all fail "core/a.cpp:1: core includes sim/memory.h of layer top" -- \
  'core/a.cpp=#include "sim/memory.h"'
run_case angle_and_foreign_names pass "keep their layers" -- \
  'console/a.cpp=#include <smi/rom_maps.h>\n#include "efi.h"\n#include <stddef.h>'
run_case exception_allowed_and_printed pass \
  "allowed exception: settings/a.cpp:1 includes image/find_signature.h (settings -> image)" \
  --allow "settings image/find_signature.h" -- \
  'settings/a.cpp=#include "image/find_signature.h"'
run_case exception_is_per_layer fail "smi/a.cpp:1: smi includes core/containers.h of layer core" \
  --allow "settings core/containers.h" -- \
  'settings/a.cpp=#include "core/containers.h"' 'smi/a.cpp=#include "core/containers.h"'
run_case stale_exception fail "exception no longer needed, remove it: settings image/find_signature.h" \
  --allow "settings image/find_signature.h" -- \
  'settings/a.cpp=#include "console/log.h"'

if [ "$failures" -ne 0 ]; then
  echo "check-layers-test: $failures case(s) failed"
  exit 1
fi
echo "check-layers-test: all cases passed"
