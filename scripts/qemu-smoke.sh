#!/usr/bin/env bash
# Runs the built images on real UEFI firmware: the launcher is started from
# the shell and the core is loaded as a driver; checks the serial transcript.
# usage: qemu-smoke.sh BUILD_DIR
set -euo pipefail
build="$1"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

printf '%s\r\n' 'fs0:' 'FlashLauncher.efi' 'echo LAUNCHER_STATUS %lasterror%' \
  'load FlashCore.efi' 'echo CORE_LOAD_STATUS %lasterror%' 'reset -s' > "$work/startup.nsh"
"$here/qemu-run.sh" "$work/serial.log" 90 "$build/FlashLauncher.efi" "$build/FlashCore.efi" \
  "$work/startup.nsh"
tr -d '\r' < "$work/serial.log" | sed 's/\x1b\[[0-9;=]*[A-Za-z]//g' > "$work/transcript.txt"

fail=0
expect() {
  if ! grep -qF -- "$1" "$work/transcript.txt"; then echo "missing: $1"; fail=1; fi
}
expect "LAUNCHER_STATUS 0x0"
expect "Image 'FS0:\\FlashCore.efi' loaded at"
expect "CORE_LOAD_STATUS 0x0"
if [ "$fail" -ne 0 ]; then
  echo "---- transcript ----"; tail -40 "$work/transcript.txt"; exit 1
fi
echo "qemu smoke: launcher ran, core loaded"
