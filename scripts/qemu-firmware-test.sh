#!/usr/bin/env bash
# Updates a real UEFI firmware through real SMM: QEMU boots firmware A of
# scripts/build-ovmf.sh (OVMF with our OLMIC handler), the update writes
# firmware B into its flash, and the machine boots again from what was
# written. Checks the screen, the handler's call log, what runs after the
# reset, a variable set before the update, and the flash file against B.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/qemu-lib.sh"
me=qemu-firmware-test.sh

if wants_help "$@"; then
  cat <<'TEXT'
usage: qemu-firmware-test.sh BUILD_DIR [KEEP_DIR]
       qemu-firmware-test.sh --help

Builds the two firmwares (scripts/build-ovmf.sh BUILD_DIR/ovmf, kept between
runs), packages firmware B with the images built in BUILD_DIR into
FlashUpdate.efi, boots firmware A on QEMU, runs the update from startup.nsh,
lets the completion reset the machine and checks the boot that follows.
KEEP_DIR receives the transcripts, the call log and the flash file.
Exit status 0 when everything behaved as required.
TEXT
  exit 0
fi
[ $# -ge 1 ] && [ $# -le 2 ] || usage_error "$me" "needs BUILD_DIR and at most a KEEP_DIR"
build="$1"
keep="${2:-}"
need_build_dir "$me" "$build" flashpack mksamples FlashLauncher.efi FlashCore.efi
"$here/build-ovmf.sh" "$build/ovmf" >/dev/null
ovmf="$build/ovmf"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The variable store: the NV storage the handler names (1Eh) and the update
# keeps; the firmware itself writes it while it runs.
nv_bytes=$((0x84000))
guid=9D3F5A12-7C4B-4E8A-B1D6-2A0F3C5E7B91

"$build/mksamples" "$work/samples" >/dev/null
# The sample settings, with the NV storage kept as a Secure Boot update does.
sed 's/^UpdateNvStorage=1/UpdateNvStorage=0/' "$work/samples/Platform.ini" >"$work/Platform.ini"
grep -q '^UpdateNvStorage=0' "$work/Platform.ini" || { echo "$me: no UpdateNvStorage line"; exit 1; }
"$build/flashpack" build --core "$build/FlashCore.efi" --launcher "$build/FlashLauncher.efi" \
  --bios "$ovmf/firmware-B.fd" --ini "$work/Platform.ini" \
  --cert "$work/samples/CER.bin" -o "$work/FlashUpdate.efi" >/dev/null

# Two boots in one QEMU run: the first sets a variable and updates; the
# completion resets the machine; the second (marked on the disk) shows what
# runs and whether the variable is there.
printf '%s\r\n' '@echo -off' 'fs0:' \
  'if exist fs0:\updated then' \
  '  echo BOOT2_BEGIN' 'ver' "dmpstore OlmicKept -guid $guid" 'echo BOOT2_END' 'reset -s' \
  'endif' \
  'echo x > fs0:\updated' \
  "setvar OlmicKept -guid $guid -nv -bs =L\"kept\"" \
  'echo UPDATE_BEGIN' 'FlashUpdate.efi' 'echo UPDATE_STATUS %lasterror%' 'reset -s' \
  >"$work/startup.nsh"
fat_image "$work/fat.img" "$work/FlashUpdate.efi" "$work/startup.nsh"
cp "$ovmf/firmware-A.fd" "$work/flash.fd"
rc=0
smm_boot "$work/flash.fd" "$work/fat.img" "$work/serial.log" "$work/debug.log" 400 || rc=$?
clean_transcript "$work/serial.log" "$work/transcript.txt"
if [ -n "$keep" ]; then
  mkdir -p "$keep"
  cp "$work/transcript.txt" "$work/debug.log" "$work/flash.fd" "$keep/"
fi
if [ "$rc" -ne 0 ]; then
  echo "$me: QEMU ended with $rc"; tail -30 "$work/transcript.txt"; tail -5 "$work/debug.log"; exit 1
fi

expect "$work/transcript.txt" UPDATE_BEGIN \
  "Current BIOS Model Name: K4N-QEMU-Q35" "New     BIOS Model Name: K4N-QEMU-Q35" \
  "Current System BIOS Version: TK4N0102" "New     BIOS  Image Version: TK4N0103" \
  "Update Progress: Completed" \
  BOOT2_BEGIN "UEFI v2.70 (EDK II, 0x00010103)" "Variable NV+BS '$guid:OlmicKept'" BOOT2_END
# The progress redraws on one line; it reaches 100 % before the completion.
if ! grep -q "100%.*Update Progress: Completed" "$work/transcript.txt"; then
  echo "$me: the progress did not reach 100% before \"Update Progress: Completed\""
  fail=1
fi
# The completion resets the machine: the launcher does not return.
refuse "$work/transcript.txt" UPDATE_STATUS
expect "$work/debug.log" "OLMIC ready: model K4N-QEMU-Q35, version TK4N0102" \
  "OLMIC 15h" "OLMIC completion: action 2" "OLMIC reset" \
  "OLMIC ready: model K4N-QEMU-Q35, version TK4N0103"
refuse "$work/debug.log" "refused" "did not program"
if ! cmp -s -i "$nv_bytes" "$work/flash.fd" "$ovmf/firmware-B.fd"; then
  echo "$me: the flash differs from firmware B outside the variable store"
  fail=1
fi
if [ "$fail" -ne 0 ]; then tail -c 3000 "$work/transcript.txt"; exit 1; fi
echo "$me: firmware A updated to B through SMM ($(grep -c 'OLMIC 15h' "$work/debug.log") block" \
  "writes), rebooted into B, the variable kept"
