#!/usr/bin/env bash
# The main job: builds FlashCore.efi and FlashLauncher.efi and runs the
# launcher in the hosted UEFI test bed, printing its console.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build}"
"$ROOT/scripts/install-deps.sh"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j"$(nproc)"
echo "Built: $BUILD/FlashCore.efi $BUILD/FlashLauncher.efi"
"$BUILD/efirun" "$BUILD/FlashLauncher.efi" "$@"
