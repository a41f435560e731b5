#!/usr/bin/env bash
# The main job: builds FlashCore.efi and FlashLauncher.efi, generates the
# sample BIOS image and Platform.ini, packages them into FlashUpdate.efi,
# shows what the package holds, and dry-runs the packaged updater on the
# sample platform (flashsim): the final screen, a summary of how the update
# ended, and the report and flash map in $BUILD/dry-run. Arguments go to
# flashsim (for example --keys or --platform).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build}"
"$ROOT/scripts/install-deps.sh"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target FlashCore FlashLauncher FlashShell mksamples flashpack \
  flashsim
echo "Built: $BUILD/FlashCore.efi $BUILD/FlashLauncher.efi $BUILD/FlashShell.efi"

"$BUILD/mksamples" "$BUILD/samples"
"$BUILD/flashpack" build --core "$BUILD/FlashCore.efi" --launcher "$BUILD/FlashLauncher.efi" \
  --bios "$BUILD/samples/BIOS.bin" --ini "$BUILD/samples/Platform.ini" \
  --cert "$BUILD/samples/CER.bin" -o "$BUILD/FlashUpdate.efi"
"$BUILD/flashpack" inspect "$BUILD/FlashUpdate.efi"

echo "Dry run of FlashUpdate.efi on the sample platform:"
status=0
"$BUILD/flashsim" --out "$BUILD/dry-run" "$@" "$BUILD/FlashUpdate.efi" || status=$?
echo "flashsim exit status: $status (0: the update succeeded, 1: it ended with an error, 2: it could not be run)"
