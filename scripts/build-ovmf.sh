#!/usr/bin/env bash
# Builds the real firmware the QEMU runs update: OVMF from Debian's edk2
# source package (with Debian's patches), with SMM and our OLMIC modules
# (firmware/OlmicPkg), as two 4 MiB unified images that differ only in their
# identity:
#   OUT_DIR/firmware-A.fd  BVDT version TK4N0102, firmware revision 0x00010102
#   OUT_DIR/firmware-B.fd  BVDT version TK4N0103, firmware revision 0x00010103
# both of model K4N-QEMU-Q35 (the Shell's `ver` shows the revision), and
#   OUT_DIR/HighPool.efi   a test driver that serves large pool from above 4 GiB
#   OUT_DIR/OlmicProbe.efi a test application that calls the handler with
#                          registers it must refuse (firmware/README.md).
#
# Usage: scripts/build-ovmf.sh [OUT_DIR]   (default: build/ovmf)
#
# The result is kept: a second run with the same edk2 version, the same
# firmware/OlmicPkg sources and this script does nothing. The source and the EDK2
# build live in OUT_DIR/work (OVMF_WORK_DIR overrides). EDK2 stays Debian's:
# the script inserts our modules into the unpacked tree's OvmfPkgX64.dsc and
# .fdf, and copies nothing of EDK2 into ours.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OUT="${1:-$ROOT/build/ovmf}"
WORK="${OVMF_WORK_DIR:-$OUT/work}"
MODEL="K4N-QEMU-Q35"
JOBS="$(nproc)"

say() { echo "build-ovmf.sh: $*"; }
die() { echo "build-ovmf.sh: $*" >&2; exit 1; }

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# Debian's source packages: a deb-src entry beside each deb entry of the
# system's sources, once.
ensure_deb_src() {
  if apt-cache showsrc edk2 2>/dev/null | grep '^Version:' >/dev/null; then return; fi
  local sources
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    say "adding deb-src entries (/etc/apt/sources.list.d/flash-deb-src.sources)"
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
      $SUDO tee /etc/apt/sources.list.d/flash-deb-src.sources >/dev/null
  else
    sources="$(grep -h '^deb ' /etc/apt/sources.list 2>/dev/null || true)"
    [ -n "$sources" ] || die "no deb entry in /etc/apt to derive a deb-src entry from"
    say "adding deb-src entries (/etc/apt/sources.list.d/flash-deb-src.list)"
    printf '%s\n' "$sources" | sed 's/^deb /deb-src /' |
      $SUDO tee /etc/apt/sources.list.d/flash-deb-src.list >/dev/null
  fi
  $SUDO apt-get update -q >/dev/null
  apt-cache showsrc edk2 2>/dev/null | grep '^Version:' >/dev/null ||
    die "apt has no source package edk2 after adding the deb-src entries"
}

ensure_packages() {
  local missing=()
  for p in dpkg-dev nasm acpica-tools uuid-dev python3 build-essential; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -gt 0 ]; then
    say "installing: ${missing[*]}"
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
      "${missing[@]}" >/dev/null
  fi
}

# One build at a time per OUT_DIR: a second run waits, then finds it built.
mkdir -p "$OUT"
exec 9>"$OUT/.lock"
flock 9

ensure_packages
ensure_deb_src
VERSION="$(apt-cache showsrc edk2 | awk '/^Version:/ && v == "" { v = $2 } END { print v }')"
KEY="$VERSION $( (cd "$ROOT" && find firmware/OlmicPkg -type f | LC_ALL=C sort | xargs sha256sum;
  sha256sum scripts/build-ovmf.sh) | sha256sum | cut -d' ' -f1)"
if [ -f "$OUT/firmware-A.fd" ] && [ -f "$OUT/firmware-B.fd" ] && [ -f "$OUT/HighPool.efi" ] &&
  [ -f "$OUT/OlmicProbe.efi" ] && [ -f "$OUT/stamp" ] &&
  [ "$(cat "$OUT/stamp")" = "$KEY" ]; then
  say "up to date: $OUT/firmware-A.fd $OUT/firmware-B.fd (edk2 $VERSION)"
  exit 0
fi

mkdir -p "$WORK/dl"
SRC="$WORK/edk2-$VERSION"
# A tree is used again only with the copies of Debian's DSC and FDF that
# were saved when it was unpacked.
if [ ! -f "$SRC/edksetup.sh" ] || [ ! -f "$SRC/OvmfPkg/OvmfPkgX64.dsc.debian" ] ||
  [ ! -f "$SRC/OvmfPkg/OvmfPkgX64.fdf.debian" ]; then
  dsc="$(ls "$WORK"/dl/edk2_*.dsc 2>/dev/null | head -1 || true)"
  if [ -z "$dsc" ] || [ "$(basename "$dsc")" != "edk2_${VERSION#*:}.dsc" ]; then
    rm -f "$WORK"/dl/edk2_*
    say "fetching Debian's edk2 $VERSION source"
    (cd "$WORK/dl" && apt-get source --download-only "edk2=$VERSION" >/dev/null 2>&1) ||
      die "apt-get source edk2=$VERSION failed"
    dsc="$(ls "$WORK"/dl/edk2_*.dsc | head -1)"
  fi
  rm -rf "$SRC"
  say "unpacking $(basename "$dsc") with Debian's patches"
  dpkg-source -x "$dsc" "$SRC" >"$WORK/unpack.log" 2>&1 ||
    die "dpkg-source -x $dsc failed (log: $WORK/unpack.log)"
  for f in OvmfPkgX64.dsc OvmfPkgX64.fdf; do cp "$SRC/OvmfPkg/$f" "$SRC/OvmfPkg/$f.debian"; done
fi

# Our package into the tree, and our lines into Debian's DSC and FDF (as
# unpacked: a kept tree gets its first copies back before each run).
rm -rf "$SRC/OlmicPkg"
cp -r "$ROOT/firmware/OlmicPkg" "$SRC/OlmicPkg"
for f in OvmfPkgX64.dsc OvmfPkgX64.fdf; do cp "$SRC/OvmfPkg/$f.debian" "$SRC/OvmfPkg/$f"; done
mkdir -p "$SRC/OlmicPkg/Identity"
python3 - "$SRC" <<'PY'
import sys
src = sys.argv[1]

def insert(path, anchor, lines, before=False):
    text = open(path).read()
    at = text.find(anchor)
    if at < 0:
        sys.exit(f"build-ovmf.sh: {path} has no line '{anchor.strip()}' to put our modules beside")
    if not before:
        at = text.index("\n", at) + 1
    text = text[:at] + "".join(l + "\n" for l in lines) + text[at:]
    open(path, "w").write(text)

insert(f"{src}/OvmfPkg/OvmfPkgX64.dsc", "[LibraryClasses]\n",
       ["  OlmicSupportLib|OlmicPkg/Library/OlmicSupportLib/OlmicSupportLib.inf"])
insert(f"{src}/OvmfPkg/OvmfPkgX64.dsc", "  OvmfPkg/CpuHotplugSmm/CpuHotplugSmm.inf",
       ["  OlmicPkg/OlmicSmm/OlmicSmm.inf", "  OlmicPkg/OlmicDxe/OlmicDxe.inf",
        "  OlmicPkg/HighPool/HighPool.inf", "  OlmicPkg/OlmicProbe/OlmicProbe.inf"])
insert(f"{src}/OvmfPkg/OvmfPkgX64.fdf", "INF  OvmfPkg/CpuHotplugSmm/CpuHotplugSmm.inf",
       ["INF  OlmicPkg/OlmicSmm/OlmicSmm.inf", "INF  OlmicPkg/OlmicDxe/OlmicDxe.inf"])
# The identity record in an uncompressed file of the flash: the SEC volume.
insert(f"{src}/OvmfPkg/OvmfPkgX64.fdf", "INF  OvmfPkg/Sec/SecMain.inf",
       ["FILE FREEFORM = 8C3D2A15-6E4F-4B7A-9D1C-2F5E8A3B6C70 {",
        "  SECTION RAW = $(WORKSPACE)/OlmicPkg/Identity/Bvdt.bin",
        "}"], before=True)
PY

if [ ! -x "$SRC/BaseTools/Source/C/bin/GenFv" ]; then
  say "building BaseTools"
  make -C "$SRC/BaseTools" -j"$JOBS" >"$WORK/basetools.log" 2>&1 ||
    die "BaseTools failed (log: $WORK/basetools.log)"
fi

# The BVDT window: "$BVDT$", record revision, '$' and the version at 13,
# '$' and the model at 38; the image marker at 80h; 256 bytes.
write_bvdt() {
  python3 - "$1" "$2" "$MODEL" <<'PY'
import sys
path, version, model = sys.argv[1], sys.argv[2].encode(), sys.argv[3].encode()
r = bytearray(256)
r[0:6] = b"$BVDT$"
r[6] = 0x03
r[13] = ord("$")
r[14:14 + len(version)] = version
r[38] = ord("$")
r[39:39 + len(model)] = model
r[0x80:0x84] = b"pTA$"
open(path, "wb").write(bytes(r))
PY
}

mkdir -p "$OUT"
rm -f "$OUT/stamp"
for firmware in "A TK4N0102 0x00010102" "B TK4N0103 0x00010103"; do
  read -r name version revision <<<"$firmware"
  write_bvdt "$SRC/OlmicPkg/Identity/Bvdt.bin" "$version"
  say "building firmware $name ($version, revision $revision)"
  # The interface's callers hand SMM boot-services buffers: SMM keeps its
  # access to memory outside SMRAM (the handler checks each buffer itself).
  (
    cd "$SRC"
    set +u
    set --  # edksetup.sh reads the positional parameters as its own
    # shellcheck disable=SC1091
    . ./edksetup.sh >/dev/null
    set -u
    build -a X64 -t GCC5 -p OvmfPkg/OvmfPkgX64.dsc -b RELEASE -n "$JOBS" \
      -D SMM_REQUIRE=TRUE -D SECURE_BOOT_ENABLE=TRUE -D FD_SIZE_4MB \
      -D NETWORK_ENABLE=FALSE -D TPM2_ENABLE=FALSE \
      --pcd "gEfiMdeModulePkgTokenSpaceGuid.PcdFirmwareRevision=$revision" \
      --pcd gUefiCpuPkgTokenSpaceGuid.PcdCpuSmmRestrictedMemoryAccess=FALSE
  ) >"$WORK/build-$name.log" 2>&1 || die "the OVMF build of firmware $name failed (log: $WORK/build-$name.log)"
  cp "$SRC/Build/OvmfX64/RELEASE_GCC5/FV/OVMF.fd" "$OUT/firmware-$name.fd"
done
for tool in HighPool OlmicProbe; do
  cp "$SRC/Build/OvmfX64/RELEASE_GCC5/X64/$tool.efi" "$OUT/$tool.efi"
done
echo "$KEY" >"$OUT/stamp"
say "built $OUT/firmware-A.fd $OUT/firmware-B.fd (edk2 $VERSION)"
