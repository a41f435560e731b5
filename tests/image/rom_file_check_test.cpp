// The ROM file checks on the test bed with the virtual firmware: the input
// layouts (plain, EC-prefixed, RBU, secure), the size rules, the region
// tests and where a region image goes, the flash plan they leave, and the
// partial-update checks. The image buffers are test-bed pool of their real
// sizes, and every input lies in pool of exactly its size, so a read or
// write outside any of them stops the test under AddressSanitizer.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/containers.h"
#include "core/driver_entry.h"
#include "core/driver_unload.h"
#include "image/rom_file_check.h"
#include "settings/functional_switch.h"
#include "smi/block_plan.h"
#include "smi/flash_part.h"
#include "smi/image_buffers.h"
#include "smi/rom_maps.h"
#include "tests/support/smi_test_fixture.h"
#include "tests/support/test_bytes.h"

namespace {

using sim::vfw::PlatformConfig;
using sim::vfw::RegionEntry;
using smitest::BedBuffer;

constexpr uint8_t kNewImageFill = 0xA5;
constexpr uint8_t kEcFill = 0xE5;
constexpr uint32_t kRom = 0x10000;

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> v(size);
  for (size_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>((i * 31 + seed) ^ (i >> 9));
  return v;
}

std::vector<uint8_t> Slice(const std::vector<uint8_t>& v, size_t offset, size_t size) {
  return std::vector<uint8_t>(v.begin() + offset, v.begin() + offset + size);
}

using testbytes::Put32;

// A 64 KiB ROM of sixteen 4 KiB blocks with five regions:
// DESC 0x0000-0x0FFF, GbE 0x1000-0x1FFF, ME 0x2000-0x5FFF,
// PD 0x6000-0x6FFF, BIOS 0x8000-0xFFFF.
std::vector<RegionEntry> Regions() {
  return {{0, 0x0000, 0x1000, 1},
          {3, 0x1000, 0x1000, 1},
          {2, 0x2000, 0x4000, 1},
          {4, 0x6000, 0x1000, 1},
          {1, 0x8000, 0x8000, 1}};
}

struct Switches {
  uint8_t bios = 0, gbe = 0, me = 0, desc = 0, pd = 0;
  uint8_t ecWithBios = 0, ecWithBiosAndPercentage = 0;
};

class RomFileCheckTest : public smitest::SmiTest {
 protected:
  void SetUp() override {
    SmiTest::SetUp();
    ImageBuffers();
  }
  void TearDown() override {
    m_pbyRunInputData = nullptr;
    m_pbyLoadImage = nullptr;
    input_.reset();
    SmiTest::TearDown();  // the module resets free the image buffers
  }

  // The two image buffers as the initialisation allocates them (the module
  // resets free them), holding stale bytes.
  static void ImageBuffers() {
    ASSERT_EQ(AllocateNewBiosImageBuffer(), EFI_SUCCESS);
    ASSERT_EQ(AllocateEcImageBuffer(), EFI_SUCCESS);
    std::memset(m_pbyNewBiosImage, kNewImageFill, kNewBiosImageBufferSize);
    std::memset(m_pbyEcImage, kEcFill, kEcImageBufferSize);
  }

  // The virtual platform, with the regions in the ROM's descriptor unless
  // `current` gives the map 17h reports; the block table built.
  void UseRom(uint32_t romSize = kRom, std::vector<RegionEntry> regions = Regions(),
              std::optional<std::vector<RegionEntry>> current = std::nullopt) {
    PlatformConfig c;
    c.flash.size = romSize;
    c.flash.blockSize = 0x1000;
    if (current) {
      c.regionMap.current = std::move(current);
      c.regionMap.next = c.regionMap.current;
    } else {
      c.flash.descriptor = std::move(regions);
    }
    UsePlatform(c);
    ASSERT_TRUE(FuncOlmic_13h());
    ClearLog();
  }

  void Set(const Switches& s) {
    FUNCTIONAL_SWITCH& sw = g_sFunctionalSwitch;
    sw.Bios = s.bios;
    sw.GbE = s.gbe;
    sw.ME = s.me;
    sw.DESC = s.desc;
    sw.PlatformData = s.pd;
    sw.UpdateEcWithBios = s.ecWithBios;
    sw.UpdateEcWithBiosAndPercentage = s.ecWithBiosAndPercentage;
  }

  // The shell flow's file, in pool of exactly its size.
  void ShellInput(const std::vector<uint8_t>& bytes) {
    input_ = std::make_unique<BedBuffer>(bytes);
    m_pbyRunInputData = input_->data();
    m_dwRunInputDataSize = static_cast<UINT32>(bytes.size());
  }
  // The secure flow's copy.
  void SecureInput(const std::vector<uint8_t>& bytes) {
    input_ = std::make_unique<BedBuffer>(bytes);
    m_pbyLoadImage = input_->data();
  }

  static std::vector<uint8_t> NewImage(size_t offset, size_t size) {
    return std::vector<uint8_t>(m_pbyNewBiosImage + offset, m_pbyNewBiosImage + offset + size);
  }
  static std::vector<uint8_t> Ec(size_t size) {
    return std::vector<uint8_t>(m_pbyEcImage, m_pbyEcImage + size);
  }
  static bool NewImageUntouched(size_t offset, size_t size) {
    return NewImage(offset, size) == std::vector<uint8_t>(size, kNewImageFill);
  }
  static std::string Flags() {
    std::string s;
    for (UINT32 i = 0; i < GetBlockCount(); ++i) s += g_FlashBlockTable[i].Reserved ? 'R' : '.';
    return s;
  }
  size_t Completions() { return Platform().CallCount(0x16); }

  std::unique_ptr<BedBuffer> input_;
};

// ---------------------------------------------------------------------------
// NewFSACheck.

TEST_F(RomFileCheckTest, PartialUpdateChecksAddressOffsetSizeAndAlignment) {
  struct Case {
    const char* name;
    uint32_t address, offset, size, fileSize;
    bool ok;
    uint32_t sizeAfter;
    std::string console;
  };
  const uint32_t base = 0xFFFF0000;  // 64 KiB ROM
  const Case cases[] = {
      {"address 0", 0, 0, 0x1000, 0x20000, false, 0x1000,
       "Error: Bad argument. Update Address is 0 \r\n"},
      {"address at the ROM base", base, 0, 0x1000, 0x20000, true, 0x1000, ""},
      {"address one byte below", base - 1, 0, 0x1000, 0x20000, false, 0x1000,
       "Error: Bad argument. Update Address must higher than 0xFFFF0000\r\n"},
      {"offset past the file", base, 0x20001, 0x10, 0x20000, false, 0x10,
       "Error: File offest 0x20001 is bigger than file size 0x20000\r\n"},
      {"offset at the end", base, 0x20000, 0, 0x20000, true, 0, ""},
      {"size 0 takes the rest", base, 0x11000, 0, 0x20000, true, 0xF000, ""},
      {"the range runs past 4 GiB", base, 0x1000, 0, 0x20000, false, 0x1F000,
       "Error: Bad argument. Update Address 0xffff0000 + size 0x1f000 runs past 4 GiB\r\n"},
      {"end past the file", base, 0x1000, 0x1F001, 0x20000, false, 0x1F001,
       "Error: File offest + size 0x20001 is bigger than file size 0x20000\r\n"},
      // A 32-bit sum would wrap to 0 and pass.
      {"end beyond 4 GiB", base, 0x1000, 0xFFFFF000, 0x20000, false, 0xFFFFF000,
       "Error: File offest + size 0x100000000 is bigger than file size 0x20000\r\n"},
      {"file not a multiple of 64 KiB", base, 0, 0x1000, 0x11000, false, 0x1000,
       "Error: File size msut be sector size alignment.\r\n"},
      {"size 0 on an unaligned file is still written back", base, 0x1000, 0, 0x11000, false,
       0x10000, "Error: File size msut be sector size alignment.\r\n"},
  };
  UseRom();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bed().conOut().ClearTranscript();
    g_sFunctionalSwitch.UpdateAddress = c.address;
    g_sFunctionalSwitch.UpdateOffset = c.offset;
    g_sFunctionalSwitch.UpdateSize = c.size;
    EXPECT_EQ(NewFSACheck(c.fileSize) != 0, c.ok);
    EXPECT_EQ(+g_sFunctionalSwitch.UpdateSize, c.sizeAfter);
    EXPECT_EQ(Console(), c.console);
  }
}

// ---------------------------------------------------------------------------
// NewROMFileCheck: the size rule over a plain file.

TEST_F(RomFileCheckTest, FullImageSizeRuleSplitsEcPrefixOrRefuses) {
  struct Case {
    const char* name;
    uint32_t fileSize;
    Switches sw;
    bool ok;
    uint32_t ecSize;  // split off the front
    std::string console;
  };
  const std::string mismatch20 =
      "Error: Size not match!\r\nImage Size = 0x20000, ROM Size = 0x10000\r\n";
  const std::string mismatch8 =
      "Error: Size not match!\r\nImage Size = 0x8000, ROM Size = 0x10000\r\n";
  const Case cases[] = {
      {"exactly the ROM", kRom, {}, true, 0, ""},
      {"EC-prefixed, EC with BIOS", kRom + 0x10000, {.ecWithBios = 1}, true, 0x10000, ""},
      {"EC-prefixed, EC with BIOS and percentage",
       kRom + 0x10000,
       {.ecWithBiosAndPercentage = 1},
       true,
       0x10000,
       ""},
      {"larger, EC off, no region", kRom + 0x10000, {}, false, 0, mismatch20},
      {"smaller, EC on, no region", 0x8000, {.ecWithBios = 1}, false, 0, mismatch8},
      {"smaller, EC on and percentage, no region",
       0x8000,
       {.ecWithBios = 1, .ecWithBiosAndPercentage = 1},
       false,
       0,
       mismatch8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseRom();
    InitialFunctionalSwitch(TRUE);
    Set(c.sw);
    m_dwEcImageSize = 0;
    std::memset(m_pbyNewBiosImage, kNewImageFill, kRom);
    Bed().conOut().ClearTranscript();
    const std::vector<uint8_t> file = Pattern(c.fileSize, 3);
    ShellInput(file);
    EXPECT_EQ(NewROMFileCheck(kRom, c.fileSize) != 0, c.ok);
    EXPECT_EQ(Console(), c.console);
    EXPECT_EQ(m_dwEcImageSize, c.ecSize);
    if (c.ok) {
      EXPECT_EQ(NewImage(0, kRom), Slice(file, c.ecSize, kRom));
      if (c.ecSize != 0) {
        EXPECT_EQ(Ec(c.ecSize), Slice(file, 0, c.ecSize));
      }
      EXPECT_TRUE(
          LogHas("NewROMFileCheck: Data Offset - " + std::string(c.ecSize ? "10000" : "0")));
    } else {
      EXPECT_TRUE(NewImageUntouched(0, kRom));
      EXPECT_TRUE(LogHas("NewROMFileCheck (size not match)"));
    }
    EXPECT_EQ(Completions(), 0u);
  }
}

TEST_F(RomFileCheckTest, EcPartLargerThanTheEcBufferIsRefusedUncopied) {
  UseRom();
  Set({.ecWithBios = 1});
  const uint32_t ecSize = kEcImageBufferSize + 1;
  ShellInput(Pattern(kRom + ecSize, 9));
  EXPECT_FALSE(NewROMFileCheck(kRom, kRom + ecSize));
  EXPECT_EQ(Console(),
            "Error: EC image size 0x200001 is bigger than the EC buffer (0x200000)!\r\n");
  EXPECT_TRUE(LogHas("NewROMFileCheck (EC image too big)"));
  EXPECT_EQ(m_dwEcImageSize, 0u);
  EXPECT_EQ(Ec(kEcImageBufferSize), std::vector<uint8_t>(kEcImageBufferSize, kEcFill));
  EXPECT_TRUE(NewImageUntouched(0, kRom));

  // Exactly the buffer is accepted.
  ShellInput(Pattern(kRom + kEcImageBufferSize, 9));
  EXPECT_TRUE(NewROMFileCheck(kRom, kRom + kEcImageBufferSize));
  EXPECT_EQ(m_dwEcImageSize, kEcImageBufferSize);

  // The secure flow's copy the same way.
  m_dwEcImageSize = 0;
  SecureInput(Pattern(kRom + ecSize, 9));
  EXPECT_FALSE(NewROMFileCheck_S(kRom, kRom + ecSize));
  EXPECT_TRUE(LogHas("NewROMFileCheck_S (EC image too big)"));
  EXPECT_EQ(m_dwEcImageSize, 0u);
}

TEST_F(RomFileCheckTest, ChecksumVerificationRefusesEveryImage) {
  UseRom();
  g_sFunctionalSwitch.bVerifyChecksum = 1;
  std::vector<uint8_t> zeroSum = Pattern(kRom, 1);
  uint8_t sum = 0;
  for (size_t i = 0; i + 1 < zeroSum.size(); ++i) sum = static_cast<uint8_t>(sum + zeroSum[i]);
  zeroSum.back() = static_cast<uint8_t>(0x100 - sum);
  std::vector<uint8_t> otherSum = zeroSum;
  otherSum[0] ^= 1;

  ShellInput(zeroSum);
  EXPECT_FALSE(NewROMFileCheck(kRom, kRom));
  EXPECT_TRUE(LogHas("NewROMFileCheck (checksum incorrect) 2"));
  ClearLog();
  ShellInput(otherSum);
  EXPECT_FALSE(NewROMFileCheck(kRom, kRom));
  EXPECT_TRUE(LogHas("NewROMFileCheck (checksum incorrect)\n"));
  SecureInput(zeroSum);
  EXPECT_FALSE(NewROMFileCheck_S(kRom, kRom));
  EXPECT_TRUE(LogHas("ERROR: g_sFunctionalSwitch.bVerifyChecksum\n"));
}

TEST_F(RomFileCheckTest, RegionFlashingOfAFullImageReplansByTheRegionMap) {
  UseRom();
  Set({.me = 1});
  const std::vector<uint8_t> file = Pattern(kRom, 5);
  ShellInput(file);
  ASSERT_TRUE(NewROMFileCheck(kRom, kRom));
  EXPECT_EQ(Platform().CallCount(0x17), 1u);
  EXPECT_EQ(Flags(), "RR....RRRRRRRRRR");  // only ME writable
  EXPECT_EQ(NewImage(0, kRom), file);

  // With region flashing a size that differs is copied as it is.
  ShellInput(Pattern(0x9000, 6));
  ASSERT_TRUE(NewROMFileCheck(kRom, 0x9000));
  EXPECT_EQ(NewImage(0, 0x9000), Pattern(0x9000, 6));
  SecureInput(Pattern(0x9000, 7));
  ASSERT_TRUE(NewROMFileCheck_S(kRom, 0x9000));
  EXPECT_EQ(NewImage(0, 0x9000), Pattern(0x9000, 7));

  // A region map that cannot be had ends the update at the firmware.
  Platform().InjectFaultAlways(0x17, 0x21);
  g_sFunctionalSwitch.SMIErrorRetryCount = 0;
  ShellInput(file);
  EXPECT_FALSE(NewROMFileCheck(kRom, kRom));
  EXPECT_TRUE(LogHas("NewROMFileCheck (fail)"));
  ASSERT_TRUE(Platform().LastCompletion().has_value());
  EXPECT_EQ(Platform().LastCompletion()->completeStatus, 0);
  EXPECT_EQ(Completions(), 1u);
  SecureInput(file);
  EXPECT_FALSE(NewROMFileCheck_S(kRom, kRom));
  EXPECT_TRUE(LogHas("NewROMFileCheck_S (fail)"));
  EXPECT_EQ(Completions(), 2u);
}

TEST_F(RomFileCheckTest, ImagesThatDoNotFitTheirBuffersAreRefused) {
  UseRom();
  // The flow asks for more than the loaded file holds.
  ShellInput(Pattern(kRom, 1));
  EXPECT_FALSE(NewROMFileCheck(kRom, kRom + 1));
  EXPECT_EQ(AloneFlashRegionMap(kRom, kRom + 1), -1);
  // No ROM size yet.
  EXPECT_FALSE(NewROMFileCheck(0, kRom));
  EXPECT_EQ(AloneFlashRegionMap(0, kRom), -1);
  EXPECT_FALSE(NewROMFileCheck_S(0, kRom));
  EXPECT_EQ(AloneFlashRegionMap_S(0, kRom), -1);
  // No input at all.
  m_pbyRunInputData = nullptr;
  m_pbyLoadImage = nullptr;
  EXPECT_FALSE(NewROMFileCheck(kRom, kRom));
  EXPECT_EQ(AloneFlashRegionMap(kRom, kRom), -1);
  EXPECT_FALSE(NewROMFileCheck_S(kRom, kRom));
  EXPECT_EQ(AloneFlashRegionMap_S(kRom, kRom), -1);
  // Region flashing lets any size through, but not past the 16 MiB buffer
  // (nor a ROM that is larger than it).
  Set({.bios = 1});
  ShellInput(Pattern(kNewBiosImageBufferSize + 1, 2));
  EXPECT_FALSE(NewROMFileCheck(kRom, kNewBiosImageBufferSize + 1));
  EXPECT_TRUE(LogHas("NewROMFileCheck (Image too big)"));
  Set({});
  EXPECT_FALSE(NewROMFileCheck(kNewBiosImageBufferSize + 1, kNewBiosImageBufferSize + 1));
  EXPECT_EQ(Completions(), 0u);
}

TEST_F(RomFileCheckTest, ThePartOfAPfatFileTheFlowAsksForIsTheImage) {
  // A PFAT file's BIOS part is its first bytes; the flow hands its size.
  UseRom();
  Set({.ecWithBios = 1});
  const std::vector<uint8_t> file = Pattern(kRom + 0x3000, 4);
  ShellInput(file);
  ASSERT_TRUE(NewROMFileCheck(kRom, kRom));
  EXPECT_EQ(NewImage(0, kRom), Slice(file, 0, kRom));
  EXPECT_EQ(m_dwEcImageSize, 0u) << "the PFAT tail was taken for an EC prefix";
}

// ---------------------------------------------------------------------------
// RBU and secure inputs.

// An RBU image: "$RBU", header length, optional BIS header, data, two
// checksum fields (not looked at by the file checks), extra bytes.
std::vector<uint8_t> RbuImage(const std::vector<uint8_t>& data, uint8_t header, uint16_t bis,
                              size_t extra) {
  std::vector<uint8_t> v(header + bis + data.size() + 8 + extra, 0x11);
  Put32(v, 0, 0x55425224);
  v[4] = header;
  if (bis != 0) {
    Put32(v, header, 0x53494224);
    v[header + 4] = static_cast<uint8_t>(bis);
    v[header + 5] = static_cast<uint8_t>(bis >> 8);
  }
  std::memcpy(v.data() + header + bis, data.data(), data.size());
  return v;
}

TEST_F(RomFileCheckTest, RbuImageDataIsTheImage) {
  constexpr uint32_t kRbuRom = 0x80000;  // RBU data comes in 512 KiB blocks
  struct Case {
    const char* name;
    uint8_t header;
    uint16_t bis;
    size_t extra;
  };
  const Case cases[] = {
      {"header of 16", 16, 0, 0},
      {"BIS header of 0x20", 16, 0x20, 0},
      {"trimmed: 0x100 bytes behind the data", 16, 0, 0x100},
  };
  UseRom(kRbuRom);
  const std::vector<uint8_t> data = Pattern(kRbuRom, 8);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(m_pbyNewBiosImage, kNewImageFill, kRbuRom);
    const std::vector<uint8_t> file = RbuImage(data, c.header, c.bis, c.extra);
    ShellInput(file);
    ASSERT_TRUE(NewROMFileCheck(kRbuRom, static_cast<UINT32>(file.size())));
    EXPECT_EQ(NewImage(0, kRbuRom), data);
    EXPECT_EQ(AloneFlashRegionMap(kRbuRom, static_cast<UINT32>(file.size())), 1);
  }
}

TEST_F(RomFileCheckTest, BrokenRbuHeadersAreRefusedNotTakenForPlainFiles) {
  UseRom();
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
  };
  std::vector<uint8_t> headerPastEnd = Pattern(kRom, 1);
  Put32(headerPastEnd, 0, 0x55425224);
  headerPastEnd[4] = 0xFF;  // checksums would lie past a 0x100-byte file
  headerPastEnd.resize(0x100);
  std::vector<uint8_t> noWholeBlock = Pattern(kRom, 2);  // less than 512 KiB of data
  Put32(noWholeBlock, 0, 0x55425224);
  noWholeBlock[4] = 16;
  std::vector<uint8_t> bisPastEnd(0x14, 0);
  Put32(bisPastEnd, 0, 0x55425224);
  bisPastEnd[4] = 0x10;
  Put32(bisPastEnd, 0x10, 0x53494224);  // its length field is cut off
  const Case cases[] = {
      {"header length past the end", headerPastEnd},
      {"no whole data block", noWholeBlock},
      {"BIS length cut off", bisPastEnd},
      {"only the signature", {0x24, 0x52, 0x42, 0x55}},
  };
  Set({.bios = 1});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellInput(c.file);
    const UINT32 size = static_cast<UINT32>(c.file.size());
    EXPECT_FALSE(NewROMFileCheck(kRom, size));
    EXPECT_EQ(AloneFlashRegionMap(kRom, size), -1);
    EXPECT_TRUE(NewImageUntouched(0, kRom));
  }
}

// A file that carries the core's BIOS container (as a FlashLauncher or
// FlashCore image does) at an odd offset.
std::vector<uint8_t> SecureFile(const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> v = Pattern(0x333, 0x44);
  const std::string tag(reinterpret_cast<const char*>(g_sBiosImageContainer.Tag), 16);
  v.insert(v.end(), tag.begin(), tag.end());
  const size_t header = v.size();
  v.resize(header + 8);
  Put32(v, header, static_cast<uint32_t>(payload.size()));
  Put32(v, header + 4, static_cast<uint32_t>(payload.size()));
  v.insert(v.end(), payload.begin(), payload.end());
  v.resize(v.size() + 0x77, 0x5C);
  return v;
}

TEST_F(RomFileCheckTest, SecureImagePayloadIsTheImage) {
  UseRom();
  const std::vector<uint8_t> payload = Pattern(kRom, 0x21);
  const std::vector<uint8_t> file = SecureFile(payload);
  const UINT32 size = static_cast<UINT32>(file.size());
  ShellInput(file);
  m_bSecureImage = TRUE;

  // Without the core's container search a secure file is refused.
  EXPECT_FALSE(NewROMFileCheck(kRom, size));
  EXPECT_TRUE(LogHas("No search for the payload of a secure image"));

  SetSecureImageLocator(GetSecureImage);
  ASSERT_TRUE(NewROMFileCheck(kRom, size));
  EXPECT_EQ(NewImage(0, kRom), payload);
  EXPECT_TRUE(LogHas("NewROMFileCheck: Data Offset - 34b\n"));  // 0x333 + 24
  EXPECT_EQ(AloneFlashRegionMap(kRom, size), 1);

  // A payload that runs past the file is refused by the search.
  std::vector<uint8_t> cut = file;
  cut.resize(cut.size() - 0x78);
  ShellInput(cut);
  EXPECT_FALSE(NewROMFileCheck(kRom, static_cast<UINT32>(cut.size())));
  EXPECT_TRUE(LogHas("GetSecureImage (BIOS image container broken)"));
  // Not marked secure: the same file is a plain file of the wrong size.
  m_bSecureImage = FALSE;
  ShellInput(file);
  EXPECT_FALSE(NewROMFileCheck(kRom, size));
  EXPECT_TRUE(LogHas("NewROMFileCheck (size not match)"));
}

TEST_F(RomFileCheckTest, DriverEntryInstallsTheSecureImageSearch) {
  UseRom();
  ASSERT_EQ(FlashCoreEntry(Bed().HostImageHandle(), Bed().SystemTable()), EFI_SUCCESS);
  const std::vector<uint8_t> payload = Pattern(kRom, 0x22);
  const std::vector<uint8_t> file = SecureFile(payload);
  ShellInput(file);
  m_bSecureImage = TRUE;
  EXPECT_TRUE(NewROMFileCheck(kRom, static_cast<UINT32>(file.size())));
  EXPECT_EQ(NewImage(0, kRom), payload);
  FlashCoreUnload(Bed().HostImageHandle());
  ImageBuffers();  // Unload freed them
  ShellInput(file);
  m_bSecureImage = TRUE;
  EXPECT_FALSE(NewROMFileCheck(kRom, static_cast<UINT32>(file.size())))
      << "the search outlived the driver";
}

// ---------------------------------------------------------------------------
// Region images.

TEST_F(RomFileCheckTest, RegionImageGoesToTheRegionItFitsAndOnlyThatRegionIsWritten) {
  struct Case {
    const char* name;
    Switches sw;
    uint32_t imageSize;
    int result;
    uint32_t start;     // where the image lands
    std::string flags;  // the plan after the call
    uint32_t tail = 0;  // bytes of the region behind the image, taken from the ROM
  };
  const std::string none = "RRRRRRRRRRRRRRRR";
  const Case cases[] = {
      {"BIOS", {.bios = 1}, 0x8000, 0, 0x8000, "RRRRRRRR........"},
      {"GbE", {.gbe = 1}, 0x1000, 0, 0x1000, "R.RRRRRRRRRRRRRR"},
      {"ME of its size", {.me = 1}, 0x4000, 0, 0x2000, "RR....RRRRRRRRRR"},
      {"ME 0x1000 smaller", {.me = 1}, 0x3000, 0, 0x2000, "RR....RRRRRRRRRR", 0x1000},
      {"ME larger", {.me = 1}, 0x5000, -1, 0, ""},
      {"DESC", {.desc = 1}, 0x1000, 0, 0x0000, ".RRRRRRRRRRRRRRR"},
      {"platform data at its own region", {.pd = 1}, 0x1000, 0, 0x6000, "RRRRRR.RRRRRRRRR"},
      {"GbE wrong size", {.gbe = 1}, 0x2000, -1, 0, ""},
      // Several switches: the region the image fits, and only that one.
      {"GbE and ME, an ME image", {.gbe = 1, .me = 1}, 0x4000, 0, 0x2000, "RR....RRRRRRRRRR"},
      {"GbE and ME, a GbE image", {.gbe = 1, .me = 1}, 0x1000, 0, 0x1000, "R.RRRRRRRRRRRRRR"},
      {"DESC and PD, a 4 KiB image", {.desc = 1, .pd = 1}, 0x1000, 0, 0x0000, ".RRRRRRRRRRRRRRR"},
      {"not smaller than the ROM", {.gbe = 1}, kRom, 1, 0, ""},
      {"empty", {.me = 1}, 0, -1, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseRom();
    InitialFunctionalSwitch(TRUE);
    Set(c.sw);
    std::memset(m_pbyNewBiosImage, kNewImageFill, kRom);
    const std::vector<uint8_t> image = Pattern(c.imageSize, 0x30);
    ShellInput(image);
    EXPECT_EQ(AloneFlashRegionMap(kRom, c.imageSize), c.result);
    if (c.result == 0) {
      EXPECT_EQ(NewImage(c.start, c.imageSize), image);
      EXPECT_TRUE(NewImageUntouched(0, c.start));
      const uint32_t behind = c.start + c.imageSize;
      const std::vector<uint8_t>& rom = Platform().Rom();
      EXPECT_EQ(NewImage(behind, c.tail),
                std::vector<uint8_t>(rom.begin() + behind, rom.begin() + behind + c.tail))
          << "the rest of the region is what the ROM holds, so its blocks keep it";
      EXPECT_TRUE(NewImageUntouched(behind + c.tail, kRom - behind - c.tail))
          << "bytes behind the region changed";
      EXPECT_EQ(Flags(), c.flags);
    } else {
      EXPECT_TRUE(NewImageUntouched(0, kRom));
    }
    EXPECT_EQ(Completions(), 0u);
  }
}

// With the NV storage to be updated, its blocks are freed only inside the
// placed region: a GbE or ME image leaves the NV storage of the BIOS region
// reserved, a BIOS image writes it.
TEST_F(RomFileCheckTest, NvStorageUpdateFreesItsBlocksOnlyInsideThePlacedRegion) {
  struct Case {
    const char* name;
    Switches sw;
    uint32_t imageSize;
    std::string flags;
  };
  const Case cases[] = {
      {"GbE", {.gbe = 1}, 0x1000, "R.RRRRRRRRRRRRRR"},
      {"ME", {.me = 1}, 0x4000, "RR....RRRRRRRRRR"},
      {"BIOS", {.bios = 1}, 0x8000, "RRRRRRRR........"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlatformConfig config;
    config.flash.size = kRom;
    config.flash.blockSize = 0x1000;
    config.flash.descriptor = Regions();
    config.maps.bios = {{6, sim::vfw::RomLocation::Offset(0x8000), 0x2000, 0}};
    config.secureBoot.setupMode = 0;
    UsePlatform(config);
    ASSERT_TRUE(FuncOlmic_13h());
    ASSERT_TRUE(IsSecureBootSupport(nullptr));
    InitialFunctionalSwitch(TRUE);
    Set(c.sw);
    g_sFunctionalSwitch.UpdateNvStorage = 1;
    ShellInput(Pattern(c.imageSize, 0x44));
    EXPECT_EQ(AloneFlashRegionMap(kRom, c.imageSize), 0);
    EXPECT_EQ(Flags(), c.flags);
  }
}

TEST_F(RomFileCheckTest, BiosSwitchWithTheWrongSizeFailsEvenWhenAnotherRegionFits) {
  UseRom();
  Set({.bios = 1, .gbe = 1});
  ShellInput(Pattern(0x1000, 1));
  EXPECT_EQ(AloneFlashRegionMap(kRom, 0x1000), -1);
  EXPECT_EQ(Console(), "Region size (0x1000) not match with current (0x8000).\r\n");
  SecureInput(Pattern(0x1000, 1));
  Bed().conOut().ClearTranscript();
  EXPECT_EQ(AloneFlashRegionMap_S(kRom, 0x1000), -1);
  EXPECT_EQ(Console(), "Region size (0x1000) not match with current (0x8000).\r\n");
  EXPECT_TRUE(NewImageUntouched(0, kRom));
}

TEST_F(RomFileCheckTest, RegionTestsAreLoggedForTheShellOnly) {
  UseRom();
  Set({.gbe = 1, .me = 1});
  ShellInput(Pattern(0x4000, 1));
  ASSERT_EQ(AloneFlashRegionMap(kRom, 0x4000), 0);
  const std::string expected =
      "GbE region match : 0\nME region match : 1\nDESC region match : 0\nPD region match : 0\n2\n"
      " Region Start Offset - 2000\n Input Image Size - 4000\n Buffer Offset - 0\n";
  EXPECT_TRUE(LogHas(expected)) << Log();

  ClearLog();
  Bed().conOut().ClearTranscript();
  SecureInput(Pattern(0x4000, 1));
  ASSERT_EQ(AloneFlashRegionMap_S(kRom, 0x4000), 0);
  EXPECT_FALSE(LogHas("region match"));
  EXPECT_FALSE(LogHas("Region Start Offset"));
  EXPECT_EQ(AloneFlashRegionMap_S(kRom, 0x5000), -1);
  EXPECT_EQ(Console(), "Error - region size not match with current\r\n");
  EXPECT_TRUE(LogHas("AloneFlashRegionMap_S (Size not correct)"));
  EXPECT_EQ(AloneFlashRegionMap_S(kRom, kRom), 1);
  EXPECT_TRUE(LogHas("AloneFlashRegionMap_S (Image size bigger then ROM size)"));
}

TEST_F(RomFileCheckTest, EcPrefixedBiosRegionImageIsSplitAtTheBiosRegionSize) {
  UseRom();
  Set({.bios = 1, .ecWithBios = 1});
  const std::vector<uint8_t> file = Pattern(0x8000 + 0x2000, 0x50);
  ShellInput(file);
  ASSERT_EQ(AloneFlashRegionMap(kRom, static_cast<UINT32>(file.size())), 0);
  EXPECT_EQ(m_dwEcImageSize, 0x2000u);
  EXPECT_EQ(Ec(0x2000), Slice(file, 0, 0x2000));
  EXPECT_EQ(NewImage(0x8000, 0x8000), Slice(file, 0x2000, 0x8000));

  m_dwEcImageSize = 0;
  std::memset(m_pbyNewBiosImage, kNewImageFill, kRom);
  const std::vector<uint8_t> copy = Pattern(0x8000 + 0x3000, 0x51);
  SecureInput(copy);
  ASSERT_EQ(AloneFlashRegionMap_S(kRom, static_cast<UINT32>(copy.size())), 0);
  EXPECT_EQ(m_dwEcImageSize, 0x3000u);
  EXPECT_EQ(Ec(0x3000), Slice(copy, 0, 0x3000));
  EXPECT_EQ(NewImage(0x8000, 0x8000), Slice(copy, 0x3000, 0x8000));
}

TEST_F(RomFileCheckTest, EcPrefixLargerThanTheEcBufferIsRefusedAtTheRegionSplit) {
  // An 8 MiB ROM with a 1 MiB BIOS region, so that a BIOS region image
  // behind an EC part above 2 MiB is still smaller than the ROM.
  UseRom(0x800000, {{0, 0, 0x1000, 1}, {1, 0x700000, 0x100000, 1}});
  Set({.bios = 1, .ecWithBios = 1});
  const uint32_t size = 0x100000 + kEcImageBufferSize + 1;
  ShellInput(Pattern(size, 1));
  EXPECT_EQ(AloneFlashRegionMap(0x800000, size), -1);
  EXPECT_EQ(Console(),
            "Error: EC image size 0x200001 is bigger than the EC buffer (0x200000)!\r\n");
  EXPECT_EQ(m_dwEcImageSize, 0u);
  EXPECT_EQ(Ec(kEcImageBufferSize), std::vector<uint8_t>(kEcImageBufferSize, kEcFill));
  EXPECT_TRUE(NewImageUntouched(0, 0x800000));
}

TEST_F(RomFileCheckTest, RegionMapFailureEndsTheUpdateAtTheFirmware) {
  UseRom();
  Set({.gbe = 1});
  g_sFunctionalSwitch.SMIErrorRetryCount = 0;
  Platform().InjectFaultAlways(0x17, 0x21);
  ShellInput(Pattern(0x1000, 1));
  EXPECT_EQ(AloneFlashRegionMap(kRom, 0x1000), -1);
  EXPECT_EQ(Completions(), 1u);
  SecureInput(Pattern(0x1000, 1));
  EXPECT_EQ(AloneFlashRegionMap_S(kRom, 0x1000), -1);
  EXPECT_TRUE(LogHas("AloneFlashRegionMap_S (FuncOlmic_17h return < -1)"));
  EXPECT_EQ(Completions(), 2u);
  EXPECT_TRUE(NewImageUntouched(0, kRom));
}

TEST_F(RomFileCheckTest, RegionsOutsideTheRomFromTheFirmwareAreRefused) {
  struct Case {
    const char* name;
    RegionEntry gbe;
    uint32_t imageSize;
    int result;
  };
  const Case cases[] = {
      {"offset and size wrap 32 bits", {3, 0xFFFFF000, 0x2000, 1}, 0x2000, -1},
      {"beyond the ROM, inside the buffer", {3, 0x20000, 0x1000, 1}, 0x1000, -1},
      {"running over the ROM's end", {3, 0xF000, 0x2000, 1}, 0x2000, -1},
      {"size of 4 GiB - 1 for a smaller image", {2, 0x2000, 0xFFFFFFFF, 1}, 0x4000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseRom(kRom, {}, std::vector<RegionEntry>{{0, 0, 0x1000, 1}, c.gbe});
    InitialFunctionalSwitch(TRUE);
    Set(c.gbe.type == 2 ? Switches{.me = 1} : Switches{.gbe = 1});
    std::memset(m_pbyNewBiosImage, kNewImageFill, kRom);
    ShellInput(Pattern(c.imageSize, 1));
    EXPECT_EQ(AloneFlashRegionMap(kRom, c.imageSize), c.result);
    if (c.result != 0) {
      EXPECT_TRUE(NewImageUntouched(0, kRom));
      EXPECT_TRUE(LogHas("(Region outside the ROM)"));
    }
  }
}

}  // namespace
