#!/usr/bin/env bash
# Builds both UEFI images and every host test with AddressSanitizer and
# UndefinedBehaviorSanitizer, then runs the tests (including the boots on
# QEMU with OVMF).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build-test}"
"$ROOT/scripts/install-deps.sh"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DFLASH_SANITIZE=ON
cmake --build "$BUILD" -j"$(nproc)"
cd "$BUILD"
set +e
ctest --output-on-failure -j"$(nproc)" "$@" 2>&1 | tee ctest-output.log
status=${PIPESTATUS[0]}
set -e
# The tables of the proof tests (docs/reliability.md), for the log (TABLE
# <name> ... END TABLE): the fault sweeps' files, the power-loss tables from
# CTest's log of every test's output; then CTest's summary again, as the
# closing lines.
for table in "$BUILD"/fault-sweep/*/*.md; do
  if [ -f "$table" ]; then cat "$table"; fi
done
if [ -f Testing/Temporary/LastTest.log ]; then
  awk '/^TABLE power-loss-/{on=1} on{print} /^END TABLE$/{on=0}' Testing/Temporary/LastTest.log
  sed -n '/tests passed, .* tests failed out of/,$p' ctest-output.log
fi
exit "$status"
