#!/usr/bin/env bash
# Builds both UEFI images and every host test with AddressSanitizer and
# UndefinedBehaviorSanitizer, then runs the tests (including the boots on
# QEMU with OVMF).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build-test}"
"$ROOT/scripts/install-deps.sh"
# The fault sweeps run every FAULT_SWEEP_SAMPLE-th run of each table row
# (default 25; 1 is the whole sweep, about three CPU-hours).
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DFLASH_SANITIZE=ON \
  -DFAULT_SWEEP_SAMPLE="${FAULT_SWEEP_SAMPLE:-25}"
cmake --build "$BUILD" -j"$(nproc)"
cd "$BUILD"
status=0
ctest --output-on-failure -j"$(nproc)" "$@" || status=$?
# The fault sweeps' tables, for the log (TABLE <name> ... END TABLE).
for table in "$BUILD"/fault-sweep/*/*.md; do
  if [ -f "$table" ]; then cat "$table"; fi
done
exit "$status"
