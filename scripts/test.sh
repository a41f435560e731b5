#!/usr/bin/env bash
# Builds both UEFI images and every host test with AddressSanitizer and
# UndefinedBehaviorSanitizer, then runs the tests (including the boots on
# QEMU with OVMF). Beside them, when clang and its libFuzzer runtime are
# installed, builds every fuzz entry with clang in its own build directory
# and runs each for a few seconds (scripts/fuzz.sh --all).
#
# Every target is also compiled in Release and RelWithDebInfo
# (BUILD_DIR-Release, BUILD_DIR-RelWithDebInfo), without running them.
#
# Environment: BUILD_DIR (default build-test), FUZZ_BUILD_DIR (default
# BUILD_DIR-fuzz), FUZZ_SECONDS (seconds per fuzz entry, default 5; 0 skips
# the fuzz run).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build-test}"
FUZZ_BUILD="${FUZZ_BUILD_DIR:-$BUILD-fuzz}"
FUZZ_SECONDS="${FUZZ_SECONDS:-5}"
"$ROOT/scripts/install-deps.sh"

# A first run's build directories take some 9 GiB; a full disk shows up
# later as a failed link, so say it here.
free_kib="$(df -Pk "$ROOT" | awk 'NR == 2 { print $4 }')"
if [ -n "$free_kib" ] && [ "$free_kib" -lt $((10 * 1024 * 1024)) ]; then
  echo "test.sh: warning: $((free_kib / 1024)) MiB free on the disk of $ROOT;" \
    "a first run needs about 9 GiB for its build directories"
fi

# Whether clang++ links a libFuzzer binary here.
have_libfuzzer() {
  command -v clang++ >/dev/null 2>&1 || return 1
  local probe
  probe="$(mktemp -d)"
  printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
    >"$probe/probe.cpp"
  local ok=0
  clang++ -fsanitize=fuzzer,address "$probe/probe.cpp" -o "$probe/probe" >/dev/null 2>&1 || ok=1
  rm -rf "$probe"
  return $ok
}

fuzz_pid=""
FUZZ_LOG="$FUZZ_BUILD/ci-run.log"
if [ "$FUZZ_SECONDS" = 0 ]; then
  echo "test.sh: fuzz run skipped (FUZZ_SECONDS=0)"
elif have_libfuzzer; then
  echo "test.sh: fuzz entries build in $FUZZ_BUILD and run $FUZZ_SECONDS s each (log $FUZZ_LOG)"
  mkdir -p "$FUZZ_BUILD"
  fuzz_start=$SECONDS
  (
    status=0
    FUZZ_BUILD_DIR="$FUZZ_BUILD" FUZZ_RUNS_FILE="" FUZZ_INSTALL=0 \
      nice -n 10 "$ROOT/scripts/fuzz.sh" --all "$FUZZ_SECONDS" >"$FUZZ_LOG" 2>&1 || status=$?
    echo "fuzz build and run: $((SECONDS - fuzz_start)) s" >>"$FUZZ_LOG"
    exit $status
  ) &
  fuzz_pid=$!
else
  echo "test.sh: clang++ with libFuzzer is not installed: the fuzz entries are not built or run" \
    "(their fixed-seed cases still run in the suite; scripts/fuzz.sh installs clang)"
fi

suite=0
# The fault sweeps run every FAULT_SWEEP_SAMPLE-th run of each table row
# (default 1: the whole sweep, about three CPU-hours, some ten minutes on
# 16 cores; FAULT_SWEEP_SAMPLE=25 for a quick local run).
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DFLASH_SANITIZE=ON \
  -DFAULT_SWEEP_SAMPLE="${FAULT_SWEEP_SAMPLE:-1}" || suite=$?
if [ "$suite" -eq 0 ]; then cmake --build "$BUILD" -j"$(nproc)" || suite=$?; fi
ran_ctest=0
if [ "$suite" -eq 0 ]; then
  ran_ctest=1
  set +e
  (cd "$BUILD" && ctest --output-on-failure -j"$(nproc)" "$@") 2>&1 | tee "$BUILD/ctest-output.log"
  suite=${PIPESTATUS[0]}
  set -e
  # The proof tests' tables, for the log (TABLE <name> ... END TABLE): the
  # fault sweeps' files, and the power-loss tables from CTest's log of every
  # test's output (docs/reliability.md).
  for table in "$BUILD"/fault-sweep/*/*.md; do
    if [ -f "$table" ]; then cat "$table"; fi
  done
  if [ -f "$BUILD/Testing/Temporary/LastTest.log" ]; then
    awk '/^TABLE power-loss-/{on=1} on{print} /^END TABLE$/{on=0}' \
      "$BUILD/Testing/Temporary/LastTest.log"
  fi
fi

# Every target compiles warning-free optimised as well (GCC warns at -O2
# and -O3 where it does not at -O0): compiled here, not run again.
optimised=0
for type in Release RelWithDebInfo; do
  echo "test.sh: compiling every target in $type ($BUILD-$type)"
  if ! { cmake -S "$ROOT" -B "$BUILD-$type" -G Ninja -DCMAKE_BUILD_TYPE="$type" >/dev/null &&
    cmake --build "$BUILD-$type" -j"$(nproc)"; } >"$BUILD-$type.log" 2>&1; then
    echo "test.sh: the $type build failed (log $BUILD-$type.log)" >&2
    grep -E -A6 'error|FAILED' "$BUILD-$type.log" | head -n 60 >&2
    optimised=1
  fi
done

fuzz=0
if [ -n "$fuzz_pid" ]; then
  suite_end=$SECONDS
  wait "$fuzz_pid" || fuzz=$?
  echo "---- fuzz run ($FUZZ_LOG) ----"
  grep -E '^(fuzz\.sh|Fuzzing|reproducer|rerun|no reproducer|fuzz build)' "$FUZZ_LOG" ||
    tail -n 40 "$FUZZ_LOG"
  echo "test.sh: waited $((SECONDS - suite_end)) s for the fuzz run after the suite"
  if [ "$fuzz" -ne 0 ]; then
    echo "test.sh: the fuzz run failed (exit $fuzz); build errors and findings are in $FUZZ_LOG" >&2
    tail -n 40 "$FUZZ_LOG" >&2
  fi
fi
# CTest's summary again, as the closing lines.
if [ "$ran_ctest" -eq 1 ]; then
  sed -n '/tests passed, .* tests failed out of/,$p' "$BUILD/ctest-output.log"
fi
[ "$suite" -eq 0 ] || exit "$suite"
[ "$optimised" -eq 0 ] || exit "$optimised"
exit "$fuzz"
