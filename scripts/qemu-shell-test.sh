#!/usr/bin/env bash
# Runs the shell tool FlashShell.efi on real UEFI firmware (QEMU, OVMF, its
# UEFI Shell), in one boot: with no argument (the usage), with a refused
# option, with a missing file, and with the sample BIOS.bin, before which
# startup.nsh sets the one-shot settings variable "FlashINISettings". Each
# run's exit status is echoed with its own marker; then the serial
# transcript is checked.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/qemu-lib.sh"
me=qemu-shell-test.sh

if wants_help "$@"; then
  cat <<'TEXT'
usage: qemu-shell-test.sh BUILD_DIR [TRANSCRIPT_COPY]
       qemu-shell-test.sh --help

Boots QEMU with OVMF once and runs the FlashShell.efi built in BUILD_DIR with
the command lines of its checks, then checks the serial transcript.
TRANSCRIPT_COPY receives the cleaned transcript. Exit status 0 when every run
behaved as required.
TEXT
  exit 0
fi
[ $# -ge 1 ] && [ $# -le 2 ] || usage_error "$me" "needs BUILD_DIR and at most a TRANSCRIPT_COPY"
build="$1"
copy="${2:-}"
need_build_dir "$me" "$build" mksamples FlashShell.efi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

"$build/mksamples" "$work/samples" > /dev/null
cp "$build/FlashShell.efi" "$work/FlashShell.efi"
cp "$work/samples/BIOS.bin" "$work/BIOS.bin"
# The usage waits for a key once it has filled the screen: the shell feeds
# the run's console input from this file (UCS-2 with its byte-order mark).
printf '\xff\xfe\r\x00\r\x00\r\x00\r\x00' > "$work/keys.txt"

# The variable holds a settings text (hex bytes of "[FlashComplete]\r\nAction=1\r\n").
settings_hex="$(printf '[FlashComplete]\r\nAction=1\r\n' | od -An -tx1 | tr -d ' \n')"
guid=382AF2BB-FFFF-ABCD-AAEE-CCE099338877
printf '%s\r\n' '@echo -off' 'fs0:' \
  'echo RUN_USAGE_BEGIN' 'FlashShell.efi < keys.txt' 'echo RUN_USAGE_STATUS %lasterror%' \
  'echo RUN_OPTION_BEGIN' 'FlashShell.efi BIOS.bin -all -zzz' 'echo RUN_OPTION_STATUS %lasterror%' \
  'echo RUN_MISSING_BEGIN' 'FlashShell.efi NOPE.bin -all' 'echo RUN_MISSING_STATUS %lasterror%' \
  "setvar FlashINISettings -guid $guid -bs -rt -nv =$settings_hex" \
  'echo VAR_BEFORE_BEGIN' "dmpstore FlashINISettings -guid $guid" 'echo VAR_BEFORE_END' \
  'echo RUN_FILE_BEGIN' 'FlashShell.efi BIOS.bin -all' 'echo RUN_FILE_STATUS %lasterror%' \
  'echo VAR_AFTER_BEGIN' "dmpstore FlashINISettings -guid $guid" 'echo VAR_AFTER_END' \
  'reset -s' > "$work/startup.nsh"
rc=0
"$here/qemu-run.sh" "$work/serial.log" 150 "$work/FlashShell.efi" "$work/BIOS.bin" \
  "$work/keys.txt" "$work/startup.nsh" || rc=$?
clean_transcript "$work/serial.log" "$work/transcript.txt"
[ -n "$copy" ] && cp "$work/transcript.txt" "$copy"
if [ "$rc" -ne 0 ]; then
  echo "qemu-shell-test: the boot failed ($rc)"; tail -40 "$work/transcript.txt"; exit 1
fi

part() { sed -n "/^$1/,/^$2/p" "$work/transcript.txt"; }
part RUN_USAGE_BEGIN RUN_USAGE_STATUS > "$work/usage.txt"
part RUN_OPTION_BEGIN RUN_OPTION_STATUS > "$work/option.txt"
part RUN_MISSING_BEGIN RUN_MISSING_STATUS > "$work/missing.txt"
part VAR_BEFORE_BEGIN VAR_BEFORE_END > "$work/var-before.txt"
part RUN_FILE_BEGIN RUN_FILE_STATUS > "$work/file.txt"
part VAR_AFTER_BEGIN VAR_AFTER_END > "$work/var-after.txt"

# No argument: the header and the whole usage (OVMF gives no filter table),
# with its one pause; success.
expect "$work/usage.txt" "TarvexK4N BIOS Flash Utility" "-? , H            This flash utility help." \
  "Press a key to continue" "-VRT:Times        When verify error, retry how many times." \
  "RUN_USAGE_STATUS 0x0"
# A refused option: its line and a failure; nothing read, nothing flashed.
expect "$work/option.txt" "-zzz" "RUN_OPTION_STATUS 0x2"
refuse "$work/option.txt" "Settings:" "Update Progress" "RUN_OPTION_STATUS 0x0"
# A missing file: its line and a failure.
expect "$work/missing.txt" "Error: cannot read the file NOPE.bin" "RUN_MISSING_STATUS 0xE"
refuse "$work/missing.txt" "Settings:" "Update Progress"
# With a file: OVMF's FADT names an SMI port but no firmware answers behind
# it, so the initialisation fails without a word of the core's; the tool
# reads the settings (the variable, which the core deletes) and stops there
# with its own line: EFI_UNSUPPORTED, 0x3 without the top bit.
expect "$work/var-before.txt" "FlashINISettings"
grep -qi "DataSize" "$work/var-before.txt" ||
  { echo "var-before.txt: setvar did not create the variable"; fail=1; }
expect "$work/file.txt" "TarvexK4N BIOS Flash Utility" \
  "Settings: the FlashINISettings variable (read once, then deleted)" \
  "Error: flash interface not initialised - Unsupported. Nothing was flashed." \
  "RUN_FILE_STATUS 0x3"
refuse "$work/file.txt" "Update Progress" "Error: SMI Cmd not found!"
if grep -qi "DataSize" "$work/var-after.txt"; then
  echo "var-after.txt: the variable is still there"; fail=1
fi

if [ "$fail" -ne 0 ]; then
  echo "---- transcript ----"; cat "$work/transcript.txt"; exit 1
fi
echo "qemu shell test: usage, refused option, missing file and the settings variable as required"
