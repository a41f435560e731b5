#!/usr/bin/env bash
# Builds one fuzz test (tests/NAME.cpp) as a libFuzzer binary with clang,
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs it for a while.
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: scripts/fuzz.sh NAME [SECONDS] [-- LIBFUZZER_OPTION...]

Builds tests/NAME.cpp (a file with an LLVMFuzzerTestOneInput entry behind
FLASH_LIBFUZZER, e.g. image_fuzz_test) as a libFuzzer binary and runs it for
SECONDS (default 60) over the corpus NAME/corpus in the build directory,
which grows from run to run. Options after -- go to libFuzzer as they are.

Exits 0 when the run ends without a finding; otherwise non-zero, naming the
reproducer (rerun it with: BUILD/NAME_fuzzer REPRODUCER).

Build directory: $FUZZ_BUILD_DIR, default build-fuzz in the source tree (a
CMake build with clang and -DFLASH_FUZZERS=ON, kept between runs).
EOF
}

die() {
  echo "fuzz.sh: $*" >&2
  echo "Try: scripts/fuzz.sh --help" >&2
  exit 2
}

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"

[ $# -ge 1 ] || die "missing NAME"
case "$1" in
  -h | --help)
    usage
    exit 0
    ;;
esac
NAME="$1"
shift
[[ "$NAME" =~ ^[A-Za-z0-9_]+$ ]] || die "NAME is a file name under tests/ without .cpp: '$NAME'"
[ -f "$ROOT/tests/$NAME.cpp" ] || die "no tests/$NAME.cpp"
grep -q 'LLVMFuzzerTestOneInput' "$ROOT/tests/$NAME.cpp" ||
  die "tests/$NAME.cpp has no LLVMFuzzerTestOneInput"
[[ "$NAME" == *_fuzz_test ]] || die "only tests/*_fuzz_test.cpp are built as fuzzers"

SECONDS_TO_RUN=60
if [ $# -ge 1 ] && [ "$1" != "--" ]; then
  [[ "$1" =~ ^[0-9]{1,7}$ ]] && [ "$1" -gt 0 ] || die "SECONDS is a whole number above 0: '$1'"
  SECONDS_TO_RUN="$1"
  shift
fi
if [ $# -ge 1 ]; then
  [ "$1" = "--" ] || die "unexpected argument '$1' (libFuzzer options go after --)"
  shift
fi
EXTRA=("$@")

# The project's own dependencies, then clang and its libFuzzer runtime
# (only this script needs them). Idempotent.
"$ROOT/scripts/install-deps.sh"
FUZZ_PACKAGES=(clang libclang-rt-dev)
missing=()
for p in "${FUZZ_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The same CMake lists, definitions and libraries as the test build; only
# the fuzz binary is built (the UEFI images stay with g++ builds).
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DFLASH_FUZZERS=ON -DFLASH_QEMU_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target "${NAME}_fuzzer"

WORK="$BUILD/fuzz/$NAME"
CORPUS="$WORK/corpus"
ARTIFACTS="$WORK/findings"
mkdir -p "$CORPUS" "$ARTIFACTS"
LOG="$WORK/last-run.log"
STAMP="$WORK/.run-start"
touch "$STAMP"

echo "Fuzzing $NAME for $SECONDS_TO_RUN s (corpus $CORPUS, log $LOG)"
set +e
"$BUILD/${NAME}_fuzzer" -max_total_time="$SECONDS_TO_RUN" -print_final_stats=1 \
  -artifact_prefix="$ARTIFACTS/" "${EXTRA[@]}" "$CORPUS" 2>&1 | tee "$LOG"
rc=${PIPESTATUS[0]}
set -e

mapfile -t found < <(find "$ARTIFACTS" -maxdepth 1 -type f -newer "$STAMP" \
  \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | sort)
if [ "$rc" -ne 0 ] || [ ${#found[@]} -gt 0 ]; then
  echo "fuzz.sh: $NAME found a fault (exit $rc)" >&2
  for f in "${found[@]}"; do
    echo "reproducer: $f" >&2
    echo "rerun with: $BUILD/${NAME}_fuzzer $f" >&2
  done
  [ ${#found[@]} -gt 0 ] || echo "no reproducer was written; see $LOG" >&2
  exit 1
fi
echo "fuzz.sh: $NAME: no findings in $SECONDS_TO_RUN s"
