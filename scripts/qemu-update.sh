#!/usr/bin/env bash
# Updates a real UEFI firmware on QEMU: boots firmware A of
# scripts/build-ovmf.sh (OVMF with the OLMIC SMM handler) with PACKAGE on a
# FAT drive, runs it from the UEFI Shell, shows the update's screen, lets the
# machine reset into what was written, and prints which firmware runs then.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
. "$here/qemu-lib.sh"
me=qemu-update.sh

usage() {
  cat <<'TEXT'
usage: qemu-update.sh PACKAGE.efi [ARGUMENT...]
       qemu-update.sh --help

Builds the two firmwares when they are missing (scripts/build-ovmf.sh
build/ovmf: firmware A at TK4N0102, B at TK4N0103, model K4N-QEMU-Q35), boots
a copy of firmware A on QEMU with SMM, starts PACKAGE.efi (a FlashUpdate.efi
or FlashShell.efi, with the ARGUMENTs) from the UEFI Shell, and prints the
screen. When the update resets the machine, QEMU boots again from the flash
as written and the script prints the firmware that runs then (the Shell's
`ver`). QEMU ends on every path: a power-off, the second boot, a timeout
(QEMU_UPDATE_TIMEOUT, default 900 s) or Ctrl-C.

Files beside PACKAGE.efi that it reads (a BIOS image for FlashShell.efi, a
Platform.ini) go on the drive with QEMU_UPDATE_FILES="FILE ...".
Exit status: 0 when the machine came back after the update, 1 otherwise.
TEXT
}

if wants_help "$@"; then usage; exit 0; fi
[ $# -ge 1 ] || usage_error "$me" "needs PACKAGE.efi"
package="$1"; shift
[ -f "$package" ] || usage_error "$me" "PACKAGE '$package' is not a file"
limit="${QEMU_UPDATE_TIMEOUT:-900}"
[[ "$limit" =~ ^[1-9][0-9]*$ ]] || usage_error "$me" "QEMU_UPDATE_TIMEOUT '$limit' is not a positive number"
extra=()
for f in ${QEMU_UPDATE_FILES:-}; do
  [ -f "$f" ] || usage_error "$me" "QEMU_UPDATE_FILES names '$f', which is not a file"
  extra+=("$f")
done
# The arguments go into startup.nsh: plain words only, so that none of them
# can add a Shell command.
for a in "$@"; do
  [[ "$a" =~ ^[A-Za-z0-9._:=,+-]+$ ]] || usage_error "$me" "argument '$a' is not a plain word"
done
name="$(basename "$package")"
[[ "$name" =~ ^[A-Za-z0-9._-]+$ ]] || usage_error "$me" "the file name '$name' is not a plain name"

ovmf="$root/build/ovmf"
"$here/build-ovmf.sh" "$ovmf"

qemu_session

printf '%s\r\n' '@echo -off' 'fs0:' \
  'if exist fs0:\started then' '  echo AFTER_RESET' '  ver' '  reset -s' 'endif' \
  'echo x > fs0:\started' 'echo UPDATE_BEGIN' "$name $*" 'echo UPDATE_STATUS %lasterror%' \
  'reset -s' \
  >"$work/startup.nsh"
cp "$package" "$work/$name"
fat_image "$work/fat.img" "$work/$name" "$work/startup.nsh" "${extra[@]}"
cp "$ovmf/firmware-A.fd" "$work/flash.fd"
echo "$me: booting firmware A (TK4N0102) with $name on QEMU (SMM, TCG); this takes a few minutes"
rc=0
smm_boot "$work/flash.fd" "$work/fat.img" "$work/serial.log" "$work/debug.log" "$limit" &
qemu_pid=$!
wait "$qemu_pid" || rc=$?
qemu_pid=""
clean_transcript "$work/serial.log" "$work/transcript.txt"
# The screen of the run: from the package's start to the reset or its status
# line; a progress redraw keeps its last state.
sed 's/\x1b\[[0-9;=?]*[A-Za-z]//g; s/\r$//; s/.*\r//' "$work/serial.log" |
  sed -n '/^UPDATE_BEGIN/,/^UEFI Interactive Shell/p' |
  grep -v '^UPDATE_BEGIN\|^UPDATE_STATUS\|^BdsDxe\|^UEFI Interactive Shell' || true
if [ "$rc" -eq 124 ]; then echo "$me: timed out after ${limit}s"; exit 1; fi
if ! grep -q '^AFTER_RESET' "$work/transcript.txt"; then
  status="$(grep -o 'UPDATE_STATUS .*' "$work/transcript.txt" | head -1)"
  echo "$me: the machine did not reset after the update (${status:-no status})"
  exit 1
fi
running="$(sed -n '/^AFTER_RESET/,$p' "$work/transcript.txt" | grep -o 'UEFI v[0-9.]* (.*)' | head -1)"
case "$running" in
  *0x00010103*) which="firmware B (TK4N0103)" ;;
  *0x00010102*) which="firmware A (TK4N0102)" ;;
  *) which="an unknown firmware" ;;
esac
echo "$me: after the reset the machine runs $which: $running"
