#include "host/pe_file.h"

#include <cstdio>
#include <cstring>

#include "base/byte_order.h"

namespace host {
namespace {

PeResult Fail(PeResult result, std::string* error, const std::string& what) {
  if (error != nullptr) *error = what;
  return result;
}

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

constexpr size_t kCoffHeaderSize = 20;
constexpr size_t kOptionalFixedSize = 112;  // PE32+ up to the data directories
constexpr size_t kSectionHeaderSize = 40;

}  // namespace

PeResult ParsePe(const uint8_t* data, size_t size, PeImage* image, std::string* error) {
  *image = PeImage{};
  if (data == nullptr || size < 0x40) return Fail(PeResult::kMalformed, error, "no DOS header");
  if (data[0] != 'M' || data[1] != 'Z') return Fail(PeResult::kMalformed, error, "no MZ signature");
  const uint32_t pe = ReadLe32(data + 0x3C);
  if (uint64_t(pe) + 4 + kCoffHeaderSize > size)
    return Fail(PeResult::kMalformed, error, "PE header offset past the end of the file");
  if (std::memcmp(data + pe, "PE\0\0", 4) != 0)
    return Fail(PeResult::kMalformed, error, "no PE signature");
  const uint8_t* coff = data + pe + 4;
  image->peOffset = pe;
  image->machine = ReadLe16(coff);
  const uint16_t sectionCount = ReadLe16(coff + 2);
  const uint16_t optionalSize = ReadLe16(coff + 16);
  image->characteristics = ReadLe16(coff + 18);

  const uint64_t optional = uint64_t(pe) + 4 + kCoffHeaderSize;
  if (optionalSize < 2 || optional + optionalSize > size)
    return Fail(PeResult::kMalformed, error, "optional header past the end of the file");
  const uint8_t* opt = data + optional;
  image->magic = ReadLe16(opt);
  if (image->magic != kPeMagicPe32Plus)
    return Fail(PeResult::kUnsupported, error, "not a PE32+ image");
  if (optionalSize < kOptionalFixedSize)
    return Fail(PeResult::kMalformed, error, "optional header too short for PE32+");
  image->addressOfEntryPoint = ReadLe32(opt + 16);
  image->imageBase = ReadLe64(opt + 24);
  image->sectionAlignment = ReadLe32(opt + 32);
  image->fileAlignment = ReadLe32(opt + 36);
  image->sizeOfImage = ReadLe32(opt + 56);
  image->sizeOfHeaders = ReadLe32(opt + 60);
  image->subsystem = ReadLe16(opt + 68);
  image->dllCharacteristics = ReadLe16(opt + 70);
  const uint32_t directoryCount = ReadLe32(opt + 108);
  if (directoryCount > (optionalSize - kOptionalFixedSize) / 8)
    return Fail(PeResult::kMalformed, error, "data directories past the optional header");
  for (uint32_t i = 0; i < directoryCount; ++i) {
    const uint8_t* d = opt + kOptionalFixedSize + 8 * size_t(i);
    image->directories.push_back(PeDirectory{ReadLe32(d), ReadLe32(d + 4)});
  }

  const uint64_t table = optional + optionalSize;
  if (table + uint64_t(sectionCount) * kSectionHeaderSize > size)
    return Fail(PeResult::kMalformed, error, "section table past the end of the file");
  for (uint16_t i = 0; i < sectionCount; ++i) {
    const uint8_t* s = data + table + size_t(i) * kSectionHeaderSize;
    PeSection section;
    size_t nameLength = 0;
    while (nameLength < 8 && s[nameLength] != 0) ++nameLength;
    section.name.assign(reinterpret_cast<const char*>(s), nameLength);
    section.virtualSize = ReadLe32(s + 8);
    section.virtualAddress = ReadLe32(s + 12);
    section.sizeOfRawData = ReadLe32(s + 16);
    section.pointerToRawData = ReadLe32(s + 20);
    section.characteristics = ReadLe32(s + 36);
    image->sections.push_back(section);
  }
  return PeResult::kOk;
}

PeResult CheckUefiImage(const PeImage& image, std::string* error) {
  if (image.machine != kPeMachineX64)
    return Fail(PeResult::kUnsupported, error, "machine " + Hex(image.machine) + " is not x64");
  switch (image.subsystem) {
    case kPeSubsystemEfiApplication:
    case kPeSubsystemEfiBootServiceDriver:
    case kPeSubsystemEfiRuntimeDriver:
      return PeResult::kOk;
    default:
      return Fail(PeResult::kUnsupported, error,
                  "subsystem " + std::to_string(image.subsystem) + " is not a UEFI image");
  }
}

PeResult CheckLoadable(const PeImage& image, size_t fileSize, std::string* error) {
  if (image.sizeOfImage == 0) return Fail(PeResult::kMalformed, error, "SizeOfImage is 0");
  if (image.sizeOfHeaders > fileSize || image.sizeOfHeaders > image.sizeOfImage)
    return Fail(PeResult::kMalformed, error, "SizeOfHeaders past the file or the image");
  if (image.sections.empty()) return Fail(PeResult::kMalformed, error, "no sections");
  bool entryInSection = false;
  uint64_t extent = 0;
  for (const PeSection& s : image.sections) {
    const uint64_t mapped = s.MappedSize();
    if (uint64_t(s.virtualAddress) + mapped > extent) extent = uint64_t(s.virtualAddress) + mapped;
    if (uint64_t(s.virtualAddress) + mapped > image.sizeOfImage)
      return Fail(PeResult::kMalformed, error, "section " + s.name + " lies past SizeOfImage");
    const uint64_t raw = s.sizeOfRawData < mapped ? s.sizeOfRawData : mapped;
    if (raw != 0 && uint64_t(s.pointerToRawData) + raw > fileSize)
      return Fail(PeResult::kMalformed, error, "raw data of section " + s.name + " past the file");
    if (image.addressOfEntryPoint >= s.virtualAddress &&
        uint64_t(image.addressOfEntryPoint) < uint64_t(s.virtualAddress) + mapped)
      entryInSection = true;
  }
  const uint64_t bound =
      (extent + kPeMaxSectionAlignment - 1) & ~uint64_t(kPeMaxSectionAlignment - 1);
  if (image.sizeOfImage > bound)
    return Fail(PeResult::kMalformed, error,
                "SizeOfImage " + Hex(image.sizeOfImage) +
                    " lies far past the end of the sections (" + Hex(extent) + ")");
  if (!entryInSection)
    return Fail(PeResult::kMalformed, error, "entry point outside every section");
  const PeDirectory reloc = image.Directory(kPeDirectoryBaseReloc);
  if (reloc.size != 0 && uint64_t(reloc.rva) + reloc.size > image.sizeOfImage)
    return Fail(PeResult::kMalformed, error, "base relocation directory past SizeOfImage");
  return PeResult::kOk;
}

PeResult ApplyBaseRelocations(uint8_t* image, uint32_t imageSize, const PeDirectory& relocations,
                              uint64_t delta, std::string* error) {
  if (relocations.size == 0) return PeResult::kOk;
  if (uint64_t(relocations.rva) + relocations.size > imageSize)
    return Fail(PeResult::kMalformed, error, "base relocation directory past SizeOfImage");
  const uint8_t* table = image + relocations.rva;
  // Pass 0 checks every block and target, pass 1 applies.
  for (int pass = 0; pass < 2; ++pass) {
    uint32_t offset = 0;
    while (offset < relocations.size) {
      if (relocations.size - offset < 8)
        return Fail(PeResult::kMalformed, error, "truncated relocation block header");
      const uint32_t page = ReadLe32(table + offset);
      const uint32_t blockSize = ReadLe32(table + offset + 4);
      if (blockSize < 8 || blockSize > relocations.size - offset || (blockSize - 8) % 2 != 0)
        return Fail(PeResult::kMalformed, error, "relocation block size out of bounds");
      for (uint32_t e = offset + 8; e < offset + blockSize; e += 2) {
        const uint16_t entry = ReadLe16(table + e);
        const uint16_t type = entry >> 12;
        if (type == kPeRelocAbsolute) continue;
        if (type != kPeRelocDir64)
          return Fail(PeResult::kUnsupported, error,
                      "relocation type " + std::to_string(type) + " is not supported");
        const uint64_t target = uint64_t(page) + (entry & 0xFFF);
        if (target + 8 > imageSize)
          return Fail(PeResult::kMalformed, error, "relocation target past SizeOfImage");
        if (pass == 1) {
          uint64_t value;
          std::memcpy(&value, image + target, 8);
          value += delta;
          std::memcpy(image + target, &value, 8);
        }
      }
      offset += blockSize;
    }
  }
  return PeResult::kOk;
}

}  // namespace host
