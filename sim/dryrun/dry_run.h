// One dry run: a UEFI image (normally a packaged FlashUpdate.efi) started in
// the test bed on a virtual platform, under the run guard, and everything a
// user wants to know afterwards: how the run ended, what the firmware was
// asked and received, what each flash block went through.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/uefi/run_guard.h"
#include "host/containers.h"
#include "sim/vfw/vfw_firmware.h"
#include "sim/vfw/vfw_platform.h"
#include "sim/vfw/vfw_spi_flash.h"
#include "uefi.h"

namespace flashsim {

// A run the tool could not start (a bad platform file, an image the
// loader refuses); the message is one line.
class SetupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The key script of --keys: characters as given; "\r" or "\n" is Enter, "\e"
// Escape (scan code 17h), "\\" a backslash. Throws std::invalid_argument for
// another escape.
struct ScriptKey {
  char16_t unicode;
  uint16_t scan;
};
std::vector<ScriptKey> ParseKeyScript(const std::string& text);

// A firmware variable in the store when the image starts.
struct PresetVariable {
  std::u16string name;
  EFI_GUID guid;
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
};

struct DryRunOptions {
  std::string imagePath;
  std::string platformPath;  // empty: the built-in sample platform
  std::vector<ScriptKey> keys;
  std::string fsRoot;  // empty: a fresh temporary directory
  // Arguments after the image (the image's own command line, as the UEFI
  // Shell passes it): Argv[1..]; Argv[0] is the image's file name.
  std::vector<std::string> args;
  // What the shell protocol's GetCurDir answers: the current directory on
  // the volume that fsRoot serves ("FS0:\\" is its root).
  std::string currentDirectory = "FS0:\\";
  std::vector<PresetVariable> variables;
  sim::RunLimits limits;
  // The power goes at this block write (the platform's
  // flash.powerCutAtWrite, which this replaces).
  std::optional<uint64_t> powerCutAtWrite;
};

// What a flash block went through, from the firmware's records.
enum class BlockState : uint8_t { kUnchanged, kReserved, kWritten, kFailed };

struct BlockReport {
  uint32_t offset = 0;
  uint32_t size = 0;
  BlockState state = BlockState::kUnchanged;
  // Not written, read by the core (14h) and already holding the new image's
  // bytes: a block the compare before the write found equal.
  bool equalToNew = false;
};

// Why a block of the ROM after the run differs from the new image. The
// first four are the blocks the settings ask to keep.
struct BlockVerdict {
  uint32_t offset = 0;
  // One of the kReason... texts; "torn (power lost at write N)" for the block
  // the power cut left half programmed, "not reached (...)" with its cause.
  std::string reason;
};
inline constexpr const char* kReasonPrivateMap = "reserved by the private map";
inline constexpr const char* kReasonNvStorage = "kept by the NV storage rule";
inline constexpr const char* kReasonProtectionMap = "reserved by the protection map";
inline constexpr const char* kReasonUnselected = "outside the selected regions";
inline constexpr const char* kReasonWriteProtected = "refused as write-protected (29h)";
inline constexpr const char* kReasonMeLocked = "ME-locked";
inline constexpr const char* kReasonDescriptor = "refused by the descriptor";
inline constexpr const char* kReasonWriteFailed = "write or verify failed";

struct Verdict {
  bool known = false;  // the run's file carries an image of the ROM's size
  bool romEqualsImage = false;
  std::vector<BlockVerdict> differing;  // in ROM order
  // A differing block the settings did not ask to keep: --strict fails
  // a run that reported success with one.
  bool unexpectedDifference = false;
};

struct BlockCounts {
  uint64_t total = 0, written = 0, skippedEqual = 0, reserved = 0, unchanged = 0, failed = 0;
};

struct FaultReport {
  std::string kind;   // sim::FaultKind
  std::string where;  // "image 1 (the application) at +0x1234", ...
  uint64_t rip = 0;
  uint64_t address = 0;
};

struct DryRunResult {
  std::string imagePath;
  std::string platformName;
  // The image was given arguments and never looked up its command line
  // (the launcher takes none): what was meant for it did not reach it.
  bool argumentsUnread = false;
  sim::RunEnd end = sim::RunEnd::kReturned;
  EFI_STATUS status = EFI_SUCCESS;  // when end is kReturned
  std::optional<FaultReport> fault;
  std::optional<EFI_RESET_TYPE> resetType;
  EFI_STATUS resetStatus = EFI_SUCCESS;
  // The reset was the firmware's completion action (16h), not ResetSystem.
  bool resetByFirmware = false;
  uint64_t powerLostAtWrite = 0;  // end kPowerLost: the block write the power went at
  std::optional<sim::vfw::Completion> completion;
  uint64_t completionCount = 0;

  std::vector<BlockReport> blocks;
  BlockCounts counts;
  Verdict verdict;
  bool newImageKnown = false;  // the image carries a BIOS image of the ROM's size
  std::vector<sim::vfw::RegionEntry> regions;
  // The descriptor lock and the regions whose access the chipset enforced
  // (none while unlocked).
  bool descriptorLocked = true;
  std::vector<sim::vfw::RegionEntry> enforcedRegions;
  // The block the power cut left half programmed.
  std::optional<uint32_t> tornBlock;

  std::vector<sim::vfw::CallRecord> calls;
  std::vector<sim::vfw::CommonFlashRequest> commonFlash;  // what each 44h carried
  sim::vfw::TimingEstimate timing;
  uint64_t virtualMicroseconds = 0;
  uint64_t peakPoolBytes = 0;
  uint64_t peakPages = 0;
  size_t keysGiven = 0, keysRead = 0;
  std::vector<std::string> testBedErrors;
  // What a user should know before trusting the run on a board (Warnings).
  std::vector<std::string> warnings;

  std::u16string transcript;
  std::string screenText;
  struct Cell {
    char16_t ch;
    uint8_t attr;
  };
  std::vector<Cell> screen;  // 80 x 25, row by row

  std::vector<uint8_t> rom, ec;
  // The preset variables still in the store after the run, as they are then.
  std::vector<PresetVariable> presetsLeft;

  // 0: the image returned EFI_SUCCESS (or reset with EFI_SUCCESS), or the
  // firmware's completion action ended the run with no block failed and no
  // difference the settings did not ask for, without misusing the services;
  // 1 otherwise.
  int ExitCode() const;
  // One line: how the run ended.
  std::string OutcomeLine() const;
};

// Throws SetupError (or host::FileError for an unreadable image file).
DryRunResult RunDry(const DryRunOptions& options);

// Classifies the blocks: failed (a write the firmware refused, or a written
// block that does not hold the new image afterwards), written, reserved
// (kept by the platform's maps and protected ranges), unchanged; and
// whether an unchanged block was read and found equal to the new image.
std::vector<BlockReport> ClassifyBlocks(const sim::vfw::PlatformConfig& config,
                                        const std::vector<sim::vfw::SpiFlash::Block>& blocks,
                                        const std::vector<uint64_t>& eraseCounts,
                                        const std::vector<sim::vfw::CallRecord>& calls,
                                        const std::vector<uint8_t>& rom, uint32_t romBase,
                                        const std::vector<uint8_t>* newImage);
// ClassifyBlocks over what the platform recorded: its blocks, their erase
// counts, the firmware calls and the ROM.
std::vector<BlockReport> ClassifyPlatformBlocks(const sim::vfw::VirtualPlatform& platform,
                                                const std::vector<uint8_t>* newImage);
BlockCounts CountBlocks(const std::vector<BlockReport>& blocks);

// Warnings about the run's file and board: the carried BIOS image (a
// launcher package's; empty for none) smaller than the board's part, for
// another model than the board's (the secure flow does not check the
// model), or of a version older than or the same as the board's (by the
// core's own rule and the carried settings' [BIOSVersionFormat]); blocks
// written that the board's protection or private map protects.
std::vector<std::string> Warnings(flashpack::ByteView carriedBios, flashpack::ByteView carriedIni,
                                  const sim::vfw::VirtualPlatform& platform,
                                  const std::vector<BlockReport>& blocks);

// The verdict on the ROM after a run: whether it equals the new image and,
// for every block that differs, why. Completed: the image reported success
// (a block it never touched was then left out on purpose); otherwise
// `notReached` says why the rest was not reached, except for blocks that
// lie wholly in a region of the current map outside `selectedRegions`
// (region types; empty: the settings select none), which were never to be
// written.
Verdict JudgeRom(const sim::vfw::VirtualPlatform& platform, const std::vector<BlockReport>& blocks,
                 const std::vector<uint8_t>* newImage, bool completed,
                 const std::string& notReached, const std::vector<uint8_t>& selectedRegions = {});

// The regions the [Region] keys of a settings text select, as the
// descriptor numbers them (0 DESC, 1 BIOS, 2 ME, 3 GbE, 4 platform data).
std::vector<uint8_t> SelectedRegionTypes(flashpack::ByteView ini);

// "0x" and upper-case hex digits, at least `digits` of them.
std::string Hex(uint64_t v, int digits = 0);
std::string StatusText(EFI_STATUS status);
const char* ResetTypeName(EFI_RESET_TYPE type);

}  // namespace flashsim
