#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the QEMU runs need.
# Idempotent: does nothing when everything is present.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build binutils
  gnu-efi
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev zlib1g-dev
  qemu-system-x86 ovmf mtools
  # Firmware image parsers written by others: the tests run them over the
  # generated sample BIOS image (UEFIExtract and ifdtool).
  uefitool-cli coreboot-utils
  # Renders the dry run's flash map, for the test that checks its pixels.
  librsvg2-bin
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
