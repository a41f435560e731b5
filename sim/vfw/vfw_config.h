// The description of a virtual platform: everything its firmware answers
// and the flash part it owns. A test fills a PlatformConfig in C++ or loads
// a JSON document (schema in docs/virtual-platform.md; samples in
// sim/platforms/). Every field has a default, so PlatformConfig{} is a plain
// 8 MiB platform.
//
// Errors name the field: "platform.flash.blockSize: expected an unsigned
// integer". Unknown and repeated fields are refused as well.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/vfw/vfw_board_io.h"
#include "sim/vfw/vfw_spi_flash.h"
#include "sim/vfw/vfw_timing.h"

namespace sim::vfw {

class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A place in the ROM window: an offset in the ROM or a physical address.
struct RomLocation {
  static RomLocation Offset(uint32_t offset) { return {false, offset}; }
  static RomLocation Address(uint32_t address) { return {true, address}; }
  uint32_t ToAddress(uint32_t romBase) const { return physical ? value : romBase + value; }

  bool physical = false;
  uint32_t value = 0;
};

struct RomRange {
  uint32_t offset = 0;  // in the ROM
  uint32_t size = 0;
};

struct SmiConfig {
  uint16_t port = 0xB2;           // FADT SMI_CMD
  uint8_t command = 0xE3;         // value written to the port
  bool marker = true;             // "$OLMIC" + command in the legacy BIOS area
  uint32_t markerOffset = 0x200;  // from 0xE0000
};

struct CommandFilterConfig {
  std::vector<uint8_t> table;
  uint32_t offset = 40;  // of "$CMDFILT" in the 128-byte status buffer
  // Length field written; default 12 + table size. Another value makes a
  // broken block for testing the core's checks.
  std::optional<uint32_t> declaredLength;
};

struct InterfaceConfig {
  uint8_t majorVersion = 0x18;
  uint8_t minorVersion = 0x08;
  uint8_t permission = 1;
  uint8_t ac = 1;
  uint8_t batteryCharge = 101;  // 101: no battery
  uint8_t bound = 20;
  uint32_t help1 = 0;
  uint32_t help2 = 0;
  uint16_t vendorId = 0x1A5C;
  uint32_t structSize = 38;
  uint8_t skipCheck = 0;
  std::optional<CommandFilterConfig> commandFilter;
};

struct IdentityConfig {
  std::u16string modelName = u"VFW-PLAIN";  // at most 32 UTF-16 units
  std::u16string modelVersion = u"1.00";    // at most 127 UTF-16 units
  uint8_t policy = 0;                       // AH of 11h
  uint32_t extension = 0;                   // ECX of 11h
  uint8_t antiTheft = 0;                    // CL of 1Ch
};

struct ReportedMapEntry {
  uint16_t units = 0;  // block size in 256-byte units
  uint16_t count = 0;
};

struct FlashConfig {
  uint32_t size = 0x800000;
  std::optional<uint8_t> sizeIndex;       // reported by 13h; default from size
  std::optional<uint32_t> sizeSpecified;  // default: size when the index is FFh
  std::string vendor = "VFW";             // at most 31 ASCII characters
  std::string partType = "VSPI-NOR";      // at most 32 ASCII characters
  uint32_t deviceId = 0x00564657;
  uint32_t blockSize = 0x1000;  // uniform erase blocks, when `blocks` is empty
  std::vector<BlockRun> blocks;
  // Block map that 13h reports instead of the real one (for odd maps).
  std::vector<ReportedMapEntry> reportedBlockMap;
  // Content: `image` bytes, else the file `imagePath`, else `fill`.
  std::vector<uint8_t> image;
  std::string imagePath;
  uint8_t fill = 0xFF;
  // A flash descriptor written over the first 4 KiB (not with an image).
  std::optional<std::vector<RegionEntry>> descriptor;
  // The chipset holds the BIOS master to the access the ROM's descriptor
  // gives it at power-on, as on a shipped board: 15h into a region it may
  // not write answers 03h, 14h of a region it may not read 2Ah. false: the
  // descriptor is unlocked (a board in manufacturing mode).
  bool descriptorLocked = true;
  std::vector<RomRange> meLockedRanges;        // 14h answers 2Ah, 15h 03h
  std::vector<RomRange> writeProtectedRanges;  // 15h answers 29h, 1Bh 28h
  std::vector<uint32_t> failingBlocks;         // offsets of blocks that do not program
  // The power goes at this block write (1 the first erase and program of a
  // block; sim/vfw/vfw_spi_flash.h): that block is left half programmed and
  // the run ends there. Absent: the power stays on.
  std::optional<uint64_t> powerCutAtWrite;
};

struct RegionMapConfig {
  // Explicit lists for 17h; absent: from the ROM's descriptor (current) and
  // from the 4 KiB the core passes (new).
  std::optional<std::vector<RegionEntry>> current;
  std::optional<std::vector<RegionEntry>> next;
};

struct ProtectEntry {
  uint8_t type = 0;
  RomLocation where;
  uint32_t size = 0;
};

struct PrivateEntry {
  RomLocation where;
  uint32_t size = 0;
};

struct BiosMapEntry {
  uint8_t type = 0;
  RomLocation where;
  uint32_t size = 0;
  uint32_t attribute = 0;
};

struct MapsConfig {
  std::vector<ProtectEntry> protection;  // 12h, EDI buffer
  std::vector<PrivateEntry> privateMap;  // 12h, ESI buffer
  std::vector<BiosMapEntry> bios;        // 1Eh
};

struct SecureBootConfig {
  // The "SetupMode" variable and its value; absent: no variable.
  std::optional<uint8_t> setupMode;
};

struct CommonFlashConfig {  // 44h answer
  uint16_t status = 1;      // 1: the flash may run
  uint16_t messageNumber = 0;
  uint16_t action = 0;
};

struct ConditionCheckConfig {  // 45h
  uint8_t result = 1;
};

struct CapsuleConfig {  // 48h
  uint8_t status = 0;
  uint8_t action = 1;
  bool writeToRom = false;  // an image of the ROM's size is programmed
};

struct OemSecureFlashConfig {  // 4Ch
  uint8_t status = 0;
  bool signatureValid = true;
  bool continueOnFail = false;
  bool flashDone = true;
  uint8_t action = 1;
  bool writeToRom = false;
};

struct CompletionConfig {  // 16h
  // The firmware carries out the completion's action inside the call, as a
  // board does: action 1 powers the machine off, 2 resets it, and the run
  // ends there. false: the action is recorded and the call returns.
  bool takesAction = false;
};

struct FactoryRestoreConfig {  // 49h
  uint16_t answer = 0;
};

struct PfatConfig {  // 41h types 58h and 5Ah, 42h
  uint32_t headerSize = 0x40;
  uint32_t blockSize = 0x10000;
  uint32_t certificateSize = 0x100;
  // Limit of a packet: 64 KiB << dataSizeIndex when given, else maxPacketSize.
  std::optional<uint8_t> dataSizeIndex;
  uint32_t maxPacketSize = 0x20000;
  // Where block 0 goes; default: the BIOS region of the current map.
  std::optional<uint32_t> baseOffset;
  bool verifyCertificate = true;
};

struct ExtraDataConfig {  // 41h types 4 to 0Ch, 42h
  uint32_t maxSize = 0x10000;
};

struct EcConfig {  // 20h, 21h
  uint8_t sizeIndex = 1;
  uint8_t fill = 0xFF;
};

struct FaultRule {
  uint8_t function = 0;
  uint8_t status = 0;
  uint64_t from = 1;           // first call (1-based) of that function
  std::optional<uint64_t> to;  // last call; absent: every call from `from` on
};

struct TimingConfig {
  SpiTiming spi;
  bool advanceClock = false;  // advance the test bed's clock by each call's cost
};

struct PlatformConfig {
  std::string name = "plain";
  std::string description;
  SmiConfig smi;
  InterfaceConfig interface;
  IdentityConfig identity;
  FlashConfig flash;
  RegionMapConfig regionMap;
  MapsConfig maps;
  SecureBootConfig secureBoot;
  // Absent features answer EFh (not supported).
  std::optional<CommonFlashConfig> commonFlash;
  std::optional<ConditionCheckConfig> conditionCheck;
  std::optional<CapsuleConfig> capsule;
  std::optional<OemSecureFlashConfig> oemSecureFlash;
  std::optional<FactoryRestoreConfig> factoryRestore;
  CompletionConfig completion;
  std::optional<PfatConfig> pfat;
  std::optional<ExtraDataConfig> extraData;
  std::optional<EcConfig> ec;
  std::vector<uint8_t> unsupported;  // functions that answer EFh
  std::vector<FaultRule> faults;
  TimingConfig timing;
  // The board's PCI configuration space and I/O ports (sim/vfw/vfw_board_io.h).
  std::vector<PciFunctionConfig> pci;
  std::vector<IoPortConfig> ioPorts;
};

// Limits of what the firmware's buffers hold.
constexpr size_t kMaxModelNameUnits = 32;
constexpr size_t kMaxModelVersionUnits = 127;
constexpr size_t kMaxProtectEntries = 112;
constexpr size_t kMaxPrivateEntries = 127;
constexpr size_t kMaxBiosMapEntries = 314;
constexpr size_t kMaxRegionMapEntries = 24;
constexpr size_t kMaxReportedMapEntries = 127;
constexpr uint32_t kMinFlashSize = 0x10000;
constexpr uint32_t kMaxFlashSize = 0x4000000;
// Bounds of a platform file: its size, and the length of any list in it
// (the block lists hold at most one entry per 256 bytes of the largest part).
constexpr uint64_t kMaxPlatformFileSize = 16u << 20;
constexpr size_t kMaxListEntries = 1024;
constexpr size_t kMaxBlocks = kMaxFlashSize / 256;

// Parses a document; relative image paths are taken from baseDir. Throws
// ConfigError. The result is validated.
PlatformConfig ParsePlatformJson(const std::string& text, const std::filesystem::path& baseDir);
// The file must be a non-empty regular file of at most kMaxPlatformFileSize
// bytes; anything else is a ConfigError naming "platform".
PlatformConfig LoadPlatformFile(const std::filesystem::path& path);
// Reads a ROM image file for field (a non-empty regular file of at most
// kMaxFlashSize bytes); anything else is a ConfigError naming the field.
std::vector<uint8_t> ReadPlatformImage(const std::filesystem::path& file, const std::string& field);
// Throws ConfigError for the first field that cannot be built.
void ValidatePlatform(const PlatformConfig& config);

// Erase blocks of the part: `blocks`, or uniform `blockSize` blocks.
std::vector<BlockRun> EffectiveBlocks(const FlashConfig& flash);
// The block map 13h reports: `reportedBlockMap`, else the erase blocks with
// equal neighbours merged (at most FFFFh blocks per entry).
std::vector<ReportedMapEntry> ReportedBlockMap(const FlashConfig& flash);
// The size index 13h reports: the configured one, else i when the size is
// 64 KiB << i (i <= 8), else FFh.
uint8_t ReportedSizeIndex(const FlashConfig& flash);
uint32_t ReportedSizeSpecified(const FlashConfig& flash);

}  // namespace sim::vfw
