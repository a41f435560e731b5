#!/usr/bin/env bash
# Runs the proof tests (the fault sweeps fault_sweep_*, the power-loss tests)
# in a built tree, collects the tables they print ("TABLE name" ... "END
# TABLE"; of a fault sweep its merged table, not those of its shards), reads
# the fuzzing log docs/fuzz-runs.tsv when it exists, and rewrites the
# figures section of docs/reliability.md (between its two markers). What is
# missing is reported as "not run".
#
#   scripts/reliability-report.sh [--log FILE]
#
# BUILD_DIR: the build tree (default build-test, as scripts/test.sh makes it);
# JOBS: tests run side by side (default: the number of processors).
# --log FILE reuses the output of an earlier run instead of running the
# tests again: `ctest -V` output, or CTest's Testing/Temporary/LastTest.log.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build-test}"
JOBS="${JOBS:-$(nproc)}"
DOC="$ROOT/docs/reliability.md"
FUZZ="$ROOT/docs/fuzz-runs.tsv"
BEGIN_MARK='<!-- figures begin: written by scripts/reliability-report.sh -->'
END_MARK='<!-- figures end -->'
# The CTest names of the proof tests.
PROOF_TESTS='fault_sweep|FaultSweep|PowerLoss|PowerCut'

LOG=""
REUSED=""
case "${1:-}" in
  --log)
    [ $# -eq 2 ] || { echo "usage: $0 [--log FILE]" >&2; exit 2; }
    LOG="$2"
    REUSED="$2"
    [ -f "$LOG" ] || { echo "reliability-report: no log $LOG" >&2; exit 2; }
    ;;
  "") ;;
  *) echo "usage: $0 [--log FILE]" >&2; exit 2 ;;
esac

grep -qF "$BEGIN_MARK" "$DOC" && grep -qF "$END_MARK" "$DOC" || {
  echo "reliability-report: $DOC has no figures markers" >&2
  exit 2
}

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

started=$(date +%s)
if [ -z "$LOG" ]; then
  LOG="$WORK/ctest.log"
  if [ -f "$BUILD/CTestTestfile.cmake" ]; then
    (cd "$BUILD" && ctest -V -j"$JOBS" -R "$PROOF_TESTS") >"$LOG" 2>&1 || true
  else
    echo "reliability-report: no built tree in $BUILD; the proof tests are not run" >&2
    : >"$LOG"
  fi
fi
seconds=$(($(date +%s) - started))

# The tables, merged over the tests (shards) that printed them: rows whose
# first cell is a block-write range are sorted by it, and neighbouring rows
# with the same outcome become one.
awk '
  function flush_row(name, first, last, outcome, count) {
    out[name] = out[name] "| " (first == last ? first : first "-" last) " | " outcome " | " count " |\n"
  }
  {
    # ctest -V -j prefixes each line with the number of its test; the log of
    # CTest (Testing/Temporary/LastTest.log) keeps the output of a test whole.
    test = "-"; line = $0
    if (match($0, /^[0-9]+: /)) { test = substr($0, 1, RLENGTH - 2); line = substr($0, RLENGTH + 1) }
    if (line ~ /^TABLE /) { open[test] = substr(line, 7); seen[test] = 0
      if (!(open[test] in order)) { order[open[test]] = ++tables; names[tables] = open[test] }
      next }
    if (line == "END TABLE") { delete open[test]; next }
    if (test in open) {
      name = open[test]; ++seen[test]
      if (seen[test] == 1 && line ~ /^\|/) { if (!(name in header)) header[name] = line; next }
      if (seen[test] == 2 && line ~ /^\|[-| :]+\|$/) { if (!(name in rule)) rule[name] = line; next }
      rows[name] = rows[name] line "\n"
    }
  }
  /tests passed, .* tests failed out of/ { summary = $0 }
  # CTest log: "3/899 Test: NAME", then "Test Passed." or another result.
  /^[0-9]+\/[0-9]+ Test: / { current = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", current) }
  /^Test time = / && current ~ proof { cpu += $4 }
  # ctest -V: "12/55 Test #363: NAME ....   Passed   12.34 sec"
  / Test +#[0-9]+: .* sec$/ { cpu += $(NF - 1) }
  /^Test (Passed|Failed|Timeout|Not Run)/ && current ~ proof {
    ++logged; if ($0 ~ /^Test Passed/) ++passed; else failed = failed "- `" current "` (" $0 ")\n"
    current = "" }
  /^[ \t]+[0-9]+ - .*\((Failed|Timeout|Subprocess aborted|SEGFAULT|Not Run)\)/ { failed = failed "- `" $0 "`\n" }
  END {
    for (t = 1; t <= tables; ++t) {
      name = names[t]; n = split(rows[name], lines, "\n"); numeric = 1; k = 0
      for (i = 1; i <= n; ++i) {
        if (lines[i] == "") continue
        split(lines[i], cell, "|"); c1 = cell[2]; gsub(/ /, "", c1)
        if (c1 !~ /^[0-9]+(-[0-9]+)?$/) numeric = 0
        keep[++k] = lines[i]
      }
      printf "TABLE %s\n%s\n%s\n", name, header[name], (name in rule ? rule[name] : "|---|---|---|")
      if (!numeric) { for (i = 1; i <= k; ++i) print keep[i]; print "END TABLE"; continue }
      # Sort by the first block write (insertion sort: a few dozen rows).
      for (i = 1; i <= k; ++i) {
        split(keep[i], cell, "|"); r = cell[2]; gsub(/ /, "", r); split(r, ends, "-")
        lo[i] = ends[1] + 0; hi[i] = (ends[2] == "" ? ends[1] : ends[2]) + 0
        what[i] = cell[3]; sub(/^ /, "", what[i]); sub(/ $/, "", what[i])
      }
      for (i = 2; i <= k; ++i)
        for (j = i; j > 1 && lo[j - 1] > lo[j]; --j) {
          x = lo[j]; lo[j] = lo[j - 1]; lo[j - 1] = x; x = hi[j]; hi[j] = hi[j - 1]; hi[j - 1] = x
          x = what[j]; what[j] = what[j - 1]; what[j - 1] = x
        }
      out[name] = ""
      for (i = 1; i <= k; ++i) {
        if (i > 1 && what[i] == cw && lo[i] == ch + 1) { ch = hi[i]; continue }
        if (i > 1) flush_row(name, cl, ch, cw, ch - cl + 1)
        cl = lo[i]; ch = hi[i]; cw = what[i]
      }
      if (k > 0) flush_row(name, cl, ch, cw, ch - cl + 1)
      printf "%sEND TABLE\n", out[name]
    }
    if (summary == "" && logged > 0) summary = passed " of " logged " passed"
    printf "SUMMARY %s\n", summary
    printf "CPU %d\n", cpu
    printf "%s", failed
  }
' proof="$PROOF_TESTS" "$LOG" >"$WORK/tables"

section() {  # the rows of table $1, or "not run"
  if grep -q "^TABLE $1\$" "$WORK/tables"; then
    awk -v name="$1" '$0 == "TABLE " name { on = 1; next } on && $0 == "END TABLE" { exit } on' \
      "$WORK/tables"
  else
    echo "not run"
  fi
}

{
  echo "$BEGIN_MARK"
  echo
  commit="$(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)"
  cpu="$(sed -n 's/^CPU //p' "$WORK/tables")"
  if [ -n "$REUSED" ]; then
    echo "Written $(date -u +%Y-%m-%d) on commit $commit from the log of an earlier run"
    echo "($(basename "$REUSED")); the proof tests took $cpu s of test time."
  else
    echo "Last run: $(date -u +%Y-%m-%d) on commit $commit, $JOBS tests side by side:"
    echo "$seconds s, $cpu s of test time."
  fi
  echo
  summary="$(sed -n 's/^SUMMARY //p' "$WORK/tables")"
  if [ -n "$summary" ]; then
    echo "Proof tests (CTest names matching \`$PROOF_TESTS\`): $summary."
    sed -n '/^- `/p' "$WORK/tables"
  else
    echo "Proof tests: no results in the log (not run)."
  fi
  echo
  echo "### Power lost at every block write: the launcher update"
  echo
  section power-loss-launcher
  echo
  echo "### Power lost at every block write: the shell update (FlashShell.efi BIOS.bin -bios -all)"
  echo
  section power-loss-shell
  echo
  echo "### An equal version after a cut, with the version check on (shell)"
  echo
  section power-loss-shell-version-check
  echo
  echo "### Fault sweeps"
  echo
  other=$(grep '^TABLE ' "$WORK/tables" | sed 's/^TABLE //' | grep -v -e '^power-loss-' -e '-shard-[0-9]' ||
    true)
  if [ -z "$other" ]; then
    echo "not run"
  else
    while IFS= read -r name; do
      echo "#### $name"
      echo
      section "$name"
      echo
    done <<<"$other"
  fi
  echo
  echo "### Fuzzing (docs/fuzz-runs.tsv)"
  echo
  if [ -s "$FUZZ" ]; then
    awk -F'\t' '
      $1 == "" || $1 ~ /^#/ || $2 !~ /^[0-9.]+$/ { next }
      { if (!($1 in secs)) names[++n] = $1
        secs[$1] += $2; execs[$1] += $3; finds[$1] += $5; if ($4 > last[$1]) last[$1] = $4
        total += $2 }
      END {
        if (n == 0) { print "not run"; exit }
        print "| entry | seconds | executions | last run | findings |"
        print "|---|---|---|---|---|"
        for (i = 1; i <= n; ++i) { e = names[i]
          printf "| %s | %d | %d | %s | %d |\n", e, secs[e], execs[e], last[e], finds[e] }
        printf "\nIn all: %.2f CPU hours of fuzzing.\n", total / 3600
      }' "$FUZZ"
  else
    echo "not run"
  fi
  echo
  echo "$END_MARK"
} >"$WORK/figures"

awk -v begin="$BEGIN_MARK" -v end="$END_MARK" -v figures="$WORK/figures" '
  $0 == begin { while ((getline line < figures) > 0) print line; skip = 1; next }
  $0 == end { skip = 0; next }
  !skip
' "$DOC" >"$WORK/doc"
cp "$WORK/doc" "$DOC"
echo "reliability-report: wrote the figures of $DOC"
