#!/usr/bin/env bash
# Runs the update on real UEFI firmware (QEMU, OVMF, its UEFI Shell), in one
# boot: (a) FlashUpdate.efi, packaged by flashpack from the mksamples inputs,
# and (b) the launcher as built, whose core container is empty. Each run's
# exit status is echoed with its own marker; then the serial transcript is
# checked against what the launcher must show at the point it reaches.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
. "$here/qemu-lib.sh"
me=qemu-launcher-test.sh

if wants_help "$@"; then
  cat <<'TEXT'
usage: qemu-launcher-test.sh BUILD_DIR [TRANSCRIPT_COPY]
       qemu-launcher-test.sh --help

Packages the sample inputs with the images built in BUILD_DIR, boots QEMU with
OVMF once, runs the packaged FlashUpdate.efi and the launcher as built, and
checks the serial transcript. TRANSCRIPT_COPY receives the cleaned transcript.
Exit status 0 when both runs behaved as required.
TEXT
  exit 0
fi
[ $# -ge 1 ] && [ $# -le 2 ] || usage_error "$me" "needs BUILD_DIR and at most a TRANSCRIPT_COPY"
build="$1"
copy="${2:-}"
need_build_dir "$me" "$build" flashpack mksamples FlashLauncher.efi FlashCore.efi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The packaged update from the sample inputs.
"$build/mksamples" "$work/samples" > /dev/null
"$build/flashpack" build --core "$build/FlashCore.efi" --launcher "$build/FlashLauncher.efi" \
  --bios "$work/samples/BIOS.bin" --ini "$work/samples/Platform.ini" \
  --cert "$work/samples/CER.bin" -o "$work/FlashUpdate.efi" > /dev/null
cp "$build/FlashLauncher.efi" "$work/FlashLauncher.efi"

# Markers open and close each run's part of the transcript; the volume
# listing at the end shows any file a run wrote (the debug log is off in
# the sample settings, so there must be none).
printf '%s\r\n' '@echo -off' 'fs0:' 'echo RUN_A_BEGIN' 'FlashUpdate.efi' \
  'echo RUN_A_STATUS %lasterror%' 'echo RUN_B_BEGIN' 'FlashLauncher.efi' \
  'echo RUN_B_STATUS %lasterror%' 'echo VOLUME_BEGIN' 'ls fs0:\' 'echo VOLUME_END' \
  'reset -s' > "$work/startup.nsh"
rc=0
"$here/qemu-run.sh" "$work/serial.log" 120 "$work/FlashUpdate.efi" "$work/FlashLauncher.efi" \
  "$work/startup.nsh" || rc=$?
clean_transcript "$work/serial.log" "$work/transcript.txt"
[ -n "$copy" ] && cp "$work/transcript.txt" "$copy"
if [ "$rc" -ne 0 ]; then
  echo "qemu-launcher-test: the boot failed ($rc)"; tail -40 "$work/transcript.txt"; exit 1
fi

# The text between two marker lines (the markers at the start of a line:
# the shell does not echo the commands).
part() { sed -n "/^$1/,/^$2/p" "$work/transcript.txt"; }
part RUN_A_BEGIN RUN_A_STATUS > "$work/a.txt"
part RUN_B_BEGIN RUN_B_STATUS > "$work/b.txt"
part VOLUME_BEGIN VOLUME_END > "$work/volume.txt"

# Where run (a) stops. OVMF's FADT names the SMI command port (0xB2), but
# no firmware answers behind it and the legacy BIOS area holds no SMI
# marker: the core's initialisation ("DriverInit") finds the port, gets no
# answer to its first question (10h) and fails without a console message;
# the interface status stays all zero and the platform identity empty. The
# launcher does not look at that result and goes on. How far it gets then
# depends on what the core can do so far (the same choice as kStop in
# tests/launcher/packaged_run_test.cpp):
# - new-platform-info: the core cannot yet read the new image's BVDT
#   (protocol slot 2 fails): the launcher stops after copying the BIOS image;
# - power-check-standin: the model lines are shown; the power check is not
#   built yet and refuses without a message;
# - power-check: the model lines are shown, and the power check finds no AC
#   adapter ([AC_Adapter] Flag=1) and shows the formal no-AC box.
# Each way the launcher then prints the general failure and exits with
# EFI_UNSUPPORTED, which %lasterror% shows without its top bit: 0x3.
stop=power-check
# Whether the core parses the carried Platform.ini yet (the banner then
# shows the sample's SecurityAcWarning message instead of the default).
settings_parsed=yes

# (a) The packaged update: the core is loaded, started and unloaded without
# a failure message; the launcher shows the warning banner, the tool header
# and copies the BIOS image out of the core.
refuse "$work/a.txt" "LoadImage() Failed!" "StartImage() Failed!" "UnloadImage() Failed!" \
  "Driver not in buffer" "LoadDriverFromBuffer fail!" "Loading EC Image File" "Update Progress"
# The initialisation found the port (no discovery error) and met no
# firmware, so no firmware refused the tool or the update either.
refuse "$work/a.txt" "Error: RSDP not found!" "Error: RSDT not found!" "Error: FADT not found!" \
  "Error: SMI Cmd not found!" "Error: Update failed!" "stolen mode" "Anti-Theft" \
  "The timer is not enough"
if [ "$settings_parsed" = yes ]; then
  banner=("Do not remove the AC power or turn off the system" "while the BIOS is being updated!")
else
  banner=("Please do not remove the AC power!")
fi
screen=("${banner[@]}" "TarvexK4N BIOS Flash Utility" "Version 1.00.22.00"
  "                           Loading New BIOS Image File: Done")
case "$stop" in
  new-platform-info)
    refuse "$work/a.txt" "Current BIOS Model Name" "Warning: No AC Connected" ;;
  power-check-standin | power-check)
    screen+=("                           Current BIOS Model Name: "
      "                           New     BIOS Model Name: K4N-QEMU-Q35"
      "                           Current System BIOS Version: "
      "                           New     BIOS  Image Version: TK4N0103")
    if [ "$stop" = power-check ]; then
      screen+=("#                           Warning: No AC Connected                           #")
    else
      refuse "$work/a.txt" "Warning: No AC Connected"
    fi ;;
esac
expect "$work/a.txt" "${screen[@]}" "Error: Update BIOS Failed!" "RUN_A_STATUS 0x3"
# The general failure is the last text of the run.
[ "$(grep -v '^$' "$work/a.txt" | tail -2 | head -1)" = "Error: Update BIOS Failed!" ] ||
  { echo "a.txt: the general failure is not the last text"; fail=1; }

# (b) The launcher as built: its core container is empty. UnloadImage of
# the core that was never loaded then fails as well (OVMF answers
# EFI_INVALID_PARAMETER for the NULL handle), and that status becomes the
# exit status: 0x2.
expect "$work/b.txt" "Driver not in buffer" "Error: Update BIOS Failed!" \
  "UnloadImage() Failed! Invalid Parameter" "RUN_B_STATUS 0x2"
refuse "$work/b.txt" "TarvexK4N BIOS Flash Utility"

# No run wrote a file: the volume holds the two images and startup.nsh (no
# debug log: it is off in the sample settings).
expect "$work/volume.txt" "FlashLauncher.efi" "FlashUpdate.efi" "startup.nsh" "3 File(s)"
refuse "$work/volume.txt" "TarvexFlash.Log"

if [ "$fail" -ne 0 ]; then
  echo "---- transcript ----"; cat "$work/transcript.txt"; exit 1
fi
echo "qemu launcher test: packaged and unpackaged launcher behaved as required"
