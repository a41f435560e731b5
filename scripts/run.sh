#!/usr/bin/env bash
# The main job: builds FlashCore.efi and FlashLauncher.efi, generates the
# sample BIOS image and Platform.ini, packages them into FlashUpdate.efi,
# shows what the package holds, and runs the packaged updater in the hosted
# UEFI test bed, printing its console.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build}"
"$ROOT/scripts/install-deps.sh"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target FlashCore FlashLauncher mksamples flashpack efirun
echo "Built: $BUILD/FlashCore.efi $BUILD/FlashLauncher.efi"

"$BUILD/mksamples" "$BUILD/samples"
"$BUILD/flashpack" build --core "$BUILD/FlashCore.efi" --launcher "$BUILD/FlashLauncher.efi" \
  --bios "$BUILD/samples/BIOS.bin" --ini "$BUILD/samples/Platform.ini" \
  --cert "$BUILD/samples/CER.bin" -o "$BUILD/FlashUpdate.efi"
"$BUILD/flashpack" inspect "$BUILD/FlashUpdate.efi"

echo "Running FlashUpdate.efi in the test bed:"
status=0
"$BUILD/efirun" "$BUILD/FlashUpdate.efi" "$@" || status=$?
echo "efirun exit status: $status (0: the update ran to the end)"
