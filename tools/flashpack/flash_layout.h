// The layout of a BIOS image as a flash programmer sees it: the regions of
// its Intel flash descriptor and the firmware volumes it holds, read from
// untrusted bytes (every field is checked against the image), and the
// flashrom layout file that names them ("start:end name", hex, the end
// inclusive).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_order.h"
#include "host/guid_text.h"
#include "host/containers.h"

namespace flashpack {

struct FlashRegion {
  size_t index = 0;  // FLREGn
  std::string name;  // short name for the layout file
  uint32_t base = 0;
  uint32_t limit = 0;  // last byte
};

struct FirmwareVolume {
  std::string name;  // fv0, fv1, ... in offset order
  size_t offset = 0;
  uint64_t length = 0;
  std::string fileSystem;  // GUID text
  const char* kind = "";   // what the file system GUID stands for
};

struct FlashLayout {
  bool descriptor = false;
  std::vector<FlashRegion> regions;  // the regions in use, in table order
  std::vector<FirmwareVolume> volumes;
  std::vector<std::string> problems;
};

constexpr uint32_t kDescriptorSignature = 0x0FF0A55A;
constexpr size_t kDescriptorSignatureOffset = 0x10;
constexpr size_t kMaxRegions = 16;
constexpr size_t kVolumeSignatureOffset = 40;  // "_FVH"
constexpr size_t kMinVolumeHeaderSize = 72;    // fixed part and one block map entry + terminator
constexpr size_t kVolumeAlignment = 8;

inline std::string RegionName(size_t index) {
  static const char* const kNames[] = {"fd", "bios", "me", "gbe", "pd"};
  if (index < std::size(kNames)) return kNames[index];
  if (index == 8) return "ec";
  return "region" + std::to_string(index);
}

inline const char* FileSystemKind(const uint8_t* guid) {
  struct Known {
    uint8_t bytes[16];
    const char* kind;
  };
  static const Known kKnown[] = {
      {{0x78, 0xE5, 0x8C, 0x8C, 0x3D, 0x8A, 0x1C, 0x4F, 0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D,
        0xD3},
       "FFS version 2"},
      {{0x7A, 0xC0, 0x73, 0x54, 0xCB, 0x3D, 0xCA, 0x4D, 0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34,
        0x9A},
       "FFS version 3"},
      {{0x8D, 0x2B, 0xF1, 0xFF, 0x96, 0x76, 0x8B, 0x4C, 0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F,
        0x50},
       "NV data"},
  };
  for (const Known& k : kKnown)
    if (std::memcmp(k.bytes, guid, 16) == 0) return k.kind;
  return "unknown file system";
}

inline void ReadDescriptorRegions(ByteView bios, FlashLayout& layout) {
  if (bios.size() < 0x1000 ||
      ReadLe32(bios.data() + kDescriptorSignatureOffset) != kDescriptorSignature)
    return;
  layout.descriptor = true;
  const uint32_t flmap0 = ReadLe32(bios.data() + 0x14);
  const uint32_t flmap1 = ReadLe32(bios.data() + 0x18);
  const size_t regionBase = ((flmap0 >> 16) & 0xFF) << 4;
  const size_t masterBase = (flmap1 & 0xFF) << 4;
  // NR gives the table's length on older parts; newer ones leave it 0 and
  // fill the table up to the master section that follows it.
  size_t count = ((flmap0 >> 24) & 7) + 1;
  if (masterBase > regionBase) count = std::max(count, (masterBase - regionBase) / 4);
  count = std::min(count, kMaxRegions);
  if (regionBase + 4 * count > 0x1000) {
    layout.problems.push_back("the descriptor's region table at " + Hex(regionBase) +
                              " runs past the descriptor");
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    const uint32_t reg = ReadLe32(bios.data() + regionBase + 4 * i);
    const uint32_t baseField = reg & 0x7FFF;
    const uint32_t limitField = (reg >> 16) & 0x7FFF;
    if (baseField == 0x7FFF || baseField > limitField) continue;  // not in use
    FlashRegion r{i, RegionName(i), baseField << 12, limitField << 12 | 0xFFF};
    if (uint64_t(r.limit) >= bios.size())
      layout.problems.push_back("region " + r.name + " (" + Hex(r.base) + "-" + Hex(r.limit) +
                                ") runs past the end of the image (" + Hex(bios.size()) +
                                " bytes)");
    for (const FlashRegion& other : layout.regions)
      if (r.base <= other.limit && other.base <= r.limit)
        layout.problems.push_back("regions " + other.name + " and " + r.name + " overlap");
    layout.regions.push_back(r);
  }
}

// Volumes on 8-byte boundaries whose header has the signature, sizes that
// fit the image and a zero 16-bit checksum; the search goes on behind each
// volume found (volumes inside volumes are not listed).
inline void ReadFirmwareVolumes(ByteView bios, FlashLayout& layout) {
  const uint8_t* const data = bios.data();
  const size_t size = bios.size();
  size_t from = kVolumeSignatureOffset;
  while (from + 4 <= size) {
    const void* hit = ::memmem(data + from, size - from, "_FVH", 4);
    if (hit == nullptr) break;
    const size_t sig = size_t(static_cast<const uint8_t*>(hit) - data);
    from = sig + 1;
    const size_t at = sig - kVolumeSignatureOffset;
    if (at % kVolumeAlignment != 0 || size - at < kMinVolumeHeaderSize) continue;
    const uint64_t length = ReadLe64(data + at + 32);
    const uint16_t headerLength = ReadLe16(data + at + 48);
    if (headerLength < kMinVolumeHeaderSize || headerLength % 2 != 0 || length < headerLength ||
        length > size - at)
      continue;
    uint16_t sum = 0;
    for (size_t i = 0; i < headerLength; i += 2) sum = uint16_t(sum + ReadLe16(data + at + i));
    if (sum != 0) continue;
    EFI_GUID guid;
    std::memcpy(&guid, data + at + 16, sizeof guid);
    layout.volumes.push_back({"fv" + std::to_string(layout.volumes.size()), at, length,
                              host::GuidToString(guid), FileSystemKind(data + at + 16)});
    from = std::max(from, size_t(at + length) + kVolumeSignatureOffset);
  }
}

inline FlashLayout ReadFlashLayout(ByteView bios) {
  FlashLayout layout;
  ReadDescriptorRegions(bios, layout);
  ReadFirmwareVolumes(bios, layout);
  return layout;
}

inline std::string LayoutLine(uint64_t start, uint64_t end, const std::string& name) {
  char text[64];
  std::snprintf(text, sizeof text, "%08llx:%08llx ", static_cast<unsigned long long>(start),
                static_cast<unsigned long long>(end));
  return text + name + "\n";
}

// The regions, then the volumes (a volume lies inside the BIOS region: a
// programmer includes the one or the other).
inline std::string LayoutFileText(const FlashLayout& layout) {
  std::string text;
  for (const FlashRegion& r : layout.regions) text += LayoutLine(r.base, r.limit, r.name);
  for (const FirmwareVolume& v : layout.volumes)
    text += LayoutLine(v.offset, v.offset + v.length - 1, v.name);
  return text;
}

}  // namespace flashpack
