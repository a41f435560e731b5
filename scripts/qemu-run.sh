#!/usr/bin/env bash
# Boots QEMU (q35, TCG, no network) with Debian's OVMF and its built-in UEFI
# Shell, with the given files on a FAT disk; the shell runs startup.nsh from
# that disk. The serial console is written to SERIAL_LOG.
# usage: qemu-run.sh SERIAL_LOG TIMEOUT_SECONDS FILE... (one FILE is startup.nsh)
set -euo pipefail
log="$1"; limit="$2"; shift 2
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

code=/usr/share/OVMF/OVMF_CODE_4M.fd
vars=/usr/share/OVMF/OVMF_VARS_4M.fd
[ -r "$code" ] || { echo "qemu-run: $code missing (install ovmf)" >&2; exit 2; }

dd if=/dev/zero of="$work/fat.img" bs=1M count=32 status=none
mformat -i "$work/fat.img" ::
for f in "$@"; do mcopy -i "$work/fat.img" "$f" ::; done
cp "$vars" "$work/vars.fd"

rc=0
timeout "$limit" qemu-system-x86_64 -machine q35 -accel tcg -m 512 -nic none \
  -display none -monitor none -serial "file:$log" -no-reboot \
  -drive if=pflash,format=raw,readonly=on,file="$code" \
  -drive if=pflash,format=raw,file="$work/vars.fd" \
  -drive format=raw,file="$work/fat.img" </dev/null || rc=$?
if [ "$rc" -eq 124 ]; then echo "qemu-run: timed out after ${limit}s" >&2; fi
exit "$rc"
