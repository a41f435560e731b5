// Sample inputs of the packager and the core, generated (never copied): an
// 8 MiB BIOS image in Intel flash-descriptor layout with a BVDT record and
// firmware volumes, a Platform.ini, a 256-byte certificate block, a 128 KiB
// EC image, the EC-prefixed BIOS file and the RBU-wrapped BIOS image. The output is
// the same bytes on every run: the only "random" data comes from a fixed-seed
// generator.
//
// BIOS image layout:
//   0x000000-0x000FFF  flash descriptor (signature, maps, region table)
//   0x001000-0x2FFFFF  ME region (partition table, code partition with its
//                      manifest, data partition)
//   0x300000-0x7FFFFF  BIOS region:
//     0x300000  NV-data volume (variable store)
//     0x340000  main volume (DXE core, drivers, the BVDT record)
//     0x540000  blank volume (holds the file gBlankVolumeFileGuid)
//     0x700000  boot volume (SEC, PEI core, PEIM, top file with reset vector)
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace samples {

using Bytes = std::vector<uint8_t>;
using Guid = std::array<uint8_t, 16>;

constexpr size_t kBiosSize = 0x800000;

// Flash descriptor.
constexpr uint32_t kDescriptorSignature = 0x0FF0A55A;  // at offset 0x10
constexpr uint32_t kDescriptorSignatureOffset = 0x10;
constexpr uint32_t kComponentBase = 0x30;  // FLMAP0.FCBA * 16
constexpr uint32_t kRegionBase = 0x40;     // FLMAP0.FRBA * 16
constexpr uint32_t kMasterBase = 0x60;     // FLMAP1.FMBA * 16
constexpr uint32_t kPchStrapBase = 0x100;  // FLMAP1.FPSBA * 16
constexpr uint32_t kPchStrapCount = 0x12;  // FLMAP1.ISL
constexpr uint32_t kMchStrapBase = 0x200;  // FLMAP2.FMSBA * 16
constexpr uint32_t kRegionCount = 5;       // FLMAP0.NR + 1
constexpr uint32_t kFlumap1Offset = 0xEFC;
constexpr uint32_t kVsccTableBase = 0xEE0;  // FLUMAP1.VTBA * 16, two dwords (VTL)

struct Region {
  const char* name;
  uint32_t base;   // first byte
  uint32_t limit;  // last byte; a region with limit < base is absent
};
// Region table entries FLREG0..FLREG4 in descriptor order.
constexpr Region kRegions[kRegionCount] = {
    {"descriptor", 0x000000, 0x000FFF},
    {"BIOS", 0x300000, 0x7FFFFF},
    {"ME", 0x001000, 0x2FFFFF},
    {"GbE", 0x7FFF000, 0x0000FFF},
    {"platform data", 0x7FFF000, 0x0000FFF},
};
constexpr uint32_t kMeBase = 0x001000;
constexpr uint32_t kBiosBase = 0x300000;

// FLREGn: base and limit in 4 KiB units, bits 14:0 and 30:16.
constexpr uint32_t FlashRegister(const Region& r) {
  return ((r.limit >> 12) & 0x7FFF) << 16 | ((r.base >> 12) & 0x7FFF);
}

// Identity of the sample platform, as carried in the BVDT record.
constexpr std::string_view kModelName = "K4N-QEMU-Q35";
constexpr std::string_view kBiosVersion = "TK4N0103";  // fits VersionFormat XXXXNNNN
constexpr size_t kBvdtSize = 64;

// Firmware volume and file layout.
constexpr size_t kVolumeHeaderSize = 72;
constexpr size_t kFileHeaderSize = 24;
constexpr uint32_t kVolumeAttributes = 0x0004FEFF;  // erase polarity 1: free space is 0xFF
constexpr uint32_t kVolumeBlockSize = 0x1000;
constexpr uint8_t kFileStateValid = 0xF8;      // header and data valid (erase polarity 1)
constexpr uint8_t kFileChecksumUnused = 0xAA;  // the file checksum when it is not computed

constexpr uint8_t kFileRaw = 0x01, kFileFreeform = 0x02, kFileSecCore = 0x03, kFilePeiCore = 0x04,
                  kFileDxeCore = 0x05, kFilePeim = 0x06, kFileDriver = 0x07, kFilePad = 0xF0;
constexpr uint8_t kSectionPe32 = 0x10, kSectionRaw = 0x19, kSectionUserInterface = 0x15;

struct VolumePlan {
  const char* name;
  uint32_t offset;
  uint32_t length;
};
constexpr VolumePlan kNvVolume = {"NV data", 0x300000, 0x040000};
constexpr VolumePlan kMainVolume = {"main", 0x340000, 0x200000};
constexpr VolumePlan kBlankVolume = {"blank", 0x540000, 0x080000};
constexpr VolumePlan kBootVolume = {"boot", 0x700000, 0x100000};

// GUID text "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" in UEFI byte order: the
// first three fields little-endian, the last eight bytes as written.
inline Guid ParseGuid(std::string_view text) {
  auto nibble = [&](char c) -> uint8_t {
    if (c >= '0' && c <= '9') return uint8_t(c - '0');
    if (c >= 'a' && c <= 'f') return uint8_t(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return uint8_t(c - 'A' + 10);
    throw std::invalid_argument("bad GUID text");
  };
  if (text.size() != 36) throw std::invalid_argument("bad GUID text");
  std::string hex;
  for (char c : text)
    if (c != '-') hex.push_back(c);
  uint8_t raw[16];
  for (size_t i = 0; i < 16; ++i)
    raw[i] = uint8_t(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  Guid g{};
  for (size_t i = 0; i < 16; ++i) g[i] = raw[kOrder[i]];
  return g;
}

inline Guid BlankVolumeFileGuid() {
  return ParseGuid("171F3C16-F178-4B6B-11D6-7E2F17C09A10");
}
inline Guid Ffs2FileSystemGuid() {
  return ParseGuid("8C8CE578-8A3D-4F1C-9935-896185C32DD3");
}
inline Guid NvDataFileSystemGuid() {
  return ParseGuid("FFF12B8D-7696-4C8B-A985-2747075B4F50");
}
inline Guid VolumeTopFileGuid() {
  return ParseGuid("1BA0062E-C779-4582-8566-336AE8F78F09");
}

// The sample's own file names: fixed GUIDs made up for this platform.
inline Guid SampleFileGuid(uint8_t n) {
  Guid g = ParseGuid("6A3E4C10-92D5-4F7B-8C21-5B0D9E7A4300");
  g[15] = n;
  return g;
}

// xorshift64*: deterministic filler for code-like data.
class Filler {
 public:
  explicit Filler(uint64_t seed) : state_(seed | 1) {}
  uint8_t Next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return uint8_t((state_ * 0x2545F4914F6CDD1Dull) >> 56);
  }
  Bytes Take(size_t n) {
    Bytes b(n);
    for (uint8_t& x : b) x = Next();
    return b;
  }

 private:
  uint64_t state_;
};

inline void Put16(Bytes& b, size_t at, uint16_t v) {
  b.at(at) = uint8_t(v);
  b.at(at + 1) = uint8_t(v >> 8);
}
inline void Put24(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 3; ++i) b.at(at + i) = uint8_t(v >> (8 * i));
}
inline void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.at(at + i) = uint8_t(v >> (8 * i));
}
inline void Put64(Bytes& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.at(at + i) = uint8_t(v >> (8 * i));
}
inline void PutBytes(Bytes& b, size_t at, const void* data, size_t n) {
  if (at > b.size() || n > b.size() - at) throw std::out_of_range("sample layout overflow");
  std::memcpy(b.data() + at, data, n);
}

// A section of an FFS file: 24-bit size (header included), type, data.
inline Bytes Section(uint8_t type, const Bytes& data) {
  Bytes s(4 + data.size());
  Put24(s, 0, uint32_t(s.size()));
  s[3] = type;
  std::copy(data.begin(), data.end(), s.begin() + 4);
  return s;
}

// Sections in a row, each starting on a 4-byte boundary.
inline Bytes Sections(std::initializer_list<Bytes> list) {
  Bytes out;
  for (const Bytes& s : list) {
    while (out.size() % 4 != 0) out.push_back(0);
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

inline Bytes UserInterfaceName(std::string_view name) {
  Bytes wide;
  for (char c : name) {
    wide.push_back(uint8_t(c));
    wide.push_back(0);
  }
  wide.push_back(0);
  wide.push_back(0);
  return Section(kSectionUserInterface, wide);
}

// The headers of a PE32+ image for x64 without sections: a DOS header whose
// e_lfanew points at the PE signature right behind it, the COFF header and
// the optional header (entry point 0, no data directories).
inline void PutPeHeaders(Bytes& code, uint16_t subsystem) {
  constexpr size_t kPe = 0x40, kOptional = kPe + 24, kOptionalSize = 112;
  if (code.size() < kOptional + kOptionalSize) throw std::out_of_range("module too small");
  std::fill(code.begin(), code.begin() + kOptional + kOptionalSize, uint8_t{0});
  code[0] = 'M';
  code[1] = 'Z';
  Put32(code, 0x3C, kPe);
  std::memcpy(code.data() + kPe, "PE\0\0", 4);
  Put16(code, kPe + 4, 0x8664);  // machine x64
  Put16(code, kPe + 20, uint16_t(kOptionalSize));
  Put16(code, kPe + 22, 0x2022);                       // executable, large address aware, DLL
  Put16(code, kOptional, 0x20B);                       // PE32+
  Put32(code, kOptional + 32, 0x20);                   // section alignment
  Put32(code, kOptional + 36, 0x20);                   // file alignment
  Put32(code, kOptional + 56, uint32_t(code.size()));  // SizeOfImage
  Put32(code, kOptional + 60, uint32_t(kOptional + kOptionalSize));  // SizeOfHeaders
  Put16(code, kOptional + 68, subsystem);
}

constexpr uint16_t kSubsystemBootServiceDriver = 11;

// A PE32 section standing in for a compiled module: PE headers and filler.
inline Bytes ModuleBody(std::string_view name, size_t size, uint64_t seed) {
  Filler f(seed);
  Bytes code = f.Take(size);
  PutPeHeaders(code, kSubsystemBootServiceDriver);
  return Sections({Section(kSectionPe32, code), UserInterfaceName(name)});
}

// Writes firmware volumes with FFS files into an image: a 72-byte header
// with one block-map entry and a valid 16-bit checksum, files on 8-byte
// boundaries with valid header checksums, free space left 0xFF.
class VolumeWriter {
 public:
  VolumeWriter(Bytes& image, const VolumePlan& plan, const Guid& fileSystem)
      : image_(image), base_(plan.offset), length_(plan.length) {
    if (base_ + length_ > image_.size()) throw std::out_of_range("volume past the image");
    std::fill(image_.begin() + base_, image_.begin() + base_ + length_, uint8_t{0xFF});
    Bytes h(kVolumeHeaderSize, 0);
    std::copy(fileSystem.begin(), fileSystem.end(), h.begin() + 16);
    Put64(h, 32, length_);
    std::memcpy(h.data() + 40, "_FVH", 4);
    Put32(h, 44, kVolumeAttributes);
    Put16(h, 48, uint16_t(kVolumeHeaderSize));
    Put16(h, 52, 0);  // no extended header
    h[55] = 2;        // revision
    Put32(h, 56, length_ / kVolumeBlockSize);
    Put32(h, 60, kVolumeBlockSize);
    // 64..71: the block map's terminating entry, zeros.
    uint16_t sum = 0;
    for (size_t i = 0; i < kVolumeHeaderSize; i += 2) sum = uint16_t(sum + (h[i] | h[i + 1] << 8));
    Put16(h, 50, uint16_t(0x10000 - sum));
    PutBytes(image_, base_, h.data(), h.size());
    cursor_ = base_ + kVolumeHeaderSize;
  }

  size_t Cursor() const { return cursor_; }
  size_t End() const { return base_ + length_; }

  // Raw bytes right behind the header (a variable store header).
  void PutRaw(const Bytes& data) {
    PutBytes(image_, cursor_, data.data(), data.size());
    cursor_ += data.size();
  }

  // Appends a file; returns the offset of its header.
  size_t AddFile(const Guid& name, uint8_t type, const Bytes& body) {
    Align();
    return WriteFile(cursor_, name, type, body);
  }

  // A pad file that ends where `end` begins (header included).
  void PadTo(size_t end) {
    Align();
    if (end < cursor_ + kFileHeaderSize) throw std::out_of_range("no room for a pad file");
    Guid ff;
    ff.fill(0xFF);
    WriteFile(cursor_, ff, kFilePad, Bytes(end - cursor_ - kFileHeaderSize, 0xFF));
  }

  // The volume top file: its data ends at the volume's last byte.
  size_t AddTopFile(const Guid& name, uint8_t type, const Bytes& body) {
    const size_t start = End() - kFileHeaderSize - body.size();
    if (start % 8 != 0) throw std::logic_error("top file not 8-byte aligned");
    PadTo(start);
    return WriteFile(start, name, type, body);
  }

 private:
  void Align() {
    while ((cursor_ - base_) % 8 != 0) ++cursor_;
  }

  size_t WriteFile(size_t at, const Guid& name, uint8_t type, const Bytes& body) {
    const size_t size = kFileHeaderSize + body.size();
    if (size >= 0x1000000 || at + size > End()) throw std::out_of_range("file past the volume");
    Bytes h(kFileHeaderSize, 0);
    std::copy(name.begin(), name.end(), h.begin());
    h[17] = kFileChecksumUnused;
    h[18] = type;
    h[19] = 0;  // attributes: no large file, no data checksum
    Put24(h, 20, uint32_t(size));
    h[23] = kFileStateValid;
    // Header checksum: the 8-bit sum of the header without State and the
    // file checksum byte is 0.
    uint8_t sum = 0;
    for (size_t i = 0; i < kFileHeaderSize; ++i)
      if (i != 16 && i != 17 && i != 23) sum = uint8_t(sum + h[i]);
    h[16] = uint8_t(0x100 - sum);
    PutBytes(image_, at, h.data(), h.size());
    PutBytes(image_, at + kFileHeaderSize, body.data(), body.size());
    cursor_ = at + size;
    return at;
  }

  Bytes& image_;
  size_t base_;
  size_t length_;
  size_t cursor_ = 0;
};

// The 64-byte BVDT window: "$BVDT$", record revision, '$' + version at 13,
// '$' + model name at 38, NUL-padded.
inline Bytes BvdtRecord() {
  Bytes r(kBvdtSize, 0);
  std::memcpy(r.data(), "$BVDT$", 6);
  r[6] = 0x03;  // record revision
  r[7] = 0x00;
  r[13] = '$';
  std::memcpy(r.data() + 14, kBiosVersion.data(), kBiosVersion.size());
  r[38] = '$';
  std::memcpy(r.data() + 39, kModelName.data(), kModelName.size());
  static_assert(14 + kBiosVersion.size() < 38 && 39 + kModelName.size() < kBvdtSize);
  return r;
}

inline void WriteDescriptor(Bytes& image) {
  std::fill(image.begin(), image.begin() + 0x1000, uint8_t{0xFF});
  Put32(image, kDescriptorSignatureOffset, kDescriptorSignature);
  // FLMAP0: FCBA, NC = 0 (one component), FRBA, NR.
  Put32(image, 0x14, kComponentBase >> 4 | (kRegionBase >> 4) << 16 | (kRegionCount - 1) << 24);
  // FLMAP1: FMBA, NM = 2 (three masters), FPSBA, ISL.
  Put32(image, 0x18,
        kMasterBase >> 4 | 2u << 8 | (kPchStrapBase >> 4) << 16 | kPchStrapCount << 24);
  // FLMAP2: FMSBA, MSL = 1.
  Put32(image, 0x1C, kMchStrapBase >> 4 | 1u << 8);
  // FLCOMP: component 1 density 8 MiB (4), fast read supported, read-ID clock 33 MHz.
  Put32(image, kComponentBase + 0, 0x00000004 | 1u << 20 | 1u << 27);
  Put32(image, kComponentBase + 4, 0);  // FLILL: no invalid instructions
  Put32(image, kComponentBase + 8, 0);  // FLPB
  for (uint32_t i = 0; i < kRegionCount; ++i)
    Put32(image, kRegionBase + 4 * i, FlashRegister(kRegions[i]));
  // FLMSTR1 host/BIOS: reads descriptor, BIOS, GbE, writes BIOS, GbE.
  // FLMSTR2 ME: reads descriptor, ME, GbE, writes ME, GbE.
  // FLMSTR3 GbE: reads and writes GbE.
  Put32(image, kMasterBase + 0, 0x0A0B0000);
  Put32(image, kMasterBase + 4, 0x0C0D0000);
  Put32(image, kMasterBase + 8, 0x08080118);
  Filler straps(0x5354524150ull);
  for (uint32_t i = 0; i < kPchStrapCount; ++i) {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v |= uint32_t(straps.Next()) << (8 * k);
    Put32(image, kPchStrapBase + 4 * i, v);
  }
  Put32(image, kMchStrapBase, 0x00000000);
  // FLUMAP1: the ME's flash parameter (VSCC) table, one entry: the JEDEC ID
  // of the 8 MiB part (a W25Q64: vendor EFh, device 40h 17h) and its
  // erase and write parameters (4 KiB erase with opcode 20h, 64-byte writes).
  Put32(image, kFlumap1Offset, kVsccTableBase >> 4 | 2u << 8);
  Put32(image, kVsccTableBase + 0, 0x001740EF);
  Put32(image, kVsccTableBase + 4, 0x20052005);
}

// The ME firmware version the sample's manifest carries.
constexpr uint16_t kMeVersion[4] = {11, 8, 50, 3425};  // major, minor, hotfix, build
constexpr uint32_t kMeManifestSize = 0x284;            // header and key, in bytes

// The manifest header at the start of the code partition: type, length and
// version of the header, vendor, date, size, the "$MN2" tag and the
// firmware version behind it. Firmware tools read the ME version there.
inline void WriteMeManifest(Bytes& image, size_t at) {
  Bytes h(0x30, 0);
  Put32(h, 0x00, 4);                    // module type: code partition manifest
  Put32(h, 0x04, kMeManifestSize / 4);  // header length in dwords
  Put32(h, 0x08, 0x10000);              // header version 1.0
  Put32(h, 0x10, 0x8086);               // vendor
  Put32(h, 0x14, 0x20240315);           // date, BCD
  Put32(h, 0x18, kMeManifestSize / 4);  // size in dwords
  std::memcpy(h.data() + 0x1C, "$MN2", 4);
  for (size_t i = 0; i < 4; ++i) Put16(h, 0x24 + 2 * i, kMeVersion[i]);
  PutBytes(image, at, h.data(), h.size());
}

inline void WriteMeRegion(Bytes& image) {
  // A partition table behind the 16-byte ROM bypass vector (zeros), and two
  // partitions: the code partition starts with its manifest, the rest is
  // filler; the remainder of the region is erased. Every field of the table
  // header and its entries is written (an erased 0xFF byte in an entry's
  // flags marks it invalid).
  const uint32_t fpt = kMeBase;
  struct Partition {
    const char* name;
    uint32_t offset, length;
    uint64_t seed;
  };
  const Partition parts[] = {{"FTPR", 0x3000, 0x60000, 0x4654505200ull},
                             {"NFTP", 0x70000, 0x100000, 0x4E46545000ull}};
  constexpr size_t kCount = std::size(parts);
  constexpr size_t kHeaderEnd = 0x30;  // bypass vector and 32-byte header
  std::fill(image.begin() + fpt, image.begin() + fpt + kHeaderEnd + 0x20 * kCount, uint8_t{0});
  std::memcpy(image.data() + fpt + 0x10, "$FPT", 4);
  Put32(image, fpt + 0x14, uint32_t(kCount));  // entries
  image[fpt + 0x18] = 0x20;                    // header version
  image[fpt + 0x19] = 0x10;                    // entry version
  image[fpt + 0x1A] = 0x20;                    // header length
  for (size_t i = 0; i < kCount; ++i) {
    const size_t e = fpt + kHeaderEnd + 0x20 * i;
    std::memcpy(image.data() + e, parts[i].name, 4);
    Put32(image, e + 8, parts[i].offset);
    Put32(image, e + 12, parts[i].length);
    // e + 28: type 0 (code), e + 31: 0 = entry valid.
    const Bytes body = Filler(parts[i].seed).Take(parts[i].length);
    PutBytes(image, fpt + parts[i].offset, body.data(), body.size());
  }
  WriteMeManifest(image, fpt + parts[0].offset);
  // Header checksum: the bytes of the bypass vector and the header add up to 0.
  uint8_t sum = 0;
  for (size_t i = 0; i < kHeaderEnd; ++i) sum = uint8_t(sum + image[fpt + i]);
  image[fpt + 0x1B] = uint8_t(0x100 - sum);
}

// Where the generator put things, for the tests.
struct BiosLayout {
  size_t bvdtOffset = 0;
  size_t blankFileOffset = 0;
};

inline Bytes MakeBiosImage(BiosLayout* layout = nullptr) {
  Bytes image(kBiosSize, 0xFF);
  WriteDescriptor(image);
  WriteMeRegion(image);

  {  // NV data: a variable store header ("$VSS", size, format, state) and no variables.
    VolumeWriter nv(image, kNvVolume, NvDataFileSystemGuid());
    Bytes store(16, 0);
    std::memcpy(store.data(), "$VSS", 4);
    Put32(store, 4, uint32_t(kNvVolume.length - kVolumeHeaderSize));
    store[8] = 0x5A;  // formatted
    store[9] = 0xFE;  // healthy
    nv.PutRaw(store);
  }

  size_t bvdtOffset = 0;
  {
    VolumeWriter main(image, kMainVolume, Ffs2FileSystemGuid());
    main.AddFile(SampleFileGuid(0x01), kFileDxeCore,
                 ModuleBody("DxeCore", 0x30000, 0x4458453031ull));
    main.PadTo(((main.Cursor() + 7) & ~size_t{7}) + 0x800);
    Bytes raw = BvdtRecord();
    raw.resize(0x100, 0);
    // The image marker 'p' 'T' 'A' '$' that platforms with that capability
    // require in the flashed image.
    std::memcpy(raw.data() + 0x80, "pTA$", 4);
    bvdtOffset = main.AddFile(SampleFileGuid(0x02), kFileRaw, raw) + kFileHeaderSize;
    main.AddFile(SampleFileGuid(0x03), kFileDriver,
                 ModuleBody("PlatformDxe", 0xC000, 0x504C4154ull));
    main.AddFile(SampleFileGuid(0x04), kFileDriver,
                 ModuleBody("ConsoleDxe", 0x6000, 0x434F4E53ull));
  }

  size_t blankOffset = 0;
  {
    VolumeWriter blank(image, kBlankVolume, Ffs2FileSystemGuid());
    blank.AddFile(SampleFileGuid(0x10), kFileFreeform,
                  Sections({Section(kSectionRaw, Filler(0x424C4B31ull).Take(0x2000))}));
    blankOffset =
        blank.AddFile(BlankVolumeFileGuid(), kFileFreeform,
                      Sections({Section(kSectionRaw, Filler(0x424C4B32ull).Take(0x10000))}));
  }

  {
    VolumeWriter boot(image, kBootVolume, Ffs2FileSystemGuid());
    boot.AddFile(SampleFileGuid(0x20), kFileSecCore, ModuleBody("SecCore", 0x4000, 0x534543ull));
    boot.AddFile(SampleFileGuid(0x21), kFilePeiCore, ModuleBody("PeiCore", 0x10000, 0x504549ull));
    boot.AddFile(SampleFileGuid(0x22), kFilePeim, ModuleBody("PlatformPei", 0x8000, 0x50454Dull));
    // Top file: its last 16 bytes hold the reset vector (two NOPs and a jump
    // back into the file).
    Bytes top(0x7E8, 0);
    const uint8_t reset[16] = {0x90, 0x90, 0xE9, 0x00, 0xF8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::memcpy(top.data() + top.size() - 16, reset, 16);
    boot.AddTopFile(VolumeTopFileGuid(), kFileRaw, top);
  }

  if (layout != nullptr) {
    layout->bvdtOffset = bvdtOffset;
    layout->blankFileOffset = blankOffset;
  }
  return image;
}

// Name of the [MessageStringTable] entry that the secure update's warning
// banner shows ([AC_Adapter] SecurityAcWarning).
constexpr std::string_view kSecurityAcWarningName = "SecureFlashAcWarning";
constexpr std::string_view kSecurityAcWarningText =
    "Do not remove the AC power or turn off the system\\nwhile the BIOS is being updated!";

// Platform.ini with CR LF line ends. Every key the core reads is present in
// its own section (a lookup that misses its section goes on searching the
// rest of the text), and each key stands before any longer key that ends in
// the same letters. [Region] selects the BIOS region: the sample board's
// descriptor lets the BIOS write no other, as a shipped board's does, so the
// packaged update writes the BIOS region of the whole image.
inline std::string MakePlatformIni() {
  const std::vector<std::string> lines = {
      "; Platform.ini: flash settings of the K4N-QEMU-Q35 sample platform.",
      "; Lines that start with ';' are comments.",
      ";",
      "[Version]",
      "Version=1.00.22",
      "",
      "[UI]",
      "ShowProgress=1",
      "ShowModel=1",
      "",
      "[Option]",
      "Confirm=0",
      "",
      ";[CommonFlash]",
      ";SwitchString=/B /N",
      "",
      "[PermitFlashConditionalData]",
      "Flag=0",
      "",
      "[FDFile]",
      "FileName=BIOS.bin",
      "",
      "[BackupROM]",
      "Flag=0",
      "",
      "[PasswordCheck]",
      "Flag=0",
      "",
      "[CapsuleAudit]",
      "Flag=0",
      "",
      "[ReturnErrorCode]",
      "Flag=0",
      "",
      "[MULTI_FD]",
      "Flag=0",
      "",
      "[AC_Adapter]",
      "Flag=1",
      "BatteryCheck=1",
      "BatteryBound=30",
      "LauncherAcWarning=LauncherAcWarning",
      "SecurityAcWarning=" + std::string(kSecurityAcWarningName),
      "",
      "[Platform_Check]",
      "Flag=1",
      "PlatformName1=" + std::string(kModelName),
      "",
      "[PlatformVersion]",
      "Flag=0",
      "Version1=" + std::string(kBiosVersion),
      "",
      "[Bios_Version_Check]",
      "Flag=2",
      "CheckByBios=0",
      "CheckByBiosErrorMessage=\"The firmware does not allow this BIOS version.\"",
      "",
      "[BIOSVersionFormat]",
      "BIOSVFEnable=1",
      "VersionFormat=XXXXNNNN",
      "",
      "[FlashComplete]",
      "Action=2,0",
      "Dialog=0",
      "Counter=5",
      "Pause=0",
      "PauseWarning=PauseWarning",
      "ActionOverride=0",
      "",
      "[FlashSecureBIOSOverride]",
      "EnableFlashSecureBIOSOverride=0",
      "Action=1",
      "",
      "[ForceFlash]",
      "ALL=1",
      "BB_PEI=0",
      "CPU_Microcode=0",
      "Variable=0",
      "DXE=0",
      "EC=0",
      "Logo=0",
      "Password=0",
      "OEM_NVS=0",
      "ALP=0",
      "",
      "[Region]",
      "BIOS=1",
      "GbE=0",
      "ME=0",
      "DESC=0",
      "Platform_Data=0",
      "",
      "[UpdateEC]",
      "Flag=0",
      "EC_Dialog=0",
      "BIOS_Only=0",
      "EC_Only=0",
      "EC_Compare=1",
      "EC_Verify=1",
      "EC_VerifyErrorRetry=3",
      "Progress_Bar=1",
      "EC_DockWarning=EcDockWarning",
      "Ignore_21h=0",
      "",
      "[UpdateOEMME]",
      "MEFileName=",
      "Command=",
      "CheckVersion=0",
      "",
      "[Log_file]",
      "Flag=0",
      "FileName=TarvexFlash.Log",
      "Level=4",
      "CMOS_Flag=0",
      "CMOS_INDEX_PORT=0x72",
      "CMOS_DATA_PORT=0x73",
      "CMOS_OFFSET=0x20",
      "",
      "[Others]",
      "DisableCompare=0",
      "DisableVerify=0",
      "VerifyErrorRetry=3",
      "SMIErrorRetryDelay=100",
      "SMIErrorRetry=5",
      "DisableSecureCapsuleFlash=0",
      "ClearCMOS=0",
      "AllowVersion=0",
      "ForceOLMICVersion=0",
      "EnablePrivateRegionMovement=0",
      "",
      "[FactoryCopy]",
      "Restore=0",
      "",
      "[SecurityFlashFactoryUpdate]",
      "UpdateNvStorage=1",
      ";UpdateFactoryCopy=1",
      "",
      "[EngineeringErrorDisable]",
      "SkipSecureBootProtectionCheck=0",
      "",
      "[MessageStringTable]",
      std::string(kSecurityAcWarningName) + "=\"" + std::string(kSecurityAcWarningText) + "\"",
      "LauncherAcWarning=\"Please connect the AC adapter before you update the BIOS.\"",
      "PauseWarning=\"Press any key to continue... \"",
      "EcDockWarning=\"Please undock the system before you update the EC.\"",
      "MessageStringA01=\"Not allow to flash secure BIOS on current platform.\\r\\n\"",
  };
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// The 256-byte certificate block: a small header and filler.
inline Bytes MakeCertificate() {
  Bytes cert = Filler(0x43455254ull).Take(0x100);
  std::memcpy(cert.data(), "CERT", 4);
  Put32(cert, 4, 0x100);
  return cert;
}

// The EC image: 128 KiB (a size of the EC size table, 64 KiB << 1, and the
// EC part of the sample platforms), an identification text and filler.
constexpr size_t kEcSize = 0x20000;
constexpr std::string_view kEcIdentification = "K4N-QEMU-Q35 EC 01.02";

inline Bytes MakeEcImage() {
  Bytes ec = Filler(0x45433031ull).Take(kEcSize);
  std::fill(ec.begin(), ec.begin() + 0x20, uint8_t{0});
  std::memcpy(ec.data(), kEcIdentification.data(), kEcIdentification.size());
  return ec;
}

// An EC-prefixed BIOS file: the EC image followed directly by the whole
// BIOS image (ROM size + EC size bytes), for an update of EC and BIOS from
// one file.
inline Bytes MakeEcPrefixedBios(const Bytes& ec, const Bytes& bios) {
  Bytes file(ec);
  file.insert(file.end(), bios.begin(), bios.end());
  return file;
}

// The checksum of RBU images: the reflected CRC-32 of IEEE 802.3 (initial
// value 0xFFFFFFFF) without the final inversion, bit by bit.
inline uint32_t RbuChecksum(const uint8_t* data, size_t length) {
  uint32_t r = 0xFFFFFFFF;
  for (size_t i = 0; i < length; ++i) {
    r ^= data[i];
    for (int bit = 0; bit < 8; ++bit) r = (r >> 1) ^ (0xEDB88320u & (0u - (r & 1)));
  }
  return r;
}

// RBU layout: "$RBU", the header length H at 4; a BIS header at H ("$BIS",
// its length B as UINT16 at H + 4); the BIOS data at D = H + B; behind the
// data the checksum of bytes H to D + L - 1 (BIS header and data), then
// that of bytes 0 to D + L + 3 (everything before it).
constexpr uint8_t kRbuHeaderSize = 16;
constexpr uint16_t kBisHeaderSize = 0x20;

// The RBU-wrapped BIOS image. The data length is a whole number of 512
// KiB blocks, so the checksums close the file.
inline Bytes MakeRbuImage(const Bytes& bios) {
  if (bios.size() % 0x80000 != 0) throw std::invalid_argument("RBU data of partial blocks");
  const size_t data = size_t{kRbuHeaderSize} + kBisHeaderSize;
  Bytes file(data + bios.size() + 8, 0);
  std::memcpy(file.data(), "$RBU", 4);
  file[4] = kRbuHeaderSize;
  std::memcpy(file.data() + kRbuHeaderSize, "$BIS", 4);
  Put16(file, kRbuHeaderSize + 4, kBisHeaderSize);
  PutBytes(file, data, bios.data(), bios.size());
  const size_t end = data + bios.size();
  Put32(file, end, RbuChecksum(file.data() + kRbuHeaderSize, end - kRbuHeaderSize));
  Put32(file, end + 4, RbuChecksum(file.data(), end + 4));
  return file;
}

// The shell tool's own Platform.ini (FlashShell.efi carries it): the sample
// without a region selected, so that the command line's region options
// (-bios, -me, ...) choose what is written.
inline std::string MakeShellPlatformIni() {
  std::string ini = MakePlatformIni();
  const std::string from = "[Region]\r\nBIOS=1\r\n";
  ini.replace(ini.find(from), from.size(), "[Region]\r\nBIOS=0\r\n");
  return ini;
}

struct SampleFile {
  const char* name;
  Bytes data;
};

inline std::vector<SampleFile> MakeSamples() {
  const std::string ini = MakePlatformIni();
  const std::string shellIni = MakeShellPlatformIni();
  const Bytes bios = MakeBiosImage();
  const Bytes ec = MakeEcImage();
  return {
      {"BIOS.bin", bios},
      {"Platform.ini", Bytes(ini.begin(), ini.end())},
      {"ShellPlatform.ini", Bytes(shellIni.begin(), shellIni.end())},
      {"CER.bin", MakeCertificate()},
      {"EC.bin", ec},
      {"BIOS_EC.bin", MakeEcPrefixedBios(ec, bios)},
      {"BIOS_RBU.bin", MakeRbuImage(bios)},
  };
}

}  // namespace samples
