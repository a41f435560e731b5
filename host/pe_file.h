// PE32+ image headers, read from untrusted bytes: every offset and size is
// checked against the buffer before it is used. The loader, the layout
// tests and the tools share this one reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace host {

constexpr uint16_t kPeMachineX64 = 0x8664;
constexpr uint16_t kPeMagicPe32Plus = 0x20B;
constexpr uint16_t kPeSubsystemEfiApplication = 10;
constexpr uint16_t kPeSubsystemEfiBootServiceDriver = 11;
constexpr uint16_t kPeSubsystemEfiRuntimeDriver = 12;
constexpr uint32_t kPeDirectoryBaseReloc = 5;
constexpr uint16_t kPeRelocAbsolute = 0;
constexpr uint16_t kPeRelocDir64 = 10;

struct PeSection {
  std::string name;  // up to 8 characters
  uint32_t virtualSize = 0;
  uint32_t virtualAddress = 0;
  uint32_t sizeOfRawData = 0;
  uint32_t pointerToRawData = 0;
  uint32_t characteristics = 0;
  // Bytes the section occupies in memory: VirtualSize, or SizeOfRawData
  // when VirtualSize is 0.
  uint32_t MappedSize() const { return virtualSize != 0 ? virtualSize : sizeOfRawData; }
};

struct PeDirectory {
  uint32_t rva = 0;
  uint32_t size = 0;
};

struct PeImage {
  uint32_t peOffset = 0;  // of the "PE\0\0" signature
  uint16_t machine = 0;
  uint16_t characteristics = 0;
  uint16_t magic = 0;
  uint32_t addressOfEntryPoint = 0;
  uint64_t imageBase = 0;
  uint32_t sectionAlignment = 0;
  uint32_t fileAlignment = 0;
  uint32_t sizeOfImage = 0;
  uint32_t sizeOfHeaders = 0;
  uint16_t subsystem = 0;
  uint16_t dllCharacteristics = 0;
  std::vector<PeDirectory> directories;  // NumberOfRvaAndSizes entries
  std::vector<PeSection> sections;

  PeDirectory Directory(uint32_t index) const {
    return index < directories.size() ? directories[index] : PeDirectory{};
  }
};

enum class PeResult {
  kOk,
  kMalformed,    // truncated, inconsistent or out of bounds
  kUnsupported,  // well formed but not something this loader runs
};

// Reads the DOS, COFF and optional headers and the section table of a
// PE32+ file. kUnsupported for a PE32 (or other) optional header; the
// machine and subsystem are left to the caller.
PeResult ParsePe(const uint8_t* data, size_t size, PeImage* image, std::string* error);

// What a UEFI loader on x64 runs: machine x64 and the subsystem of a UEFI
// application, boot-service driver or runtime driver; kUnsupported otherwise.
PeResult CheckUefiImage(const PeImage& image, std::string* error);

// The largest section alignment of a UEFI image: SizeOfImage may exceed the
// end of the last section by the rounding up to it, not more.
constexpr uint32_t kPeMaxSectionAlignment = 0x10000;

// The checks a loader needs before it maps the file: headers within the file
// and the image, every section within SizeOfImage and its raw data within
// the file, SizeOfImage no larger than the sections' extent rounded up to
// kPeMaxSectionAlignment, the entry point inside a section, the base
// relocation directory within the image.
PeResult CheckLoadable(const PeImage& image, size_t fileSize, std::string* error);

// Walks the base relocation blocks of a mapped image (image points to
// SizeOfImage bytes) and adds delta to every DIR64 target; ABSOLUTE entries
// are padding. The whole table is checked before anything is changed: a
// block or target outside the image is kMalformed, another relocation type
// kUnsupported, and then the image is left untouched.
PeResult ApplyBaseRelocations(uint8_t* image, uint32_t imageSize, const PeDirectory& relocations,
                              uint64_t delta, std::string* error);

}  // namespace host
