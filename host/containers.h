// The containers of the built images, read and filled. Packaging fills the
// payload containers of a built FlashCore image (BIOS image, Platform.ini,
// EC image, certificates) and puts the filled core into the built
// FlashLauncher's core container; the dry run reads them back.
//
// A container is a 24-byte header (16-character tag, UINT32 AreaSize,
// UINT32 DataSize, little-endian) followed by AreaSize bytes of data. Each
// tag and each of the core's two markers must occur exactly once in a
// packaged file, so the images can find their payloads by a first-occurrence
// search; every step here keeps that rule and checks it on its result.
//
// Header-only so that the tests use the same code as the tool. Errors are
// thrown as flashpack::Error with a one-line message.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "host/pe_file.h"

namespace flashpack {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

constexpr size_t kContainerHeaderSize = 24;
constexpr size_t kTagSize = 16;
constexpr size_t kDriverVersionMaxLength = 15;  // text behind DRIVER_VERSION_MARKER
constexpr size_t kBvdtTextMaxLength = 255;      // what the core widens of a BVDT field

// Which image holds a signature.
enum class Holder { kLauncher, kCore };
enum class SigKind { kTag, kMarker };

enum SigId : size_t {
  kDriverImageTag,
  kBiosImageTag,
  kIniImageTag,
  kEcImageTag,
  kBiosCertTag,
  kBiosCert2Tag,
  kDriverVersionMarker,
  kSecureImageMarker,
  kSigCount,
};

struct Signature {
  const char* name;  // how messages and reports name it
  SigKind kind;
  Holder holder;
  std::string_view bytes;  // the pattern as it occurs in an image
  const char* payload;     // option that fills a tag's container; nullptr for markers
};

// The one table of every tag and marker the packaged files carry. (The tool
// is a host program, not an image, so it may hold the patterns whole.)
inline constexpr Signature kSignatures[kSigCount] = {
    {"$_PEMBRO_DRV_IMG", SigKind::kTag, Holder::kLauncher, "$_PEMBRO_DRV_IMG", "--core"},
    {"$_PEMBRO_BIOSIMG", SigKind::kTag, Holder::kCore, "$_PEMBRO_BIOSIMG", "--bios"},
    {"$_PEMBRO_INI_IMG", SigKind::kTag, Holder::kCore, "$_PEMBRO_INI_IMG", "--ini"},
    {"$_PEMBRO_EC_IMG_", SigKind::kTag, Holder::kCore, "$_PEMBRO_EC_IMG_", "--ec"},
    {"$_PEMBRO_BIOSCER", SigKind::kTag, Holder::kCore, "$_PEMBRO_BIOSCER", "--cert"},
    {"$_PEMBRO_BIOSCR2", SigKind::kTag, Holder::kCore, "$_PEMBRO_BIOSCR2", "--cert2"},
    // "Q#EFI#DRV_" followed by the core's NUL-terminated version text.
    {"DRIVER_VERSION_MARKER", SigKind::kMarker, Holder::kCore, "Q#EFI#DRV_", nullptr},
    // "$QZN" and GUID {DDA13833-C342-4EAE-B5C9-C2D7D613DBB8} in UEFI byte order.
    {"SECURE_IMAGE_MARKER", SigKind::kMarker, Holder::kCore,
     std::string_view("$QZN\x33\x38\xA1\xDD\x42\xC3\xAE\x4E\xB5\xC9\xC2\xD7\xD6\x13\xDB\xB8", 20),
     nullptr},
};

inline const Signature& Sig(SigId id) {
  return kSignatures[id];
}

inline std::string Hex(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// Every offset at which pattern starts, from `from` on, overlapping hits
// included.
inline std::vector<size_t> FindAll(ByteView data, std::string_view pattern, size_t from = 0) {
  std::vector<size_t> at;
  while (from + pattern.size() <= data.size()) {
    const void* hit =
        ::memmem(data.data() + from, data.size() - from, pattern.data(), pattern.size());
    if (hit == nullptr) break;
    at.push_back(size_t(static_cast<const uint8_t*>(hit) - data.data()));
    from = at.back() + 1;
  }
  return at;
}

inline uint32_t ReadU32(ByteView data, size_t offset) {
  return uint32_t(data[offset]) | uint32_t(data[offset + 1]) << 8 |
         uint32_t(data[offset + 2]) << 16 | uint32_t(data[offset + 3]) << 24;
}

inline void WriteU32(Bytes& data, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) data[offset + i] = uint8_t(value >> (8 * i));
}

// Every occurrence of every signature, found in one pass over the data
// (overlapping ones included), ascending.
using SignatureHits = std::array<std::vector<size_t>, kSigCount>;

inline SignatureHits ScanSignatures(ByteView data) {
  // Which signatures start with a given byte.
  uint32_t startsWith[256] = {};
  for (size_t id = 0; id < kSigCount; ++id)
    startsWith[uint8_t(Sig(SigId(id)).bytes[0])] |= 1u << id;
  SignatureHits hits;
  const uint8_t* const bytes = data.data();
  const size_t size = data.size();
  for (size_t i = 0; i < size; ++i) {
    for (uint32_t candidates = startsWith[bytes[i]]; candidates != 0;
         candidates &= candidates - 1) {
      const int id = __builtin_ctz(candidates);
      const std::string_view p = kSignatures[id].bytes;
      if (p.size() <= size - i && std::memcmp(bytes + i, p.data(), p.size()) == 0)
        hits[size_t(id)].push_back(i);
    }
  }
  return hits;
}

// ---------------------------------------------------------------------------
// Containers

enum class ContainerState {
  kOk,
  kTruncatedHeader,  // the 24-byte header runs past the end of the buffer
  kAreaPastEnd,      // the data area runs past the end of the buffer
  kDataExceedsArea,  // DataSize > AreaSize
};

inline const char* StateText(ContainerState state) {
  switch (state) {
    case ContainerState::kOk:
      return "ok";
    case ContainerState::kTruncatedHeader:
      return "header truncated";
    case ContainerState::kAreaPastEnd:
      return "area runs past the end of the file";
    case ContainerState::kDataExceedsArea:
      return "data size exceeds the area";
  }
  return "?";
}

struct Container {
  SigId id = kDriverImageTag;
  size_t offset = 0;  // of the tag
  uint32_t areaSize = 0;
  uint32_t dataSize = 0;
  ContainerState state = ContainerState::kOk;

  size_t DataOffset() const { return offset + kContainerHeaderSize; }
};

// Reads the header at offset (where a tag was found) and checks it against
// the buffer; sizes stay 0 when the header itself is cut off.
inline Container ReadContainer(ByteView data, SigId id, size_t offset) {
  Container c;
  c.id = id;
  c.offset = offset;
  if (offset > data.size() || data.size() - offset < kContainerHeaderSize) {
    c.state = ContainerState::kTruncatedHeader;
    return c;
  }
  c.areaSize = ReadU32(data, offset + 16);
  c.dataSize = ReadU32(data, offset + 20);
  if (uint64_t(c.areaSize) > data.size() - c.DataOffset())
    c.state = ContainerState::kAreaPastEnd;
  else if (c.dataSize > c.areaSize)
    c.state = ContainerState::kDataExceedsArea;
  return c;
}

inline ByteView ContainerData(ByteView data, const Container& c) {
  return data.subspan(c.DataOffset(), c.dataSize);
}

// The loaded bytes of a PE file: a range of file offsets the image loader
// copies into memory.
struct LoadedRange {
  std::string section;
  uint64_t begin = 0;
  uint64_t end = 0;
};

inline const char* SubsystemText(uint16_t subsystem) {
  switch (subsystem) {
    case host::kPeSubsystemEfiApplication:
      return "a UEFI application";
    case host::kPeSubsystemEfiBootServiceDriver:
      return "a UEFI boot-service driver";
    case host::kPeSubsystemEfiRuntimeDriver:
      return "a UEFI runtime driver";
  }
  return "no UEFI image";
}

// Reads the PE headers and makes the checks the UEFI loader makes before it
// runs an image (the test bed's loader uses the same ones), and that the
// image is what it will be started as: the launcher a UEFI application, the
// core a boot-service driver. A template the loader would refuse fails here,
// not on the board.
inline host::PeImage ParseImage(ByteView file, const std::string& what, uint16_t subsystem) {
  host::PeImage pe;
  std::string why;
  if (host::ParsePe(file.data(), file.size(), &pe, &why) != host::PeResult::kOk ||
      host::CheckUefiImage(pe, &why) != host::PeResult::kOk ||
      host::CheckLoadable(pe, file.size(), &why) != host::PeResult::kOk)
    throw Error(what + " is not a loadable PE32+ image (" + why + ")");
  if (pe.subsystem != subsystem)
    throw Error(what + " is " + SubsystemText(pe.subsystem) + " (subsystem " +
                std::to_string(pe.subsystem) + "), not " + SubsystemText(subsystem));
  return pe;
}

inline std::vector<LoadedRange> LoadedRanges(const host::PeImage& pe) {
  std::vector<LoadedRange> ranges;
  for (const host::PeSection& s : pe.sections) {
    const uint64_t raw = std::min<uint64_t>(s.sizeOfRawData, s.MappedSize());
    if (raw != 0)
      ranges.push_back({s.name, s.pointerToRawData, uint64_t(s.pointerToRawData) + raw});
  }
  return ranges;
}

// The launcher writes bytes back into the loaded core at the offsets it found
// them at in the file, so every section of the core must sit at the file
// offset equal to its RVA.
inline void CheckFlatLayout(const host::PeImage& pe, const std::string& what) {
  for (const host::PeSection& s : pe.sections) {
    if (s.sizeOfRawData != 0 && s.pointerToRawData != s.virtualAddress)
      throw Error(what + " is not laid out flat: section " + s.name + " is at file offset " +
                  Hex(s.pointerToRawData) + " but RVA " + Hex(s.virtualAddress) +
                  " (the launcher restores bytes at their file offsets)");
  }
}

// Finds the one container with the given tag in a template image and checks
// that its header and whole area lie inside the file and inside one
// section's loaded bytes (bytes outside would never reach memory).
inline Container LocateContainer(ByteView image, const host::PeImage& pe, const SignatureHits& hits,
                                 SigId id, const std::string& what) {
  const std::vector<size_t>& at = hits[id];
  const std::string tag = Sig(id).name;
  if (at.empty()) throw Error(what + " holds no tag " + tag + " (no such container)");
  if (at.size() > 1) {
    std::string where;
    for (size_t i = 0; i < at.size() && i < 4; ++i) where += (i ? ", " : "") + Hex(at[i]);
    throw Error(what + " holds the tag " + tag + " " + std::to_string(at.size()) + " times (at " +
                where + (at.size() > 4 ? ", ..." : "") + "); a tag must occur exactly once");
  }
  Container c = ReadContainer(image, id, at[0]);
  if (c.state == ContainerState::kTruncatedHeader)
    throw Error(what + ": the header of container " + tag + " at " + Hex(c.offset) +
                " is truncated by the end of the file");
  if (c.state == ContainerState::kAreaPastEnd)
    throw Error(what + ": the area of container " + tag + " at " + Hex(c.offset) + " (" +
                Hex(c.areaSize) + " bytes) runs past the end of the file (" + Hex(image.size()) +
                " bytes)");
  const uint64_t end = uint64_t(c.DataOffset()) + c.areaSize;
  bool loaded = false;
  for (const LoadedRange& r : LoadedRanges(pe))
    if (c.offset >= r.begin && end <= r.end) loaded = true;
  if (!loaded)
    throw Error(what + ": container " + tag + " at " + Hex(c.offset) +
                " does not lie inside the loaded data of one section");
  return c;
}

// Writes payload into the container's area: DataSize = payload length, the
// payload, zeros up to AreaSize. Tag and AreaSize are left as built.
inline void FillContainer(Bytes& image, const Container& c, ByteView payload,
                          const std::string& what) {
  if (payload.size() > c.areaSize)
    throw Error(what + " (" + Hex(payload.size()) +
                " bytes) is larger than the area of container " + Sig(c.id).name + " (" +
                Hex(c.areaSize) + " bytes)");
  WriteU32(image, c.offset + 20, uint32_t(payload.size()));
  auto area = image.begin() + std::ptrdiff_t(c.DataOffset());
  std::copy(payload.begin(), payload.end(), area);
  std::fill(area + std::ptrdiff_t(payload.size()), area + std::ptrdiff_t(c.areaSize), uint8_t{0});
}

// ---------------------------------------------------------------------------
// BVDT: the identification record of a BIOS image. "$BVDT" at its start, '$'
// at +13 opens the version text (+14), '$' at +38 opens the model name (+39).

struct Bvdt {
  size_t offset = 0;
  bool versionMarker = false;
  bool modelMarker = false;
  std::string version;
  std::string model;

  bool WellFormed() const { return versionMarker && modelMarker; }
};

// NUL-terminated text at offset, cut at maxLength and at the end of data.
inline std::string ReadText(ByteView data, size_t offset, size_t maxLength) {
  std::string text;
  for (size_t i = offset; i < data.size() && text.size() < maxLength && data[i] != 0; ++i)
    text.push_back(char(data[i]));
  return text;
}

constexpr std::string_view kBvdtSignature = "$BVDT";
// The bytes a BVDT record's fields are read from: up to the end of the
// model name text.
constexpr size_t kBvdtWindow = 39 + kBvdtTextMaxLength;

// The record whose signature starts at offset of data (the caller found it
// there); every field is read inside data.
inline Bvdt BvdtAt(ByteView data, size_t offset) {
  Bvdt b;
  b.offset = offset;
  b.versionMarker = b.offset + 13 < data.size() && data[b.offset + 13] == '$';
  b.modelMarker = b.offset + 38 < data.size() && data[b.offset + 38] == '$';
  if (b.versionMarker) b.version = ReadText(data, b.offset + 14, kBvdtTextMaxLength - 1);
  if (b.modelMarker) b.model = ReadText(data, b.offset + 39, kBvdtTextMaxLength - 1);
  return b;
}

inline std::optional<Bvdt> FindBvdt(ByteView data) {
  const auto it =
      std::search(data.begin(), data.end(), kBvdtSignature.begin(), kBvdtSignature.end(),
                  [](uint8_t d, char p) { return d == uint8_t(p); });
  if (it == data.end()) return std::nullopt;
  return BvdtAt(data, size_t(it - data.begin()));
}

// ---------------------------------------------------------------------------
// The uniqueness rule

// A payload may hold no tag and no marker: the images search for the first
// occurrence, so a copy inside a payload could be found instead of the real
// one (or break the count of a packaged file).
inline void CheckPayloadClean(ByteView payload, const std::string& what) {
  const SignatureHits hits = ScanSignatures(payload);
  for (size_t id = 0; id < kSigCount; ++id) {
    const std::vector<size_t>& at = hits[id];
    if (!at.empty())
      throw Error(what + " contains the " +
                  (Sig(SigId(id)).kind == SigKind::kTag ? "tag " : "marker ") +
                  Sig(SigId(id)).name + " at offset " + Hex(at[0]) +
                  "; a payload may not carry a tag or marker of the packaged file");
  }
}

// A core image: each of its tags and markers exactly once, no launcher tag.
inline void CheckCoreSignatures(const SignatureHits& hits, const std::string& what) {
  for (size_t id = 0; id < kSigCount; ++id) {
    const size_t count = hits[id].size();
    const Signature& s = Sig(SigId(id));
    const size_t want = s.holder == Holder::kCore ? 1 : 0;
    if (count == want) continue;
    if (s.holder == Holder::kLauncher)
      throw Error(what + " holds the launcher's tag " + s.name + ": it is not a FlashCore image");
    const std::string kind = s.kind == SigKind::kTag ? "tag " : "marker ";
    if (count == 0) throw Error(what + " holds no " + kind + s.name);
    throw Error(what + " holds the " + kind + s.name + " " + std::to_string(count) +
                " times (each tag and marker must occur exactly once in a core image)");
  }
}

// A packaged launcher: every signature exactly once, the core's inside the
// launcher's core container.
inline void CheckLauncherSignatures(const SignatureHits& hits, const Container& core,
                                    const std::string& what) {
  for (size_t id = 0; id < kSigCount; ++id) {
    const Signature& s = Sig(SigId(id));
    const std::vector<size_t>& at = hits[id];
    if (at.size() != 1)
      throw Error(what + " would hold " + s.name + " " + std::to_string(at.size()) +
                  " times (each tag and marker must occur exactly once)");
    if (s.holder == Holder::kCore &&
        (at[0] < core.DataOffset() || at[0] + s.bytes.size() > core.DataOffset() + core.dataSize))
      throw Error(what + " holds " + s.name + " at " + Hex(at[0]) +
                  ", outside the carried core image");
  }
}

// ---------------------------------------------------------------------------
// Filling

struct CorePayloads {
  Bytes bios;
  Bytes ini;
  std::optional<Bytes> ec;
  std::optional<Bytes> cert;
  std::optional<Bytes> cert2;
};

struct FillOptions {
  bool allowNoBvdt = false;  // accept a BIOS image without (usable) BVDT
};

// Notes about a successful fill that the user may want to know.
using Warnings = std::vector<std::string>;

inline Bytes FillCore(ByteView coreTemplate, const CorePayloads& p, const FillOptions& options = {},
                      Warnings* warnings = nullptr) {
  const std::string what = "the core template";
  const host::PeImage pe = ParseImage(coreTemplate, what, host::kPeSubsystemEfiBootServiceDriver);
  CheckFlatLayout(pe, what);
  const SignatureHits hits = ScanSignatures(coreTemplate);
  CheckCoreSignatures(hits, what);

  struct Slot {
    SigId id;
    const Bytes* payload;  // nullptr: the container is emptied
    const char* what;
  };
  const Slot slots[] = {
      {kBiosImageTag, &p.bios, "the BIOS image (--bios)"},
      {kIniImageTag, &p.ini, "the settings file (--ini)"},
      {kEcImageTag, p.ec ? &*p.ec : nullptr, "the EC image (--ec)"},
      {kBiosCertTag, p.cert ? &*p.cert : nullptr, "the certificate (--cert)"},
      {kBiosCert2Tag, p.cert2 ? &*p.cert2 : nullptr, "the second certificate (--cert2)"},
  };
  if (p.bios.empty()) throw Error("the BIOS image (--bios) is empty");
  if (p.ini.empty()) throw Error("the settings file (--ini) is empty");
  for (const Slot& s : slots)
    if (s.payload != nullptr) CheckPayloadClean(*s.payload, s.what);

  const std::optional<Bvdt> bvdt = FindBvdt(p.bios);
  if (!options.allowNoBvdt) {
    if (!bvdt)
      throw Error(
          "the BIOS image (--bios) holds no BVDT record (the update would refuse it; "
          "--allow-no-bvdt packages it anyway)");
    if (!bvdt->WellFormed())
      throw Error("the BVDT record at " + Hex(bvdt->offset) +
                  " of the BIOS image (--bios) lacks its '$' field markers (the update would "
                  "refuse it; --allow-no-bvdt packages it anyway)");
  } else if (warnings != nullptr && (!bvdt || !bvdt->WellFormed())) {
    warnings->push_back("the BIOS image has no usable BVDT record; the update will refuse it");
  }

  Bytes out(coreTemplate.begin(), coreTemplate.end());
  for (const Slot& s : slots) {
    const Container c = LocateContainer(coreTemplate, pe, hits, s.id, what);
    FillContainer(out, c, s.payload ? ByteView(*s.payload) : ByteView(), s.what);
  }
  CheckCoreSignatures(ScanSignatures(out), "the packaged core");
  return out;
}

// Role names the front-end in messages: "launcher", or "shell tool" for
// FlashShell.efi, which carries the core in the same container.
inline Bytes FillLauncher(ByteView launcherTemplate, ByteView core, Warnings* warnings = nullptr,
                          const std::string& role = "launcher") {
  const std::string what = "the " + role + " template";
  const host::PeImage pe = ParseImage(launcherTemplate, what, host::kPeSubsystemEfiApplication);
  const SignatureHits hits = ScanSignatures(launcherTemplate);
  const Container slot = LocateContainer(launcherTemplate, pe, hits, kDriverImageTag, what);

  const host::PeImage corePe =
      ParseImage(core, "the core (--core)", host::kPeSubsystemEfiBootServiceDriver);
  CheckFlatLayout(corePe, "the core (--core)");
  const SignatureHits coreHits = ScanSignatures(core);
  CheckCoreSignatures(coreHits, "the core (--core)");
  for (SigId id : {kBiosImageTag, kIniImageTag, kEcImageTag, kBiosCertTag, kBiosCert2Tag}) {
    const Container c = LocateContainer(core, corePe, coreHits, id, "the core (--core)");
    if (c.state == ContainerState::kDataExceedsArea)
      throw Error("the core (--core): container " + std::string(Sig(id).name) + " at " +
                  Hex(c.offset) + " claims " + Hex(c.dataSize) + " bytes in an area of " +
                  Hex(c.areaSize));
  }

  // The launcher itself may carry no core signature outside its container
  // (inside it lies any core an earlier packaging put there).
  for (size_t id = 0; id < kSigCount; ++id) {
    if (Sig(SigId(id)).holder != Holder::kCore) continue;
    for (size_t at : hits[id])
      if (at < slot.DataOffset() || at >= slot.DataOffset() + slot.areaSize)
        throw Error(what + " holds " + Sig(SigId(id)).name + " at " + Hex(at) +
                    ", outside its core container");
  }

  if (warnings != nullptr) {
    for (SigId id : {kBiosImageTag, kIniImageTag}) {
      const Container c = ReadContainer(core, id, coreHits[id][0]);
      if (c.state == ContainerState::kOk && c.dataSize == 0)
        warnings->push_back(std::string("the core's ") + Sig(id).name +
                            " container is empty; the launcher will stop with an error");
    }
  }

  Bytes out(launcherTemplate.begin(), launcherTemplate.end());
  FillContainer(out, slot, core, "the core (--core)");
  Container filled = slot;
  filled.dataSize = uint32_t(core.size());
  CheckLauncherSignatures(ScanSignatures(out), filled, "the packaged " + role);
  return out;
}

}  // namespace flashpack
