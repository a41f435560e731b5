#include "sim/dryrun/dry_run.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "console/format.h"
#include "image/version_policy.h"
#include "settings/ini_reader.h"
#include "sim/dryrun/sample_platform.h"
#include "sim/uefi/clock.h"
#include "sim/uefi/console_in.h"
#include "sim/uefi/console_out.h"
#include "sim/uefi/image_loader.h"
#include "sim/uefi/memory.h"
#include "sim/uefi/shell_services.h"
#include "sim/uefi/testbed.h"
#include "sim/uefi/variable_store.h"
#include "sim/vfw/vfw_platform.h"
#include "smi/rom_maps.h"
#include "host/file_io.h"
#include "host/containers.h"
#include "host/utf16_text.h"

namespace flashsim {
namespace {

using sim::vfw::CallRecord;
using sim::vfw::PlatformConfig;

constexpr uint8_t kReadFunction = 0x14;
constexpr uint8_t kWriteFunction = 0x15;
constexpr uint8_t kFlashHookFunction = 0x1A;

struct Span {
  uint64_t begin, end;  // ROM offsets, end exclusive
};

bool Overlaps(const Span& a, uint64_t begin, uint64_t end) {
  return a.begin < end && begin < a.end;
}

bool Touches(const std::vector<Span>& spans, uint64_t begin, uint64_t end) {
  return std::any_of(spans.begin(), spans.end(),
                     [&](const Span& s) { return Overlaps(s, begin, end); });
}

// The ROM spans of map entries (a location and a size); entries below the
// ROM are left out.
template <typename ENTRIES>
std::vector<Span> MapSpans(const ENTRIES& entries, uint32_t romBase) {
  std::vector<Span> spans;
  for (const auto& e : entries) {
    const uint64_t address = e.where.ToAddress(romBase);
    if (address >= romBase) spans.push_back({address - romBase, address - romBase + e.size});
  }
  return spans;
}

// The spans of ROM ranges (an offset and a size).
std::vector<Span> RangeSpans(const std::vector<sim::vfw::RomRange>& ranges) {
  std::vector<Span> spans;
  for (const auto& r : ranges) spans.push_back({r.offset, uint64_t{r.offset} + r.size});
  return spans;
}

// With Secure Boot, the NV storage of the internal BIOS map.
std::vector<Span> NvStorageSpans(const PlatformConfig& c, uint32_t romBase) {
  std::vector<sim::vfw::BiosMapEntry> nv;
  if (c.secureBoot.setupMode) {
    for (const auto& b : c.maps.bios)
      if (b.type == kRomMapNvStorage) nv.push_back(b);
  }
  return MapSpans(nv, romBase);
}

void Append(std::vector<Span>& to, const std::vector<Span>& spans) {
  to.insert(to.end(), spans.begin(), spans.end());
}

// What the platform keeps: the protection and private maps, the
// write-protected and ME-locked ranges and, with Secure Boot, the NV storage
// of the internal BIOS map.
std::vector<Span> ReservedSpans(const PlatformConfig& c, uint32_t romBase) {
  std::vector<Span> spans = MapSpans(c.maps.protection, romBase);
  Append(spans, MapSpans(c.maps.privateMap, romBase));
  Append(spans, RangeSpans(c.flash.writeProtectedRanges));
  Append(spans, RangeSpans(c.flash.meLockedRanges));
  Append(spans, NvStorageSpans(c, romBase));
  return spans;
}

// A UTF-16 text of the board as the ASCII the images hold ('?' elsewhere).
std::string Ascii(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// The data of a container the run's file carries (the BIOS image's, or the
// settings'), from one scan of its signatures; empty when it has none or
// an empty one (the shell tool's BIOS container).
flashpack::ByteView CarriedContainer(const std::vector<uint8_t>& file,
                                     const flashpack::SignatureHits& hits, flashpack::SigId tag) {
  const std::vector<size_t>& tags = hits[tag];
  if (tags.empty()) return {};
  const flashpack::Container c = flashpack::ReadContainer(file, tag, tags[0]);
  if (c.state != flashpack::ContainerState::kOk) return {};
  return flashpack::ContainerData(file, c);
}

// The settings text as the core reads it: comments stripped, normalised.
struct IniText {
  std::vector<CHAR8> text;
  UINT32 size = 0;

  explicit IniText(flashpack::ByteView ini) : text(ini.begin(), ini.end()) {
    text.push_back(0);
    size = static_cast<UINT32>(ini.size());
    StripIniComments(text.data(), &size);
    NormalizeIniText(text.data(), &size);
  }

  // Key of [Section]; nullopt when it is absent.
  std::optional<std::string> Value(const char* section, const char* key) const {
    std::vector<CHAR8> s(section, section + std::strlen(section) + 1);
    std::vector<CHAR8> k(key, key + std::strlen(key) + 1);
    CHAR8 value[kIniValueBytes] = {};
    if (!GetIniString(s.data(), k.data(), text.data(), size, value)) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(value));
  }
};

}  // namespace

std::vector<uint8_t> SelectedRegionTypes(flashpack::ByteView ini) {
  if (ini.empty()) return {};
  const IniText settings(ini);
  // The [Region] keys and the descriptor's numbers of their regions.
  static const std::pair<const char*, uint8_t> kKeys[] = {
      {"DESC", 0}, {"BIOS", 1}, {"ME", 2}, {"GbE", 3}, {"Platform_Data", 4}};
  std::vector<uint8_t> types;
  for (const auto& [key, type] : kKeys) {
    if (settings.Value("Region", key) == "1") types.push_back(type);
  }
  return types;
}

namespace {

// The carried image's version against the board's, by the core's own rule:
// the [BIOSVersionFormat] mask when BIOSVFEnable is 1, else the numeric
// components. A warning when the new one is older or the same.
std::optional<std::string> VersionWarning(const std::string& next, const std::string& current,
                                          flashpack::ByteView ini) {
  if (next.empty() || current.empty()) return std::nullopt;
  std::vector<CHAR8> n(next.begin(), next.end()), c(current.begin(), current.end());
  n.push_back(0);
  c.push_back(0);
  const IniText settings(ini);
  const std::optional<std::string> enable = settings.Value("BIOSVersionFormat", "BIOSVFEnable");
  const std::optional<std::string> format = settings.Value("BIOSVersionFormat", "VersionFormat");
  EFI_STATUS status = 0;
  std::string rule = "numeric components";
  if (enable && *enable == "1" && format && !format->empty()) {
    std::vector<CHAR8> f(format->begin(), format->end());
    f.push_back(0);
    status = BiosVerFmtCmp(f.data(), n.data(), c.data());
    rule = "VersionFormat " + *format;
  } else {
    status = BiosVerCmp(n.data(), c.data());
  }
  if (status == kPolicyVersionOlder)
    return "the carried BIOS image's version " + next + " is older than the board's " + current +
           " (" + rule + ")";
  if (status == 0)
    return "the carried BIOS image's version " + next + " is the board's own (" + rule + ")";
  return std::nullopt;
}

FaultReport DescribeFault(const sim::TrapFault& f, const sim::ImageLoader& images,
                          const std::vector<EFI_HANDLE>& order) {
  FaultReport r;
  r.kind = sim::FaultKind(f);
  r.rip = f.rip;
  r.address = f.address;
  auto name = [&](uint64_t address) -> std::string {
    const auto at = images.Locate(address);
    if (!at) return Hex(address) + ", outside every image";
    const bool started = !order.empty() && order[0] == at->handle;
    const char* kind = at->subsystem == 10   ? "application"
                       : at->subsystem == 11 ? "boot-service driver"
                       : at->subsystem == 12 ? "runtime driver"
                                             : "image";
    return std::string(started ? "the started " : "a loaded ") + kind + " (image base " +
           Hex(at->base) + ") +" + Hex(address - at->base);
  };
  if (images.Locate(f.rip) || f.address != f.rip) {
    r.where = name(f.rip);
  } else {
    r.where = Hex(f.rip) + ", called from " + name(f.returnAddress);
  }
  return r;
}

}  // namespace

std::vector<std::string> Warnings(flashpack::ByteView carriedBios, flashpack::ByteView carriedIni,
                                  const sim::vfw::VirtualPlatform& platform,
                                  const std::vector<BlockReport>& blocks) {
  const PlatformConfig& config = platform.Config();
  std::vector<std::string> out;
  if (!carriedBios.empty()) {
    if (carriedBios.size() < platform.RomSize()) {
      out.push_back("the carried BIOS image (" + Hex(carriedBios.size()) +
                    " bytes) is smaller than the board's flash part (" + Hex(platform.RomSize()) +
                    " bytes)");
    }
    const std::string boardModel = Ascii(config.identity.modelName);
    const std::optional<flashpack::Bvdt> bvdt = flashpack::FindBvdt(carriedBios);
    if (bvdt && bvdt->WellFormed()) {
      if (bvdt->model != boardModel) {
        out.push_back("the carried BIOS image is for model \"" + bvdt->model +
                      "\", the board is \"" + boardModel +
                      "\": the secure flow does not check the model");
      }
      if (const std::optional<std::string> w =
              VersionWarning(bvdt->version, Ascii(config.identity.modelVersion), carriedIni))
        out.push_back(*w);
    }
  }
  std::vector<Span> maps = MapSpans(config.maps.protection, platform.RomBase());
  Append(maps, MapSpans(config.maps.privateMap, platform.RomBase()));
  size_t written = 0;
  uint32_t first = 0;
  for (const BlockReport& b : blocks) {
    if (b.state != BlockState::kWritten && b.state != BlockState::kFailed) continue;
    if (!Touches(maps, b.offset, uint64_t{b.offset} + b.size)) continue;
    if (written++ == 0) first = b.offset;
  }
  if (written != 0) {
    out.push_back(std::to_string(written) +
                  " block(s) written that the board's protection or private map protects, the "
                  "first at offset " +
                  Hex(first));
  }
  return out;
}

Verdict JudgeRom(const sim::vfw::VirtualPlatform& platform, const std::vector<BlockReport>& blocks,
                 const std::vector<uint8_t>* newImage, bool completed,
                 const std::string& notReached, const std::vector<uint8_t>& selectedRegions) {
  const PlatformConfig& config = platform.Config();
  const std::vector<uint8_t>& rom = platform.Rom();
  const uint32_t romBase = platform.RomBase();
  Verdict v;
  if (newImage == nullptr || newImage->size() != rom.size()) return v;
  v.known = true;
  const std::vector<Span> privateMap = MapSpans(config.maps.privateMap, romBase);
  const std::vector<Span> protection = MapSpans(config.maps.protection, romBase);
  const std::vector<Span> nvStorage = NvStorageSpans(config, romBase);
  const std::vector<Span> writeProtected = RangeSpans(config.flash.writeProtectedRanges);
  const std::vector<Span> meLocked = RangeSpans(config.flash.meLockedRanges);
  const std::optional<uint32_t> torn = platform.TornBlockOffset();
  // The regions of the current map that the settings leave out, when they
  // select some: their untouched blocks were never to be written.
  std::vector<Span> unselected;
  if (!selectedRegions.empty()) {
    for (const auto& r : platform.CurrentRegions()) {
      if (std::find(selectedRegions.begin(), selectedRegions.end(), r.type) ==
          selectedRegions.end())
        unselected.push_back({r.offset, uint64_t{r.offset} + r.size});
    }
  }
  const auto wholly = [](const std::vector<Span>& spans, uint64_t begin, uint64_t end) {
    return std::any_of(spans.begin(), spans.end(),
                       [&](const Span& s) { return s.begin <= begin && end <= s.end; });
  };
  std::vector<Span> descriptorLocked;
  for (const auto& e : platform.EnforcedRegions())
    if (e.access == 0) descriptorLocked.push_back({e.offset, uint64_t{e.offset} + e.size});
  // The writes the firmware refused with 03h (the descriptor or an ME lock).
  std::vector<Span> denied;
  for (const CallRecord& call : platform.Calls()) {
    if (call.function != kWriteFunction || call.status != sim::vfw::kStatusAccessDenied) continue;
    const uint64_t address = call.rdi & 0xFFFFFFFFu, count = call.rcx & 0xFFFFFFFFu;
    if (address >= romBase) denied.push_back({address - romBase, address - romBase + count});
  }
  for (const BlockReport& b : blocks) {
    const uint64_t end = uint64_t{b.offset} + b.size;
    if (end > rom.size() ||
        std::memcmp(rom.data() + b.offset, newImage->data() + b.offset, b.size) == 0)
      continue;
    const bool written = b.state == BlockState::kWritten || b.state == BlockState::kFailed;
    std::string reason;
    if (torn && *torn == b.offset) {
      reason = "torn (power lost at write " + std::to_string(platform.PowerLostAtWrite()) + ")";
    } else if (Touches(privateMap, b.offset, end)) {
      reason = kReasonPrivateMap;
    } else if (!written && Touches(nvStorage, b.offset, end)) {
      reason = kReasonNvStorage;
    } else if (!written && Touches(protection, b.offset, end)) {
      reason = kReasonProtectionMap;
    } else if (Touches(writeProtected, b.offset, end)) {
      reason = kReasonWriteProtected;
    } else if (Touches(meLocked, b.offset, end)) {
      reason = kReasonMeLocked;
    } else if (Touches(denied, b.offset, end) && Touches(descriptorLocked, b.offset, end)) {
      reason = kReasonDescriptor;
    } else if (written || Touches(denied, b.offset, end)) {
      reason = kReasonWriteFailed;
    } else if (completed || wholly(unselected, b.offset, end)) {
      reason = kReasonUnselected;
    } else {
      reason = "not reached (" + notReached + ")";
    }
    const bool kept = reason == kReasonPrivateMap || reason == kReasonNvStorage ||
                      reason == kReasonProtectionMap || reason == kReasonUnselected;
    if (!kept) v.unexpectedDifference = true;
    v.differing.push_back({b.offset, reason});
  }
  v.romEqualsImage = v.differing.empty();
  return v;
}

std::vector<BlockReport> ClassifyPlatformBlocks(const sim::vfw::VirtualPlatform& platform,
                                                const std::vector<uint8_t>* newImage) {
  std::vector<uint64_t> erases;
  for (const auto& b : platform.Blocks()) erases.push_back(platform.EraseCount(b.offset));
  return ClassifyBlocks(platform.Config(), platform.Blocks(), erases, platform.Calls(),
                        platform.Rom(), platform.RomBase(), newImage);
}

std::string Hex(uint64_t v, int digits) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(v));
  return text;
}

std::string StatusText(EFI_STATUS status) {
  CHAR8 text[64];
  FormatA(text, sizeof text, reinterpret_cast<const CHAR8*>("%r (0x%llx)"), status,
          static_cast<unsigned long long>(status));
  return reinterpret_cast<const char*>(text);
}

const char* ResetTypeName(EFI_RESET_TYPE type) {
  switch (type) {
    case EfiResetCold:
      return "cold";
    case EfiResetWarm:
      return "warm";
    case EfiResetShutdown:
      return "shutdown";
    default:
      return "platform-specific";
  }
}

std::vector<ScriptKey> ParseKeyScript(const std::string& text) {
  std::vector<ScriptKey> keys;
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == '\\') {
      if (i + 1 >= text.size()) throw std::invalid_argument("a '\\' at the end of the key script");
      const char e = text[i + 1];
      if (e == 'r' || e == 'n') {
        keys.push_back({u'\r', 0});
      } else if (e == 'e') {
        keys.push_back({0, 0x17});
      } else if (e == '\\') {
        keys.push_back({u'\\', 0});
      } else {
        throw std::invalid_argument(std::string("unknown escape '\\") + e +
                                    "' in the key script (\\r, \\n, \\e or \\\\)");
      }
      i += 2;
      continue;
    }
    // UTF-8, characters of the Basic Multilingual Plane (what a key holds).
    const size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 0;
    if (len == 0 || i + len > text.size())
      throw std::invalid_argument("the key script is not UTF-8 of one key a character");
    uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1Fu) : (b & 0x0Fu);
    for (size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80)
        throw std::invalid_argument("the key script is not UTF-8 of one key a character");
      cp = cp << 6 | (c & 0x3F);
    }
    if (text[i] == '\n' || text[i] == '\r') cp = u'\r';
    keys.push_back({static_cast<char16_t>(cp), 0});
    i += len;
  }
  return keys;
}

std::vector<BlockReport> ClassifyBlocks(const PlatformConfig& config,
                                        const std::vector<sim::vfw::SpiFlash::Block>& blocks,
                                        const std::vector<uint64_t>& eraseCounts,
                                        const std::vector<CallRecord>& calls,
                                        const std::vector<uint8_t>& rom, uint32_t romBase,
                                        const std::vector<uint8_t>* newImage) {
  const std::vector<Span> reserved = ReservedSpans(config, romBase);
  // Writes the firmware refused, as ROM offsets (ECX bytes from EDI); the
  // blocks read (14h), and of those the reads between the hooks that open
  // and close the flash (1Ah phase 1, then phase 2): the write engine's
  // compare before a write.
  std::vector<Span> refused, compared, comparedWhileFlashing;
  bool flashing = false;
  for (const CallRecord& call : calls) {
    if (call.function == kFlashHookFunction) {
      const uint8_t phase = static_cast<uint8_t>(call.rcx & 0xFF);
      if (phase == 1) flashing = true;
      if (phase == 2) flashing = false;
    }
    if (call.function == kReadFunction && !call.injected &&
        call.status != sim::vfw::kStatusBadBuffer &&
        call.status != sim::vfw::kStatusInvalidParameter) {
      const uint64_t address = call.rdi & 0xFFFFFFFFu, count = call.rcx & 0xFFFFFFFFu;
      if (address >= romBase) {
        compared.push_back({address - romBase, address - romBase + count});
        if (flashing) comparedWhileFlashing.push_back(compared.back());
      }
    }
    if (call.function != kWriteFunction || call.status == sim::vfw::kStatusSuccess) continue;
    const uint64_t address = call.rdi & 0xFFFFFFFFu, count = call.rcx & 0xFFFFFFFFu;
    if (address < romBase || count == 0) continue;
    refused.push_back({address - romBase, address - romBase + count});
  }
  const std::vector<uint32_t>& failing = config.flash.failingBlocks;
  std::vector<BlockReport> out;
  out.reserve(blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    const auto& b = blocks[i];
    const uint64_t end = uint64_t{b.offset} + b.size;
    BlockReport r;
    r.offset = b.offset;
    r.size = b.size;
    const bool written = i < eraseCounts.size() && eraseCounts[i] > 0;
    const bool inRom = end <= rom.size();
    const bool matchesNew =
        newImage != nullptr && inRom && end <= newImage->size() &&
        std::memcmp(rom.data() + b.offset, newImage->data() + b.offset, b.size) == 0;
    bool failed = std::any_of(refused.begin(), refused.end(),
                              [&](const Span& s) { return Overlaps(s, b.offset, end); });
    if (written && std::find(failing.begin(), failing.end(), b.offset) != failing.end())
      failed = true;
    if (written && newImage != nullptr && !matchesNew) failed = true;
    const bool isReserved = std::any_of(reserved.begin(), reserved.end(),
                                        [&](const Span& s) { return Overlaps(s, b.offset, end); });
    r.state = failed       ? BlockState::kFailed
              : written    ? BlockState::kWritten
              : isReserved ? BlockState::kReserved
                           : BlockState::kUnchanged;
    // Without the new image a block the write engine compared and left
    // alone was found equal to what it was to be written with.
    const std::vector<Span>& equalWhere = newImage != nullptr ? compared : comparedWhileFlashing;
    r.equalToNew = r.state == BlockState::kUnchanged && (newImage == nullptr || matchesNew) &&
                   std::any_of(equalWhere.begin(), equalWhere.end(),
                               [&](const Span& s) { return Overlaps(s, b.offset, end); });
    out.push_back(r);
  }
  return out;
}

BlockCounts CountBlocks(const std::vector<BlockReport>& blocks) {
  BlockCounts c;
  for (const BlockReport& b : blocks) {
    ++c.total;
    switch (b.state) {
      case BlockState::kWritten:
        ++c.written;
        break;
      case BlockState::kReserved:
        ++c.reserved;
        break;
      case BlockState::kFailed:
        ++c.failed;
        break;
      case BlockState::kUnchanged:
        ++c.unchanged;
        if (b.equalToNew) ++c.skippedEqual;
        break;
    }
  }
  return c;
}

int DryRunResult::ExitCode() const {
  bool success = false;
  if (end == sim::RunEnd::kReturned) success = status == EFI_SUCCESS;
  // The firmware's completion action ends a run without a status from the
  // image: it succeeded when no block failed and the ROM differs from the
  // image only where the settings keep it.
  if (end == sim::RunEnd::kReset)
    success = resetByFirmware ? counts.failed == 0 && !verdict.unexpectedDifference
                              : resetStatus == EFI_SUCCESS;
  return success && testBedErrors.empty() ? 0 : 1;
}

std::string DryRunResult::OutcomeLine() const {
  switch (end) {
    case sim::RunEnd::kReturned:
      return "the image returned " + StatusText(status);
    case sim::RunEnd::kFault:
      return "the image faulted: " + fault->kind + ", at " + fault->where;
    case sim::RunEnd::kReset:
      if (resetByFirmware)
        return std::string("the firmware's completion (16h) ") +
               (*resetType == EfiResetShutdown ? "powered the system off" : "reset the system");
      return std::string("the image reset the system: ") + ResetTypeName(*resetType) +
             " reset with status " + StatusText(resetStatus);
    case sim::RunEnd::kPowerLost:
      return "power lost at block write " + std::to_string(powerLostAtWrite);
    default:
      return sim::RunEndText(end);
  }
}

DryRunResult RunDry(const DryRunOptions& options) {
  const std::vector<uint8_t> file = host::ReadInputFile(options.imagePath, "IMAGE");

  PlatformConfig config;
  try {
    config = options.platformPath.empty() ? sim::vfw::ParsePlatformJson(kSamplePlatformJson, {})
                                          : sim::vfw::LoadPlatformFile(options.platformPath);
  } catch (const sim::vfw::ConfigError& e) {
    throw SetupError(e.what());
  }

  if (options.powerCutAtWrite) {
    if (*options.powerCutAtWrite == 0) throw SetupError("the power cut counts block writes from 1");
    config.flash.powerCutAtWrite = options.powerCutAtWrite;
  }

  sim::TestBedOptions bedOptions;
  bedOptions.fsRoot = options.fsRoot;
  std::unique_ptr<sim::TestBed> bedHolder;
  try {
    bedHolder = std::make_unique<sim::TestBed>(bedOptions);
  } catch (const std::exception& e) {
    throw SetupError(std::string("--fs: ") + e.what());
  }
  sim::TestBed& bed = *bedHolder;
  std::optional<sim::vfw::VirtualPlatform> platform;
  try {
    platform.emplace(config);
  } catch (const sim::vfw::ConfigError& e) {
    throw SetupError(e.what());
  }
  platform->Install(bed);
  if (!bed.Errors().empty())
    throw SetupError("the platform does not fit the test bed: " + bed.Errors()[0]);
  for (const ScriptKey& key : options.keys) bed.conIn().PushKey(key.unicode, key.scan);
  for (const PresetVariable& v : options.variables)
    bed.variables().Put(v.name, v.guid, v.attributes, v.data);

  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = bed.images().Load(file.data(), file.size(), bed.HostImageHandle(),
                                        bed.FileSystemHandle(), &handle);
  if (EFI_ERROR(status))
    throw SetupError("LoadImage of " + options.imagePath + " failed: " + StatusText(status) + ": " +
                     bed.images().LastLoadError());

  // The image starts as the UEFI Shell starts an application: with its
  // command line and a current directory on the volume the test bed serves.
  std::vector<std::u16string> argv;
  std::u16string currentDirectory;
  try {
    const size_t slash = options.imagePath.find_last_of('/');
    argv.push_back(host::Utf16FromUtf8(
        slash == std::string::npos ? options.imagePath : options.imagePath.substr(slash + 1)));
    for (const std::string& arg : options.args) argv.push_back(host::Utf16FromUtf8(arg));
    currentDirectory = host::Utf16FromUtf8(options.currentDirectory);
  } catch (const std::invalid_argument& e) {
    throw SetupError(std::string("the image's arguments: ") + e.what());
  }
  sim::ShellLaunch shell(bed, handle, std::move(argv), std::move(currentDirectory));
  if (EFI_ERROR(shell.InstallStatus()))
    throw SetupError("the shell protocols could not be installed: " +
                     StatusText(shell.InstallStatus()));

  // Images in the order they were loaded, to name them in a fault report.
  std::vector<EFI_HANDLE> order{handle};
  const sim::RunOutcome outcome = sim::RunGuarded(
      bed, options.limits, [&] { return bed.images().StartImage(handle, nullptr, nullptr); });

  DryRunResult r;
  r.argumentsUnread = !options.args.empty() && !shell.ParametersAsked();
  r.imagePath = options.imagePath;
  r.platformName = config.name;
  r.end = outcome.end;
  r.status = outcome.status;
  if (outcome.end == sim::RunEnd::kFault)
    r.fault = DescribeFault(outcome.fault, bed.images(), order);
  r.powerLostAtWrite = outcome.powerLostAtWrite;
  if (bed.reset().happened) {
    r.resetType = bed.reset().type;
    r.resetStatus = bed.reset().status;
    r.resetByFirmware = bed.reset().byFirmware;
  }
  r.completion = platform->LastCompletion();
  r.completionCount = platform->CompletionCount();

  const flashpack::SignatureHits hits = flashpack::ScanSignatures(file);
  const flashpack::ByteView carriedBios = CarriedContainer(file, hits, flashpack::kBiosImageTag);
  // The new image to judge the ROM by: a carried BIOS image of the ROM's size.
  std::optional<std::vector<uint8_t>> carried;
  if (!carriedBios.empty() && carriedBios.size() == platform->RomSize())
    carried.emplace(carriedBios.begin(), carriedBios.end());
  r.newImageKnown = carried.has_value();
  r.blocks = ClassifyPlatformBlocks(*platform, carried ? &*carried : nullptr);
  r.counts = CountBlocks(r.blocks);
  r.regions = platform->CurrentRegions();
  r.descriptorLocked = config.flash.descriptorLocked;
  r.enforcedRegions = platform->EnforcedRegions();
  r.tornBlock = platform->TornBlockOffset();
  const flashpack::ByteView carriedIni = CarriedContainer(file, hits, flashpack::kIniImageTag);
  r.warnings = Warnings(carriedBios, carriedIni, *platform, r.blocks);
  {
    const bool completed = r.ExitCode() == 0;
    std::string notReached = "run ended";
    if (r.end == sim::RunEnd::kPowerLost)
      notReached = "power lost at write " + std::to_string(r.powerLostAtWrite);
    if (r.end == sim::RunEnd::kWallClock || r.end == sim::RunEnd::kVirtualTime)
      notReached = "timeout";
    r.verdict = JudgeRom(*platform, r.blocks, carried ? &*carried : nullptr, completed, notReached,
                         SelectedRegionTypes(carriedIni));
  }

  r.calls = platform->Calls();
  r.commonFlash = platform->CommonFlashRequests();
  r.timing = platform->Timing();
  r.virtualMicroseconds = bed.clock().NowMicroseconds();
  r.peakPoolBytes = bed.memory().Stats().peakPoolBytes;
  r.peakPages = bed.memory().Stats().peakPages;
  r.keysGiven = options.keys.size();
  r.keysRead = bed.conIn().KeysRead();
  r.testBedErrors = bed.Errors();

  r.transcript = bed.conOut().Transcript();
  r.screenText = bed.conOut().ScreenText();
  for (int row = 0; row < sim::ConsoleOut::kRows; ++row) {
    for (int col = 0; col < sim::ConsoleOut::kColumns; ++col)
      r.screen.push_back({bed.conOut().CharAt(col, row), bed.conOut().AttrAt(col, row)});
  }
  for (const PresetVariable& v : options.variables) {
    if (const auto left = bed.variables().Find(v.name, v.guid))
      r.presetsLeft.push_back({v.name, v.guid, left->attributes, left->data});
  }
  r.rom = platform->Rom();
  r.ec = platform->EcRom();
  return r;
}

}  // namespace flashsim
