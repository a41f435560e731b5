#!/usr/bin/env bash
# Builds the fuzz tests (tests/**/*_fuzz_test.cpp) as libFuzzer binaries with
# clang, AddressSanitizer and UndefinedBehaviorSanitizer, and runs one of
# them, or all of them side by side, for a while.
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: scripts/fuzz.sh NAME [SECONDS] [-- LIBFUZZER_OPTION...]
       scripts/fuzz.sh --all SECONDS [NAME...]

The first form builds tests/UNIT/NAME.cpp (a file with an LLVMFuzzerTestOneInput
entry behind FLASH_LIBFUZZER, e.g. image_fuzz_test) as a libFuzzer binary
and runs it for SECONDS (default 60). Options after -- go to libFuzzer as
they are.

--all builds every entry (or only the NAMEs given) and runs each for
SECONDS, niced, at most half the cores at a time.

Each run starts from the seed corpus tests/fuzz_corpus/NAME/ in the tree
and from NAME/corpus in the build directory, which keeps what a run adds.
Each run appends one line to the runs file (tab-separated: entry, seconds
it ran, executions, date it ended, findings).

Exits 0 when no run found anything; otherwise non-zero, naming each
reproducer (rerun it with: BUILD/NAME_fuzzer REPRODUCER).

Environment:
  FUZZ_BUILD_DIR  build directory, default build-fuzz in the source tree (a
                  CMake build with clang and -DFLASH_FUZZERS=ON, kept
                  between runs)
  FUZZ_RUNS_FILE  the runs file, default docs/fuzz-runs.tsv; empty: none
  FUZZ_INSTALL    0: never install clang (fail when it is missing)
  FUZZ_JOBS       runs at a time for --all, default half the cores
EOF
}

die() {
  echo "fuzz.sh: $*" >&2
  echo "Try: scripts/fuzz.sh --help" >&2
  exit 2
}

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
RUNS_FILE="${FUZZ_RUNS_FILE-$ROOT/docs/fuzz-runs.tsv}"
RUNS_HEADER=$'entry\tseconds\texecutions\tdate\tfindings'

# The test file of a fuzz entry: tests/UNIT/NAME.cpp.
test_file() {
  find "$ROOT/tests" -name "$1.cpp" -print -quit
}

check_name() {
  local name="$1" file
  [[ "$name" =~ ^[A-Za-z0-9_]+$ ]] || die "NAME is a test's file name without .cpp: '$name'"
  [[ "$name" == *_fuzz_test ]] || die "only *_fuzz_test.cpp files are built as fuzzers"
  file="$(test_file "$name")"
  [ -n "$file" ] || die "no tests/*/$name.cpp"
  grep -q 'LLVMFuzzerTestOneInput' "$file" || die "${file#"$ROOT"/} has no LLVMFuzzerTestOneInput"
}

check_seconds() {
  [[ "$1" =~ ^[0-9]{1,7}$ ]] && [ "$1" -gt 0 ] || die "SECONDS is a whole number above 0: '$1'"
}

# The project's own dependencies, then clang and its libFuzzer runtime
# (only the fuzz build needs them). Idempotent.
install_tools() {
  if [ "${FUZZ_INSTALL:-1}" = 0 ]; then return; fi
  "$ROOT/scripts/install-deps.sh"
  local packages=(clang libclang-rt-dev) missing=() p
  for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -q
    $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
}

# The same CMake lists, definitions and libraries as the test build; only
# the fuzz binaries are built (the UEFI images stay with g++ builds).
build_fuzzers() {
  local targets=() name
  for name in "$@"; do targets+=("${name}_fuzzer"); done
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DFLASH_FUZZERS=ON -DFLASH_QEMU_TESTS=OFF >/dev/null
  cmake --build "$BUILD" --target "${targets[@]}"
}

record_run() {  # NAME SECONDS EXECUTIONS FINDINGS
  [ -n "$RUNS_FILE" ] || return 0
  (
    flock 9
    if [ ! -s "$RUNS_FILE" ]; then echo "$RUNS_HEADER" >"$RUNS_FILE"; fi
    printf '%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$4" >>"$RUNS_FILE"
  ) 9>>"$BUILD/.runs-file.lock"
}

# Runs one built entry: NAME SECONDS QUIET [LIBFUZZER_OPTION...]. QUIET 1
# keeps libFuzzer's output in the log only. Returns 0 without a finding.
run_one() {
  local name="$1" seconds="$2" quiet="$3"
  shift 3
  local work="$BUILD/fuzz/$name"
  local corpus="$work/corpus" artifacts="$work/findings" seeds="$ROOT/tests/fuzz_corpus/$name"
  mkdir -p "$corpus" "$artifacts"
  local log="$work/last-run.log" stamp="$work/.run-start"
  touch "$stamp"
  local dirs=("$corpus")
  if [ -d "$seeds" ]; then dirs+=("$seeds"); fi

  [ "$quiet" = 1 ] || echo "Fuzzing $name for $seconds s (corpus $corpus, log $log)"
  local rc started=$SECONDS
  set +e
  if [ "$quiet" = 1 ]; then
    "$BUILD/${name}_fuzzer" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "$@" "${dirs[@]}" >"$log" 2>&1
    rc=$?
  else
    "$BUILD/${name}_fuzzer" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "$@" "${dirs[@]}" 2>&1 | tee "$log"
    rc=${PIPESTATUS[0]}
  fi
  set -e
  local elapsed=$((SECONDS - started))

  local executions
  executions="$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\).*/\1/p' "$log" | tail -n 1)"
  local found=()
  mapfile -t found < <(find "$artifacts" -maxdepth 1 -type f -newer "$stamp" \
    \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | sort)
  local findings=${#found[@]}
  if [ "$rc" -ne 0 ] && [ "$findings" -eq 0 ]; then findings=1; fi
  record_run "$name" "$elapsed" "${executions:-0}" "$findings"

  if [ "$findings" -gt 0 ]; then
    echo "fuzz.sh: $name found a fault (exit $rc)" >&2
    local f
    for f in "${found[@]}"; do
      echo "reproducer: $f" >&2
      echo "rerun with: $BUILD/${name}_fuzzer $f" >&2
    done
    [ ${#found[@]} -gt 0 ] || echo "no reproducer was written; see $log" >&2
    return 1
  fi
  echo "fuzz.sh: $name: no findings in $seconds s (${executions:-0} executions)"
}

[ $# -ge 1 ] || die "missing NAME"
case "$1" in
  -h | --help)
    usage
    exit 0
    ;;
  --all)
    shift
    [ $# -ge 1 ] || die "--all needs SECONDS"
    check_seconds "$1"
    seconds="$1"
    shift
    names=("$@")
    if [ ${#names[@]} -eq 0 ]; then
      for f in $(find "$ROOT/tests" -name '*_fuzz_test.cpp' | sort); do
        n="$(basename "$f" .cpp)"
        if grep -q 'LLVMFuzzerTestOneInput' "$f"; then names+=("$n"); fi
      done
    fi
    for n in "${names[@]}"; do check_name "$n"; done
    jobs_at_once="${FUZZ_JOBS:-$(($(nproc) / 2))}"
    [ "$jobs_at_once" -ge 1 ] || jobs_at_once=1
    install_tools
    build_fuzzers "${names[@]}"
    echo "Fuzzing ${#names[@]} entries for $seconds s each, $jobs_at_once at a time"
    status_dir="$(mktemp -d)"
    trap 'rm -rf "$status_dir"' EXIT
    running=0
    for n in "${names[@]}"; do
      if [ "$running" -ge "$jobs_at_once" ]; then
        wait -n || true
        running=$((running - 1))
      fi
      (
        if nice -n 10 "$0" --run-built "$n" "$seconds"; then
          touch "$status_dir/$n.ok"
        fi
      ) &
      running=$((running + 1))
    done
    wait || true
    failed=()
    for n in "${names[@]}"; do
      [ -f "$status_dir/$n.ok" ] || failed+=("$n")
    done
    if [ ${#failed[@]} -gt 0 ]; then
      echo "fuzz.sh: findings in: ${failed[*]}" >&2
      exit 1
    fi
    echo "fuzz.sh: ${#names[@]} entries, no findings in $seconds s each"
    exit 0
    ;;
  --run-built)  # internal: one entry of --all, already built
    shift
    run_one "$1" "$2" 1
    exit $?
    ;;
esac

NAME="$1"
shift
check_name "$NAME"

SECONDS_TO_RUN=60
if [ $# -ge 1 ] && [ "$1" != "--" ]; then
  check_seconds "$1"
  SECONDS_TO_RUN="$1"
  shift
fi
if [ $# -ge 1 ]; then
  [ "$1" = "--" ] || die "unexpected argument '$1' (libFuzzer options go after --)"
  shift
fi

install_tools
build_fuzzers "$NAME"
run_one "$NAME" "$SECONDS_TO_RUN" 0 "$@"
