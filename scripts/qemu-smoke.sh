#!/usr/bin/env bash
# Runs the built core on real UEFI firmware: the shell loads FlashCore.efi as
# a boot-service driver (its entry installs the protocol) and the test image
# as an application; checks the serial transcript. The launcher's own runs
# are in qemu-launcher-test.sh.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/qemu-lib.sh"
me=qemu-smoke.sh

if wants_help "$@"; then
  cat <<'TEXT'
usage: qemu-smoke.sh BUILD_DIR
       qemu-smoke.sh --help

Boots QEMU with OVMF once: runs TestImage.efi and loads FlashCore.efi as a
driver from the UEFI Shell, both from BUILD_DIR, and checks the transcript.
TEXT
  exit 0
fi
[ $# -eq 1 ] || usage_error "$me" "needs exactly one BUILD_DIR"
build="$1"
need_build_dir "$me" "$build" TestImage.efi FlashCore.efi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

printf '%s\r\n' 'fs0:' 'TestImage.efi' 'echo TEST_IMAGE_STATUS %lasterror%' \
  'load FlashCore.efi' 'echo CORE_LOAD_STATUS %lasterror%' 'reset -s' > "$work/startup.nsh"
"$here/qemu-run.sh" "$work/serial.log" 90 "$build/TestImage.efi" "$build/FlashCore.efi" \
  "$work/startup.nsh"
clean_transcript "$work/serial.log" "$work/transcript.txt"

t="$work/transcript.txt"
expect "$t" "TestImage: started"
expect "$t" "TestImage: done"
expect "$t" "TEST_IMAGE_STATUS 0x0"
expect "$t" "Image 'FS0:\\FlashCore.efi' loaded at"
expect "$t" "CORE_LOAD_STATUS 0x0"
if [ "$fail" -ne 0 ]; then
  echo "---- transcript ----"; tail -40 "$t"; exit 1
fi
echo "qemu smoke: test image ran, core loaded as a driver"
