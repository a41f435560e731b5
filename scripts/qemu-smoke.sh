#!/usr/bin/env bash
# Runs the built core on real UEFI firmware: the shell loads FlashCore.efi as
# a boot-service driver (its entry installs the protocol) and the test image
# as an application; checks the serial transcript. The launcher's own runs
# are in qemu-launcher-test.sh.
# usage: qemu-smoke.sh BUILD_DIR
set -euo pipefail
build="$1"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

printf '%s\r\n' 'fs0:' 'TestImage.efi' 'echo TEST_IMAGE_STATUS %lasterror%' \
  'load FlashCore.efi' 'echo CORE_LOAD_STATUS %lasterror%' 'reset -s' > "$work/startup.nsh"
"$here/qemu-run.sh" "$work/serial.log" 90 "$build/TestImage.efi" "$build/FlashCore.efi" \
  "$work/startup.nsh"
tr -d '\r' < "$work/serial.log" | sed 's/\x1b\[[0-9;=]*[A-Za-z]//g' > "$work/transcript.txt"

fail=0
expect() {
  if ! grep -qF -- "$1" "$work/transcript.txt"; then echo "missing: $1"; fail=1; fi
}
expect "TestImage: started"
expect "TestImage: done"
expect "TEST_IMAGE_STATUS 0x0"
expect "Image 'FS0:\\FlashCore.efi' loaded at"
expect "CORE_LOAD_STATUS 0x0"
if [ "$fail" -ne 0 ]; then
  echo "---- transcript ----"; tail -40 "$work/transcript.txt"; exit 1
fi
echo "qemu smoke: test image ran, core loaded as a driver"
