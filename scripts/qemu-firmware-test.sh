#!/usr/bin/env bash
# Updates a real UEFI firmware through real SMM: QEMU boots firmware A of
# scripts/build-ovmf.sh (OVMF with our OLMIC handler), an update writes
# firmware B into its flash, and the machine boots again from what was
# written. Two front-ends:
#   launcher  FlashUpdate.efi carrying B, with its large pools above 4 GiB
#             (HighPool.efi): the screen, the reset, B running afterwards, a
#             variable set before the update still there;
#   shell     OlmicProbe.efi: the handler refuses bad buffers and ranges;
#             FlashShell.efi: another model refused, a declined confirmation,
#             -bios with B (the completion resets), then on B an older image
#             refused by the version check and -g saving the flash.
# Each checks the handler's call log and the flash file against B, and runs
# the same update in the dry run on this board's description, which must
# make the same calls and end with the same flash.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
. "$here/qemu-lib.sh"
me=qemu-firmware-test.sh

if wants_help "$@"; then
  cat <<'TEXT'
usage: qemu-firmware-test.sh BUILD_DIR launcher|shell [KEEP_DIR]
       qemu-firmware-test.sh --help

Builds the two firmwares (scripts/build-ovmf.sh BUILD_DIR/ovmf, kept between
runs), boots firmware A on QEMU with SMM and runs one front-end's updates
from startup.nsh (see the head of this script). KEEP_DIR receives the
transcript, the handler's call log and the flash file.
Exit status 0 when everything behaved as required.
TEXT
  exit 0
fi
[ $# -ge 2 ] && [ $# -le 3 ] || usage_error "$me" "needs BUILD_DIR, a front-end and at most a KEEP_DIR"
build="$1"
mode="$2"
keep="${3:-}"
case "$mode" in launcher | shell) ;; *) usage_error "$me" "front-end '$mode' is not launcher or shell" ;; esac
need_build_dir "$me" "$build" flashpack mksamples flashsim FlashLauncher.efi FlashCore.efi \
  FlashShell.efi
"$here/build-ovmf.sh" "$build/ovmf" >/dev/null
ovmf="$build/ovmf"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The variable store: the NV storage the handler names (1Eh), which the
# firmware itself writes while it runs.
nv_bytes=$((0x84000))
guid=9D3F5A12-7C4B-4E8A-B1D6-2A0F3C5E7B91
"$build/mksamples" "$work/samples" >/dev/null

# boot FILE...: one QEMU run from firmware A with the files and startup.nsh.
boot() {
  fat_image "$work/fat.img" "$@" "$work/startup.nsh"
  cp "$ovmf/firmware-A.fd" "$work/flash.fd"
  local rc=0
  smm_boot "$work/flash.fd" "$work/fat.img" "$work/serial.log" "$work/debug.log" 600 || rc=$?
  clean_transcript "$work/serial.log" "$work/transcript.txt"
  if [ -n "$keep" ]; then
    mkdir -p "$keep"
    cp "$work/transcript.txt" "$work/debug.log" "$work/flash.fd" "$keep/"
  fi
  if [ "$rc" -ne 0 ]; then
    echo "$me: QEMU ended with $rc"; tail -c 3000 "$work/transcript.txt"; tail -5 "$work/debug.log"
    exit 1
  fi
}

# The text between two marker lines.
part() { sed -n "/^$1/,/^$2/p" "$work/transcript.txt"; }
# The handler's log of boot N (from its Nth "OLMIC ready" line).
boot_log() { awk -v n="$1" '/^OLMIC ready/ { b++ } b == n' "$work/debug.log"; }

# The flash equals firmware B outside the variable store.
flash_is_b() {
  if ! cmp -s -i "$nv_bytes" "$work/flash.fd" "$ovmf/firmware-B.fd"; then
    echo "$me: the flash differs from firmware B outside the variable store"
    fail=1
  fi
}

# agrees_with_dry_run RUN IMAGE [ARGUMENT...]: the virtual platform agrees
# with the real one. The dry run of IMAGE on the board file of this QEMU
# board (tests/platforms/ovmf-q35-board.json, from firmware A) makes the
# calls the handler logged for run RUN of boot 1 (compare-olmic-calls.py),
# and ends with the flash QEMU ended with, outside the variable store.
agrees_with_dry_run() {
  local run="$1" image="$2"; shift 2
  mkdir -p "$work/board"
  cp "$root/tests/platforms/ovmf-q35-board.json" "$work/board/board.json"
  cp "$ovmf/firmware-A.fd" "$work/board/firmware-A.fd"
  if ! "$build/flashsim" --platform "$work/board/board.json" --fs "$work/dry-fs" \
    --out "$work/dry" "$image" "$@" >"$work/dry-run.txt" 2>&1; then
    echo "$me: the dry run did not complete:"; tail -12 "$work/dry-run.txt"; fail=1; return
  fi
  python3 "$here/compare-olmic-calls.py" "$work/debug.log" "$work/dry/calls.jsonl" --run "$run" ||
    fail=1
  if ! cmp -s -i "$nv_bytes" "$work/dry/rom.bin" "$work/flash.fd"; then
    echo "$me: the dry run's flash differs from QEMU's outside the variable store"
    fail=1
  fi
}

# The progress, redrawn on one line, reaches 100 % and then TEXT.
progress_done() {
  if ! grep -q "100%.*$2" "$1"; then echo "$me: no 100% before \"$2\" in $(basename "$1")"; fail=1; fi
}

run_launcher() {
  # The sample settings with the NV storage kept, as a Secure Boot update keeps it.
  sed 's/^UpdateNvStorage=1/UpdateNvStorage=0/' "$work/samples/Platform.ini" >"$work/Platform.ini"
  grep -q '^UpdateNvStorage=0' "$work/Platform.ini" || { echo "$me: no UpdateNvStorage line"; exit 1; }
  "$build/flashpack" build --core "$build/FlashCore.efi" --launcher "$build/FlashLauncher.efi" \
    --bios "$ovmf/firmware-B.fd" --ini "$work/Platform.ini" \
    --cert "$work/samples/CER.bin" -o "$work/FlashUpdate.efi" >/dev/null
  # Boot 1 sets a variable and updates; the completion resets the machine;
  # boot 2 (marked on the disk) shows what runs and whether the variable is there.
  printf '%s\r\n' '@echo -off' 'fs0:' \
    'if exist fs0:\updated then' \
    '  echo BOOT2_BEGIN' 'ver' "dmpstore OlmicKept -guid $guid" 'echo BOOT2_END' 'reset -s' \
    'endif' \
    'echo x > fs0:\updated' \
    "setvar OlmicKept -guid $guid -nv -bs =L\"kept\"" \
    'load fs0:\HighPool.efi' \
    'echo UPDATE_BEGIN' 'FlashUpdate.efi' 'echo UPDATE_STATUS %lasterror%' 'reset -s' \
    >"$work/startup.nsh"
  cp "$ovmf/HighPool.efi" "$work/"
  boot "$work/FlashUpdate.efi" "$work/HighPool.efi"

  expect "$work/transcript.txt" UPDATE_BEGIN \
    "Current BIOS Model Name: K4N-QEMU-Q35" "New     BIOS Model Name: K4N-QEMU-Q35" \
    "Current System BIOS Version: TK4N0102" "New     BIOS  Image Version: TK4N0103" \
    "Update Progress: Completed" \
    BOOT2_BEGIN "UEFI v2.70 (EDK II, 0x00010103)" "Variable NV+BS '$guid:OlmicKept'" BOOT2_END
  progress_done "$work/transcript.txt" "Update Progress: Completed"
  # The completion resets the machine: the launcher does not return.
  refuse "$work/transcript.txt" UPDATE_STATUS
  expect "$work/debug.log" "OLMIC ready: model K4N-QEMU-Q35, version TK4N0102" \
    "OLMIC 15h" "OLMIC completion: action 2" "OLMIC reset" \
    "OLMIC ready: model K4N-QEMU-Q35, version TK4N0103"
  # HighPool.efi served the large pools of the run from above 4 GiB (the
  # Shell's file buffer, the launcher's and the core's copies), and the
  # handler refused no buffer (checked below): every buffer the updater
  # handed the firmware lay below 4 GiB.
  high="$(boot_log 1 | grep -cE 'OLMIC high pool: 0x[1-9A-F][0-9A-F]{8} \(' || true)"
  if [ "$high" -lt 3 ]; then
    echo "$me: only $high large pools were served from above 4 GiB"; fail=1
  fi
  flash_is_b
  mkdir -p "$work/dry-fs"
  agrees_with_dry_run 1 "$work/FlashUpdate.efi"
  summary="the launcher updated A to B with $high large pools above 4 GiB ($(boot_log 1 |
    grep -c 'OLMIC 15h ecx=.*status=00') block writes), B booted, the variable kept"
}

run_shell() {
  cp "$build/FlashShell.efi" "$ovmf/firmware-A.fd" "$ovmf/firmware-B.fd" "$work/"
  # Firmware B for another model: its BVDT's model name changed.
  python3 - "$ovmf/firmware-B.fd" "$work/other-model.fd" <<'PY'
import sys
image = bytearray(open(sys.argv[1], "rb").read())
at = image.find(b"$BVDT$")
model = image.find(b"K4N-QEMU-Q35", at)
assert at >= 0 and 0 < model - at < 64
image[model + 11] = ord("9")
open(sys.argv[2], "wb").write(image)
PY
  # The tool's own settings with the version check on ([Bios_Version_Check]
  # Flag=1; the sample's Flag=2 leaves it to the firmware's policy, which
  # asks for none), as Platform.ini beside it.
  # The NV storage kept as in the launcher's run.
  sed -e '/^\[Bios_Version_Check\]/,/^\[/ s/^Flag=2/Flag=1/' -e 's/^UpdateNvStorage=1/UpdateNvStorage=0/' \
    "$work/samples/ShellPlatform.ini" >"$work/Platform.ini"
  grep -q '^Flag=1' "$work/Platform.ini" && grep -q '^UpdateNvStorage=0' "$work/Platform.ini" ||
    { echo "$me: no version check or NV storage line in ShellPlatform.ini"; exit 1; }
  # The answer to the confirmation prompt (UCS-2 with its byte-order mark): no.
  printf '\xff\xfen\x00\r\x00' >"$work/no.txt"
  printf '%s\r\n' '@echo -off' 'fs0:' \
    'if exist fs0:\updated then' \
    '  echo BOOT2_BEGIN' 'ver' \
    '  echo RUN_OLDER_BEGIN' '  FlashShell.efi firmware-A.fd -bios' '  echo RUN_OLDER_STATUS %lasterror%' \
    '  echo RUN_SAVE_BEGIN' '  FlashShell.efi -g saved.bin' '  echo RUN_SAVE_STATUS %lasterror%' \
    '  reset -s' \
    'endif' \
    'echo RUN_PROBE_BEGIN' 'OlmicProbe.efi' 'echo RUN_PROBE_STATUS %lasterror%' \
    'echo RUN_MODEL_BEGIN' 'FlashShell.efi other-model.fd -bios' 'echo RUN_MODEL_STATUS %lasterror%' \
    'echo RUN_DECLINE_BEGIN' 'FlashShell.efi firmware-B.fd -bios -u < no.txt' \
    'echo RUN_DECLINE_STATUS %lasterror%' \
    'echo x > fs0:\updated' \
    'echo RUN_BIOS_BEGIN' 'FlashShell.efi firmware-B.fd -bios' 'echo RUN_BIOS_STATUS %lasterror%' \
    'reset -s' \
    >"$work/startup.nsh"
  cp "$ovmf/OlmicProbe.efi" "$work/"
  boot "$work/FlashShell.efi" "$work/firmware-A.fd" "$work/firmware-B.fd" "$work/other-model.fd" \
    "$work/no.txt" "$work/Platform.ini" "$work/OlmicProbe.efi"

  part RUN_PROBE_BEGIN RUN_PROBE_STATUS >"$work/probe.txt"
  part RUN_MODEL_BEGIN RUN_MODEL_STATUS >"$work/model.txt"
  part RUN_DECLINE_BEGIN RUN_DECLINE_STATUS >"$work/decline.txt"
  part RUN_BIOS_BEGIN BOOT2_BEGIN >"$work/bios.txt"
  part BOOT2_BEGIN RUN_OLDER_BEGIN >"$work/boot2.txt"
  part RUN_OLDER_BEGIN RUN_OLDER_STATUS >"$work/older.txt"
  part RUN_SAVE_BEGIN RUN_SAVE_STATUS >"$work/save.txt"
  # The handler refuses every buffer and range it must (OlmicProbe.efi) and
  # says why; the refused write leaves the flash as it was.
  expect "$work/probe.txt" "PROBE RESULT: 14 of 14 as expected" "RUN_PROBE_STATUS 0x0"
  for reason in "overlaps SMRAM" "does not lie wholly below 4 GiB" "overlaps the flash" \
    "lies in the first page" "15h refused: source buffer" "16h refused: completion record"; do
    grep -qF "$reason" "$work/debug.log" ||
      { echo "$me: the handler logged no refusal with \"$reason\""; fail=1; }
  done
  if [ "$(grep -c "refused" "$work/debug.log")" -ne 8 ]; then
    echo "$me: $(grep -c "refused" "$work/debug.log") refusals logged, not the probe's 8"; fail=1
  fi
  expect "$work/model.txt" "Model name not match." "RUN_MODEL_STATUS 0x3"
  expect "$work/decline.txt" "Dangerous! Do you want to flash BIOS? (Y/N)" "Exit by user." \
    "RUN_DECLINE_STATUS 0x3"
  # The tool shows the update complete before the completion call, whose
  # final action ([FlashComplete] Action=2) resets the machine inside it:
  # the tool does not return.
  expect "$work/bios.txt" "Settings: Platform.ini of the current directory" \
    "Update Progress: Completed"
  progress_done "$work/bios.txt" "Update Progress: Completed"
  refuse "$work/bios.txt" RUN_BIOS_STATUS
  expect "$work/boot2.txt" "UEFI v2.70 (EDK II, 0x00010103)"
  expect "$work/older.txt" "The version of ROM file is not newer than current BIOS." \
    "RUN_OLDER_STATUS 0x3"
  expect "$work/save.txt" "Current BIOS saved to saved.bin" "RUN_SAVE_STATUS 0x0"
  # Boot 1 wrote only in the -bios run (after the refusals), boot 2 not at all.
  expect "$work/debug.log" "OLMIC ready: model K4N-QEMU-Q35, version TK4N0102" \
    "OLMIC 15h" "OLMIC completion: action 2" "OLMIC reset" \
    "OLMIC ready: model K4N-QEMU-Q35, version TK4N0103"
  if boot_log 2 | grep -q "OLMIC 15h"; then echo "$me: boot 2 wrote the flash"; fail=1; fi
  flash_is_b
  # The -bios run is the last run of boot 1.
  mkdir -p "$work/dry-fs"
  cp "$ovmf/firmware-B.fd" "$work/Platform.ini" "$work/dry-fs/"
  agrees_with_dry_run -1 "$work/FlashShell.efi" firmware-B.fd -bios
  mcopy -i "$work/fat.img" ::saved.bin "$work/saved.bin" 2>/dev/null ||
    { echo "$me: no saved.bin on the disk"; fail=1; }
  if [ -f "$work/saved.bin" ] && ! cmp -s -i "$nv_bytes" "$work/saved.bin" "$work/flash.fd"; then
    echo "$me: saved.bin differs from the flash outside the variable store"
    fail=1
  fi
  summary="the shell tool refused another model, took a no, updated A to B with -bios ($(boot_log 1 |
    grep -c 'OLMIC 15h ecx=.*status=00') block writes), refused A on B and saved the flash with -g"
}

"run_$mode"
refuse "$work/debug.log" "did not program"
if [ "$mode" = launcher ]; then refuse "$work/debug.log" "refused"; fi
if [ "$fail" -ne 0 ]; then tail -c 3000 "$work/transcript.txt"; exit 1; fi
echo "$me: $summary"
