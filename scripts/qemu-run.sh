#!/usr/bin/env bash
# Boots QEMU (q35, TCG, no network) with Debian's OVMF and its built-in UEFI
# Shell, with the given files on a FAT disk; the shell runs startup.nsh from
# that disk when one is given. The serial console is written to SERIAL_LOG.
# QEMU is ended when this script is interrupted (Ctrl-C) or terminated.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/qemu-lib.sh"
me=qemu-run.sh

usage() {
  cat <<'TEXT'
usage: qemu-run.sh SERIAL_LOG TIMEOUT_SECONDS FILE...
       qemu-run.sh --help

Boots QEMU with OVMF and its UEFI Shell, with FILE... on a FAT disk (fs0:),
and writes the serial console to SERIAL_LOG. A FILE named startup.nsh runs
when the shell starts; without one the shell waits at its prompt (end QEMU
with Ctrl-C, or let the timeout end it). Exit status: QEMU's, 124 when the
timeout ended it.

To run your own package on real UEFI firmware:
    printf '%s\r\n' 'fs0:' 'FlashUpdate.efi' 'echo STATUS %lasterror%' 'reset -s' > startup.nsh
    scripts/qemu-run.sh serial.log 300 FlashUpdate.efi startup.nsh
    cat serial.log
TEXT
}

if wants_help "$@"; then usage; exit 0; fi
[ $# -ge 3 ] || usage_error "$me" "needs SERIAL_LOG, TIMEOUT_SECONDS and at least one FILE"
log="$1"; limit="$2"; shift 2
[[ "$limit" =~ ^[1-9][0-9]*$ ]] || usage_error "$me" "TIMEOUT_SECONDS '$limit' is not a positive number"
[ -d "$(dirname -- "$log")" ] || usage_error "$me" "the directory of SERIAL_LOG '$log' does not exist"
for f in "$@"; do
  [ -f "$f" ] || usage_error "$me" "FILE '$f' is not a file"
done

code=/usr/share/OVMF/OVMF_CODE_4M.fd
vars=/usr/share/OVMF/OVMF_VARS_4M.fd
[ -r "$code" ] || { echo "$me: $code missing (install ovmf)" >&2; exit 2; }

qemu_session

dd if=/dev/zero of="$work/fat.img" bs=1M count=32 status=none
mformat -i "$work/fat.img" ::
for f in "$@"; do mcopy -i "$work/fat.img" "$f" ::; done
cp "$vars" "$work/vars.fd"

# QEMU runs in the background so that the traps run while it does; timeout
# ends it after the limit.
timeout "$limit" qemu-system-x86_64 -machine q35 -accel tcg -m 512 -nic none \
  -display none -monitor none -serial "file:$log" -no-reboot \
  -drive if=pflash,format=raw,readonly=on,file="$code" \
  -drive if=pflash,format=raw,file="$work/vars.fd" \
  -drive format=raw,file="$work/fat.img" </dev/null &
qemu_pid=$!
rc=0
wait "$qemu_pid" || rc=$?
qemu_pid=""
if [ "$rc" -eq 124 ]; then echo "$me: timed out after ${limit}s" >&2; fi
exit "$rc"
