// PFAT flashing on the virtual platform: recognition and checksum of PFAT
// files built by a small generator, the block plan against the flash block
// table's reserved rows, the 41h answers, the packet writes with their
// flags and failures, and hostile files refused before the firmware hears
// of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <cstring>
#include <string>
#include <vector>

#include "flash/pfat_flash.h"
#include "smi/block_plan.h"
#include "smi/flash_part.h"
#include "smi/image_buffers.h"
#include "smi/oem_calls.h"
#include "smi/rom_maps.h"
#include "tests/support/smi_test_fixture.h"
#include "tests/support/pfat_file.h"
#include "tests/support/test_bytes.h"

namespace {

using sim::vfw::PlatformConfig;
using testbytes::Bytes;
using testbytes::Put32;

// The platform of most tests: a 1 MiB ROM of 4 KiB blocks (base
// 0xFFF00000) whose BIOS region starts at 0x40000 and holds twelve PFAT
// blocks of the virtual firmware's default geometry.
constexpr uint32_t kRomSize = 0x100000;
constexpr uint32_t kRomBase = 0xFFF00000;
constexpr uint32_t kBiosOffset = 0x40000;
constexpr uint32_t kBiosSize = 0xC0000;
constexpr uint32_t kBlockSize = 0x10000;
constexpr uint32_t kHeaderSize = 0x40;
constexpr uint32_t kCertificateSize = 0x100;
constexpr uint32_t kPacketSize = kHeaderSize + kBlockSize + kCertificateSize;

using pfatfile::MakePfatFile;
using pfatfile::PfatFile;
using pfatfile::PfatLayout;
using pfatfile::Sum32;

class PfatFlashTest : public smitest::SmiTest {
 protected:
  static PlatformConfig PfatPlatform() {
    PlatformConfig c;
    c.flash.size = kRomSize;
    c.flash.blockSize = 0x1000;
    c.flash.fill = 0xFF;
    c.regionMap.current = {
        {0, 0, 0x1000, 1}, {2, 0x1000, 0x3F000, 1}, {1, kBiosOffset, kBiosSize, 1}};
    c.regionMap.next = c.regionMap.current;
    c.pfat = sim::vfw::PfatConfig{};
    return c;
  }

  // The platform with its maps, flash block table and region records read
  // as the shell flow reads them before a PFAT flash; calls and log cleared.
  sim::vfw::VirtualPlatform& Prepare(PlatformConfig c = PfatPlatform()) {
    auto& p = UsePlatform(std::move(c));
    EXPECT_TRUE(FuncOlmic_12h());
    EXPECT_TRUE(FuncOlmic_13h());
    // 17h reads the region maps with the start of the new image.
    EXPECT_EQ(AllocateNewBiosImageBuffer(), EFI_SUCCESS);
    std::memset(m_pbyNewBiosImage, 0xFF, 0x1000);
    EXPECT_TRUE(FuncOlmic_17h());
    ReleaseImageBuffers();
    p.ClearCalls();
    ClearLog();
    Bed().conOut().ClearTranscript();
    return p;
  }

  // A private-map entry: always reserved in the flash block table.
  static void Reserve(PlatformConfig& c, uint32_t offset, uint32_t size) {
    sim::vfw::PrivateEntry e;
    e.where = sim::vfw::RomLocation::Offset(offset);
    e.size = size;
    c.maps.privateMap.push_back(e);
  }

  EFI_STATUS Run(PfatFile& f, UINT8 lastFlag, UINT64* error) {
    smitest::BedBuffer buffer(f.bytes);
    const EFI_STATUS s = RunPfatFlash(buffer.data(), static_cast<UINT32>(buffer.size()),
                                      f.headerOffset, f.certificateOffset, lastFlag, error);
    EXPECT_EQ(buffer.bytes(), f.bytes) << "the file was changed";
    return s;
  }

  static std::string Progress(int percent) {
    char line[64];
    std::snprintf(line, sizeof(line), "\r                           PFAT updating    %3d %% ",
                  percent);
    return line;
  }
};

// ---------------------------------------------------------------------------
// Recognition.

TEST_F(PfatFlashTest, RecognitionFindsBothSignaturesAndChecksTheSum) {
  const PfatFile good = MakePfatFile();
  struct Case {
    const char* name;
    Bytes bytes;
    INT64 result;
    uint32_t header, certificate;
    bool valid;
  };
  Bytes oneByteChanged = good.bytes;
  oneByteChanged[0x12345] ^= 0x01;
  Bytes noCertificate = good.bytes;
  noCertificate[good.certificateOffset] = '#';
  Bytes noHeader = good.bytes;
  noHeader[good.headerOffset + 1] = 'Q';
  // The certificate's signature in the last bytes: its checksum field lies
  // past the end of the buffer.
  Bytes cutCertificate(good.bytes.begin(), good.bytes.begin() + good.certificateOffset + 12);
  // The checksum counts every byte, the data blocks' included.
  Bytes swappedBytes = good.bytes;
  std::swap(swappedBytes[10], swappedBytes[11]);
  const Case cases[] = {
      {"good", good.bytes, 1, good.headerOffset, good.certificateOffset, true},
      {"one byte changed", oneByteChanged, 1, good.headerOffset, good.certificateOffset, false},
      {"bytes swapped", swappedBytes, 1, good.headerOffset, good.certificateOffset, true},
      {"header without certificate", noCertificate, -1, good.headerOffset, 0, false},
      {"no header", noHeader, 0, 0, 0, false},
      {"certificate cut short", cutCertificate, 1, good.headerOffset, good.certificateOffset,
       false},
      {"empty", Bytes{}, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    smitest::BedBuffer buffer(c.bytes);
    UINT32 header = 0xDEAD, certificate = 0xBEEF;
    BOOLEAN valid = 7;
    EXPECT_EQ(IsPfatImage(buffer.data(), static_cast<UINT32>(c.bytes.size()), &header, &certificate,
                          &valid),
              c.result);
    EXPECT_EQ(header, c.header);
    EXPECT_EQ(certificate, c.certificate);
    EXPECT_EQ(valid, c.valid ? TRUE : FALSE);
    EXPECT_EQ(buffer.bytes(), c.bytes) << "the buffer was changed";
  }
}

TEST_F(PfatFlashTest, RecognitionLogsTheStoredAndComputedSums) {
  PfatFile f = MakePfatFile({1, 0x100, 0x10, 0x10});
  const uint32_t stored = testbytes::Get32(f.bytes, f.certificateOffset + 20);
  f.bytes[0] ^= 0x01;  // one more or one less than the stored sum
  const uint32_t computed = f.bytes[0] & 1 ? stored + 1 : stored - 1;
  smitest::BedBuffer buffer(f.bytes);
  BOOLEAN valid = TRUE;
  ASSERT_EQ(
      IsPfatImage(buffer.data(), static_cast<UINT32>(buffer.size()), nullptr, nullptr, &valid), 1);
  EXPECT_FALSE(valid);
  char line[128];
  std::snprintf(line, sizeof(line), "bValid - 0\r\nChecksum  - 0x%x\nCalculate - 0x%x\n", stored,
                computed);
  EXPECT_TRUE(LogHas(line)) << Log();
}

// The tool's own image never holds the two signatures, so a file that
// carries the core is not taken for a PFAT file.
TEST_F(PfatFlashTest, BuiltCoreHoldsNeitherSignature) {
  const auto core = testbytes::TryReadFile(FLASH_BUILD_DIR "/FlashCore.efi");
  ASSERT_TRUE(core.has_value());
  ASSERT_FALSE(core->empty());
  for (const std::string s : {"$PFATHDR", "$PFATCER"}) {
    EXPECT_EQ(std::search(core->begin(), core->end(), s.begin(), s.end()), core->end()) << s;
  }
}

// ---------------------------------------------------------------------------
// The block plan.

TEST_F(PfatFlashTest, PlanMarksEveryBlockThatAReservedRowOverlaps) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> reserved;  // ROM offset, size
    std::vector<uint8_t> protectedBlocks;                 // of blocks 0 to 3
  };
  const Case cases[] = {
      {"nothing reserved", {}, {0, 0, 0, 0}},
      {"one whole block", {{kBiosOffset + 2 * kBlockSize, kBlockSize}}, {0, 0, 1, 0}},
      // One 4 KiB row in the middle of block 1, and the last row of block 3.
      {"a row inside", {{kBiosOffset + kBlockSize + 0x5000, 0x1000}}, {0, 1, 0, 0}},
      {"the last row", {{kBiosOffset + 4 * kBlockSize - 0x1000, 0x1000}}, {0, 0, 0, 1}},
      // A row that ends where block 0 starts leaves it writable.
      {"the row before", {{kBiosOffset - 0x1000, 0x1000}}, {0, 0, 0, 0}},
      {"the row after", {{kBiosOffset + 4 * kBlockSize, 0x1000}}, {0, 0, 0, 0}},
      {"a range over two", {{kBiosOffset + kBlockSize - 0x1000, 0x2000}}, {1, 1, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlatformConfig config = PfatPlatform();
    for (const auto& [offset, size] : c.reserved) Reserve(config, offset, size);
    Prepare(config);
    PFAT_BLOCK* plan = GetPfatBlockTbl(4, kBlockSize);
    ASSERT_NE(plan, nullptr);
    for (uint32_t j = 0; j < 4; ++j) {
      EXPECT_EQ(+plan[j].Address, kRomBase + kBiosOffset + j * kBlockSize) << j;
      EXPECT_EQ(+plan[j].Size, kBlockSize) << j;
      EXPECT_EQ(+plan[j].Protected, c.protectedBlocks[j]) << j;
    }
    gBS->FreePool(plan);
    EXPECT_EQ(Platform().CallCount(0x41) + Platform().CallCount(0x42), 0u);
    EXPECT_TRUE(LogHas("===== BIOS region Table ===== \n")) << Log();
    EXPECT_TRUE(LogHas("===== PFAT Table ===== \n\n\n")) << Log();
    ResetFirmwareInterfaceModules();
  }
}

TEST_F(PfatFlashTest, PlanRefusesWhatTheRomCannotHold) {
  Prepare();
  struct Case {
    const char* name;
    UINT32 count, size;
  };
  const Case cases[] = {
      {"no blocks", 0, kBlockSize},
      {"blocks of 0 bytes", 4, 0},
      {"one block past the ROM", kBiosSize / kBlockSize + 1, kBlockSize},
      {"addresses that wrap at 4 GiB", 2, 0x80000000},
      {"more blocks than an index holds", 257, 0x100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetPfatBlockTbl(c.count, c.size), nullptr);
  }
  // The whole BIOS region is a valid plan.
  PFAT_BLOCK* plan = GetPfatBlockTbl(kBiosSize / kBlockSize, kBlockSize);
  ASSERT_NE(plan, nullptr);
  EXPECT_EQ(+plan[11].Address, kRomBase + kRomSize - kBlockSize);
  gBS->FreePool(plan);
}

// Without the flash part's information there is no ROM to plan in.
TEST_F(PfatFlashTest, PlanNeedsTheFlashBlockTable) {
  UsePlatform(PfatPlatform());
  EXPECT_EQ(GetPfatBlockTbl(1, kBlockSize), nullptr);
}

// ---------------------------------------------------------------------------
// The 41h answers.

struct Answer {
  uint8_t blockSizeCode = 0xFF;
  uint8_t sizeIndex = 0xFF;
  uint32_t physical = 0;
  uint16_t bits = 0;
  uint32_t length = 24;
  uint64_t error = 0;
};

TEST_F(PfatFlashTest, StatusAnswersDecideTheQuery) {
  struct Case {
    const char* name;
    Answer answer;
    uint8_t al;
    UINT32 dataSize;
    bool result;
    const char* console;  // "" for nothing printed
    UINT64 errorCode;     // 0x5555 when left alone
  };
  const Case cases[] = {
      {"limit by physical size", {0xFF, 0xFF, 0x20000}, 0, 0x20000, true, "", 0x5555},
      {"above the physical size",
       {0xFF, 0xFF, 0x20000},
       0,
       0x20001,
       false,
       "BIOS report physical size = 0x20000\r\nData size for write request = 0x20001\r\n",
       0x5555},
      {"index 2 is 256 KiB", {0xFF, 2}, 0, 0x40000, true, "", 0x5555},
      {"above 256 KiB",
       {0xFF, 2},
       0,
       0x40001,
       false,
       "BIOS report physical size = 0x40000\r\nData size for write request = 0x40001\r\n",
       0x5555},
      {"index 8 is 16 MiB", {0xFF, 8}, 0, 0x1000000, true, "", 0x5555},
      {"index 9 allows nothing",
       {0xFF, 9},
       0,
       1,
       false,
       "BIOS report physical size = 0x0\r\nData size for write request = 0x1\r\n",
       0x5555},
      {"block size code with an index",
       {0x03, 0x02},
       0,
       0,
       false,
       "BIOS report block size = 0x3\r\nData size index = 0x2\r\n",
       0x5555},
      {"block size code alone", {0x03, 0xFF, 0x1000}, 0, 0x1000, true, "", 0x5555},
      {"an error code",
       {0xFF, 0xFF, 0, 0x2000, 24, 0x1122334455667788},
       0,
       0,
       true,
       "",
       0x1122334455667788},
      {"error code zero", {0xFF, 0xFF, 0, 0x2000, 24, 0}, 0, 0, true, "", 0},
      {"error code without room for it",
       {0xFF, 0xFF, 0, 0x2000, 16, 9},
       0,
       0,
       false,
       "BIOS return data incorrect!",
       0x5555},
      {"type not supported", {0xFF, 0xFF, 0, 0x8000}, 0, 0, false, "Type not support.\r\n", 0x5555},
      {"both bits", {0xFF, 0xFF, 0, 0xA000, 24, 3}, 0, 0, false, "Type not support.\r\n", 3},
      {"another bit", {0xFF, 0xFF, 0, 0x0001}, 0, 0, false, "BIOS return data incorrect!", 0x5555},
      // A failed call leaves the block zeroed: code and index 0 both set.
      {"the call fails",
       {0xFF, 0xFF, 0x100000},
       1,
       0x100,
       false,
       "BIOS report block size = 0x0\r\nData size index = 0x0\r\n",
       0x5555},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    firmware.ClearCalls();
    Bed().conOut().ClearTranscript();
    firmware.On(0x41, [&c](sim::IoTrapFrame& f) {
      uint8_t* b = smitest::At(f.rcx);
      std::memset(b + 4, 0, 48);
      std::memcpy(b + 4, &c.answer.length, 4);
      b[8] = c.answer.blockSizeCode;
      b[9] = c.answer.sizeIndex;
      std::memcpy(b + 10, &c.answer.physical, 4);
      std::memcpy(b + 14, &c.answer.bits, 2);
      std::memcpy(b + 16, &c.answer.error, 8);
      smitest::SetAl(f, c.al);
    });
    g_sFunctionalSwitch.SMIErrorRetryCount = 0;  // one attempt
    UINT64 error = 0x5555;
    EXPECT_EQ(GetStatus41h_Pfat(0x58, 0xFF, c.dataSize, &error), c.result ? TRUE : FALSE);
    EXPECT_EQ(Console(), c.console);
    EXPECT_EQ(error, c.errorCode);
    EXPECT_EQ(firmware.Count(0x41), 1u);
  }
  // No place for the error code: the answer is still read.
  UINT64* none = nullptr;
  firmware.On(0x41, [](sim::IoTrapFrame& f) {
    uint8_t* b = smitest::At(f.rcx);
    b[4] = 24;
    b[8] = 0xFF;
    b[9] = 0xFF;
    b[14] = 0x00;
    b[15] = 0x20;
    smitest::SetAl(f, 0);
  });
  EXPECT_TRUE(GetStatus41h_Pfat(0x5A, 0xFF, 0, none));
}

// ---------------------------------------------------------------------------
// One packet.

TEST_F(PfatFlashTest, WriteBlockMapsEachStepToItsStatus) {
  struct Case {
    const char* name;
    uint8_t requestAl, requestBits, writeAl, resultAl;
    uint64_t errorCode;
    EFI_STATUS status;
    size_t calls41, calls42;
  };
  const Case cases[] = {
      {"written", 0, 0, 0, 0, 0, EFI_SUCCESS, 2, 1},
      {"request refused", 0, 0x80, 0, 0, 0, EFI_LOAD_ERROR, 1, 0},
      {"request call fails", 1, 0, 0, 0, 0, EFI_LOAD_ERROR, 1, 0},
      {"write fails", 0, 0, 1, 0, 0, EFI_INVALID_PARAMETER, 1, 1},
      {"result query fails", 0, 0, 0, 1, 0, EFI_UNSUPPORTED, 2, 1},
      {"firmware error code", 0, 0, 0, 0, 5, EFI_BAD_BUFFER_SIZE, 2, 1},
  };
  smitest::BedBuffer packet(0x200, 0x3C);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    firmware.ClearCalls();
    g_sFunctionalSwitch.SMIErrorRetryCount = 0;
    firmware.On(0x41, [&c](sim::IoTrapFrame& f) {
      uint8_t* b = smitest::At(f.rcx);
      const bool request = b[8] == 0x58;
      std::memset(b + 4, 0, 48);
      b[4] = 24;
      b[8] = 0xFF;
      b[9] = 0xFF;
      b[11] = 0x10;  // physical size 0x1000
      if (request) {
        b[15] = c.requestBits;
      } else {
        b[15] = 0x20;
        std::memcpy(b + 16, &c.errorCode, 8);
      }
      smitest::SetAl(f, request ? c.requestAl : c.resultAl);
    });
    firmware.Status(0x42, c.writeAl);
    UINT64 error = 0xFFFF;  // an out value: cleared whatever it held
    EXPECT_EQ(PfatWriteBlock(packet.data(), 0x200, 7, 0x5E, &error), c.status);
    EXPECT_EQ(error, c.errorCode);
    EXPECT_EQ(firmware.Count(0x41), c.calls41);
    ASSERT_EQ(firmware.Count(0x42), c.calls42);
    if (c.calls42 == 1) {
      const sim::IoTrapFrame w = firmware.CallsOf(0x42)[0].in;
      EXPECT_EQ(w.rcx & 0xFF, 0x5Eu);                 // CL flag
      EXPECT_EQ((w.rcx >> 8) & 0xFF, 7u);             // CH index
      EXPECT_EQ(w.rdi, 0x200u);                       // EDI size
      EXPECT_EQ(firmware.Calls()[1].function, 0x42);  // between the two 41h queries
    }
    EXPECT_TRUE(LogHas("  7 block updating ( 0x5e )\n")) << Log();
  }
}

TEST_F(PfatFlashTest, WriteBlockRecordsTheRequestTypesAndSizes) {
  // The scripted firmware keeps the request blocks as it received them.
  std::vector<std::pair<uint8_t, uint32_t>> requests;  // type, data size
  firmware.On(0x41, [&requests](sim::IoTrapFrame& f) {
    uint8_t* b = smitest::At(f.rcx);
    uint32_t size = 0;
    std::memcpy(&size, b + 10, 4);
    EXPECT_EQ(b[9], 0xFF);  // parameter
    requests.push_back({b[8], size});
    std::memset(b + 4, 0, 48);
    b[4] = 24;
    b[8] = b[9] = 0xFF;
    b[12] = 0x01;  // physical size 0x10000
    smitest::SetAl(f, 0);
  });
  firmware.Status(0x42, 0);
  smitest::BedBuffer packet(0x1234);
  UINT64 error = 0;
  EXPECT_EQ(PfatWriteBlock(packet.data(), 0x1234, 0, 0xEF, &error), EFI_SUCCESS);
  const std::vector<std::pair<uint8_t, uint32_t>> expected = {{0x58, 0x1234}, {0x5A, 0}};
  EXPECT_EQ(requests, expected);
}

TEST_F(PfatFlashTest, WriteBlockRefusesAnIndexTheRegisterCannotHold) {
  smitest::BedBuffer packet(0x100);
  UINT64 error = 0;
  EXPECT_EQ(PfatWriteBlock(packet.data(), 0x100, 256, 0xEF, &error), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(firmware.Calls().empty());
}

// ---------------------------------------------------------------------------
// Whole runs on the virtual platform.

TEST_F(PfatFlashTest, RunWritesEveryBlockAndEndsWithTheLastFlag) {
  auto& platform = Prepare();
  PfatFile f = MakePfatFile();
  UINT64 error = 0x77;
  EXPECT_EQ(Run(f, 0x00, &error), EFI_SUCCESS);
  EXPECT_EQ(error, 0u);
  const auto& writes = platform.PfatWrites();
  ASSERT_EQ(writes.size(), 4u);
  for (uint32_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(writes[i].index, i);
    EXPECT_EQ(writes[i].flag, i == 3 ? 0x00 : 0xEF);
    EXPECT_EQ(writes[i].errorCode, 0u);
    EXPECT_EQ(platform.RomBytes(kBiosOffset + i * kBlockSize, kBlockSize), f.Block(i));
  }
  EXPECT_EQ(platform.PfatCommits(), 1u);
  // The rest of the ROM is as it was.
  EXPECT_EQ(platform.RomBytes(kBiosOffset + 4 * kBlockSize, kBlockSize), Bytes(kBlockSize, 0xFF));
  EXPECT_EQ(platform.CallCount(0x41), 8u);
  EXPECT_EQ(platform.CallCount(0x42), 4u);

  const std::string console = Console();
  EXPECT_EQ(console, Progress(25) + Progress(50) + Progress(75) + Progress(100) + Progress(100));
  EXPECT_TRUE(LogHas("  0 block updating ( 0xef )\n")) << Log();
  EXPECT_TRUE(LogHas("  3 block updating ( 0x00 )\n")) << Log();
  EXPECT_TRUE(LogHas("<=== RunPfatFlash (0)\n")) << Log();
}

TEST_F(PfatFlashTest, RunPassesProtectedBlocksAndFlagsTheLastWrittenOne) {
  struct Case {
    const char* name;
    std::vector<uint32_t> reservedBlocks;
    UINT8 lastFlag;
    std::vector<uint8_t> writtenIndexes;
    std::vector<uint8_t> flags;
    EFI_STATUS status;
    std::string console;
  };
  const Case cases[] = {
      {"last block protected",
       {3},
       0x00,
       {0, 1, 2},
       {0xEF, 0xEF, 0x00},
       EFI_SUCCESS,
       Progress(25) + Progress(50) + Progress(75) + Progress(100)},
      {"first and third protected",
       {0, 2},
       0x11,
       {1, 3},
       {0xEF, 0x11},
       EFI_SUCCESS,
       Progress(50) + Progress(100) + Progress(100)},
      {"all protected", {0, 1, 2, 3}, 0x00, {}, {}, kPfatNothingWritten, Progress(100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlatformConfig config = PfatPlatform();
    for (uint32_t b : c.reservedBlocks) Reserve(config, kBiosOffset + b * kBlockSize, kBlockSize);
    auto& platform = Prepare(config);
    PfatFile f = MakePfatFile();
    UINT64 error = 0;
    EXPECT_EQ(Run(f, c.lastFlag, &error), c.status);
    std::vector<uint8_t> indexes, flags;
    for (const auto& w : platform.PfatWrites()) {
      indexes.push_back(w.index);
      flags.push_back(w.flag);
    }
    EXPECT_EQ(indexes, c.writtenIndexes);
    EXPECT_EQ(flags, c.flags);
    for (uint32_t b : c.reservedBlocks) {
      EXPECT_EQ(platform.RomBytes(kBiosOffset + b * kBlockSize, kBlockSize),
                Bytes(kBlockSize, 0xFF));
      char line[64];
      std::snprintf(line, sizeof(line), "%02u block protected ( 0x%08x )\n", b,
                    kRomBase + kBiosOffset + b * kBlockSize);
      EXPECT_TRUE(LogHas(line)) << line;
    }
    EXPECT_EQ(Console(), c.console);
    if (c.writtenIndexes.empty()) {
      EXPECT_EQ(platform.CallCount(0x41) + platform.CallCount(0x42), 0u);
      EXPECT_TRUE(LogHas("<=== RunPfatFlash (255)\n")) << Log();
    }
    ResetFirmwareInterfaceModules();
  }
}

TEST_F(PfatFlashTest, RunStopsAtTheFirstFailureAndKeepsWhatWasWritten) {
  struct Case {
    const char* name;
    std::function<void(PlatformConfig&, PfatFile&)> setUp;
    EFI_STATUS status;
    UINT64 errorCode;
    size_t romBlocks;  // blocks the ROM took
    std::string console;
    const char* trace;
  };
  const Case cases[] = {
      {"packet above the firmware's size index",
       [](PlatformConfig& c, PfatFile&) { c.pfat->dataSizeIndex = 0; },  // 64 KiB
       EFI_LOAD_ERROR, 0, 0,
       "BIOS report physical size = 0x10000\r\nData size for write request = 0x10140\r\n" +
           Progress(100),
       "<=== RunPfatFlash (1)\n"},
      {"packet above the firmware's physical size",
       [](PlatformConfig& c, PfatFile&) { c.pfat->maxPacketSize = kPacketSize - 1; },
       EFI_LOAD_ERROR, 0, 0,
       "BIOS report physical size = 0x1013F\r\nData size for write request = 0x10140\r\n" +
           Progress(100),
       "<=== RunPfatFlash (1)\n"},
      {"third write fails",
       [](PlatformConfig& c, PfatFile&) {
         c.faults.push_back({0x42, 0x01, 3, std::nullopt});
       },
       EFI_INVALID_PARAMETER, 0, 2, Progress(25) + Progress(50) + Progress(100),
       "<=== RunPfatFlash (2)\n"},
      // The write of block 1 went through; only its result is unknown.
      {"second result query fails",
       [](PlatformConfig& c, PfatFile&) {
         c.faults.push_back({0x41, 0x01, 4, std::nullopt});
       },
       EFI_UNSUPPORTED, 0, 2,
       Progress(25) + "BIOS report block size = 0x0\r\nData size index = 0x0\r\n" + Progress(100),
       "<=== RunPfatFlash (3)\n"},
      {"bad certificate on block 1",
       [](PlatformConfig&, PfatFile& f) {
         f.bytes[f.CertificateRecord(1)] ^= 0xFF;
         f.SetChecksum();
       },
       EFI_BAD_BUFFER_SIZE, sim::vfw::kPfatBadSignature, 1, Progress(25) + Progress(100),
       "<=== RunPfatFlash (4)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlatformConfig config = PfatPlatform();
    PfatFile f = MakePfatFile();
    c.setUp(config, f);
    auto& platform = Prepare(config);
    UINT64 error = 0;
    EXPECT_EQ(Run(f, 0x00, &error), c.status);
    EXPECT_EQ(error, c.errorCode);
    for (uint32_t i = 0; i < 4; ++i) {
      EXPECT_EQ(platform.RomBytes(kBiosOffset + i * kBlockSize, kBlockSize) == f.Block(i),
                i < c.romBlocks)
          << "block " << i;
    }
    EXPECT_EQ(platform.PfatCommits(), 0u);
    // Progress of the blocks written, then 100 also after a failure.
    EXPECT_EQ(Console(), c.console);
    EXPECT_TRUE(LogHas(c.trace)) << Log();
    ResetFirmwareInterfaceModules();
  }
}

// ---------------------------------------------------------------------------
// Hostile files: refused before anything reaches the firmware.

TEST_F(PfatFlashTest, HostileFilesAreRefusedBeforeAnyCall) {
  struct Case {
    const char* name;
    std::function<void(PfatFile&)> spoil;
    const char* reason;
  };
  auto header = [](PfatFile& f, size_t field, uint32_t v) {
    Put32(f.bytes, f.headerOffset + field, v);
  };
  const Case cases[] = {
      {"no blocks", [&](PfatFile& f) { header(f, 12, 0); }, "no blocks"},
      {"blocks of 0 bytes", [&](PfatFile& f) { header(f, 20, 0); }, "blocks of 0 bytes"},
      {"257 blocks", [&](PfatFile& f) { header(f, 12, 257); }, "more blocks than can be numbered"},
      {"a count that overflows 32 bits",
       [&](PfatFile& f) {
         header(f, 12, 0x100);
         header(f, 16, 0x01000000);  // 0x100 x 0x1000000 = 4 GiB
       },
       "tables past the end of the file"},
      // Four header records of 0x148 bytes would end at the file's end.
      {"header records just past the end", [&](PfatFile& f) { header(f, 16, 0x149); },
       "tables past the end of the file"},
      {"header size too large", [&](PfatFile& f) { header(f, 16, 0xFFFFFFFF); },
       "tables past the end of the file"},
      {"certificate records one byte past the end", [&](PfatFile& f) { f.bytes.pop_back(); },
       "tables past the end of the file"},
      {"certificate size too large",
       [](PfatFile& f) { Put32(f.bytes, f.certificateOffset + 16, 0x80000000); },
       "tables past the end of the file"},
      {"data blocks past the end",
       [&](PfatFile& f) { header(f, 20, static_cast<uint32_t>(f.bytes.size() / 4 + 1)); },
       "tables past the end of the file"},
      {"blocks past the end of the ROM",
       [&](PfatFile& f) {
         // 13 blocks of 64 KiB from the BIOS region's start run 64 KiB
         // past the ROM; the file holds data for all of them.
         PfatFile big = MakePfatFile({13});
         f = big;
       },
       "blocks past the end of the ROM"},
      {"header at the very end",
       [](PfatFile& f) {
         f.bytes.resize(f.headerOffset + 20);
         f.certificateOffset = f.headerOffset;  // as found: no certificate left
       },
       "header or certificate past the end of the file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto& platform = Prepare();
    PfatFile f = MakePfatFile();
    c.spoil(f);
    const size_t before = LiveAllocations();
    UINT64 error = 0x99;
    EXPECT_EQ(Run(f, 0x00, &error), EFI_VOLUME_CORRUPTED);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(LiveAllocations(), before);
    EXPECT_EQ(platform.CallCount(0x41) + platform.CallCount(0x42), 0u);
    EXPECT_TRUE(platform.PfatWrites().empty());
    EXPECT_EQ(Console(), std::string("Error: PFAT file refused (") + c.reason + ").\r\n");
    EXPECT_TRUE(LogHas(std::string("<=== RunPfatFlash (") + c.reason + ")\n")) << Log();
    ResetFirmwareInterfaceModules();
  }
}

// A packet of the three sizes would exceed 4 GiB (and wrap to a small
// allocation). The claimed size is large, the buffer small: nothing past
// the two fixed parts may be read before the refusal.
TEST_F(PfatFlashTest, PacketBeyondFourGigabytesIsRefused) {
  Prepare();
  Bytes b(64, 0);
  std::memcpy(b.data(), "$PFATHDR", 8);
  Put32(b, 12, 1);
  Put32(b, 16, 0x60000000);
  Put32(b, 20, 0x60000000);
  std::memcpy(b.data() + 32, "$PFATCER", 8);
  Put32(b, 48, 0x60000000);
  smitest::BedBuffer buffer(b);
  UINT64 error = 0;
  EXPECT_EQ(RunPfatFlash(buffer.data(), 0xC0000000, 0, 32, 0, &error), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(Console(), "Error: PFAT file refused (packet larger than 4 GiB).\r\n");
  EXPECT_EQ(Platform().CallCount(0x41), 0u);
}

TEST_F(PfatFlashTest, RunWithoutMemorySendsNothing) {
  struct Case {
    const char* name;
    bool pages;  // the packet's pages, else the pool of the plan
  };
  for (const Case c : {Case{"no pages", true}, Case{"no pool", false}}) {
    SCOPED_TRACE(c.name);
    auto& platform = Prepare();
    PfatFile f = MakePfatFile();
    smitest::BedBuffer buffer(f.bytes);
    const size_t before = LiveAllocations();
    if (c.pages) {
      FailPages();
    } else {
      FailPool();
    }
    UINT64 error = 0;
    EXPECT_EQ(RunPfatFlash(buffer.data(), static_cast<UINT32>(buffer.size()), f.headerOffset,
                           f.certificateOffset, 0, &error),
              EFI_OUT_OF_RESOURCES);
    RestoreAllocations();
    EXPECT_EQ(LiveAllocations(), before);
    EXPECT_EQ(platform.CallCount(0x41) + platform.CallCount(0x42), 0u);
    ResetFirmwareInterfaceModules();
  }
}

// The path the shell flow takes: recognise, then flash the offsets found.
TEST_F(PfatFlashTest, RecognisedFileFlashesFromTheFoundOffsets) {
  auto& platform = Prepare();
  PfatFile f = MakePfatFile({2});
  // Some bytes between the data and the header: the header is searched.
  Bytes file(f.bytes.begin(), f.bytes.begin() + f.headerOffset);
  file.insert(file.end(), 100, 0x5A);
  file.insert(file.end(), f.bytes.begin() + f.headerOffset, f.bytes.end());
  smitest::BedBuffer buffer(file);
  UINT32 header = 0, certificate = 0;
  BOOLEAN valid = FALSE;
  const UINT32 size = static_cast<UINT32>(file.size());
  ASSERT_EQ(IsPfatImage(buffer.data(), size, &header, &certificate, &valid), 1);
  EXPECT_FALSE(valid);  // the 100 bytes are not in the stored sum
  EXPECT_EQ(header, f.headerOffset + 100);
  UINT64 error = 0;
  EXPECT_EQ(RunPfatFlash(buffer.data(), size, header, certificate, 0, &error), EFI_SUCCESS);
  EXPECT_EQ(platform.PfatWrites().size(), 2u);
  EXPECT_EQ(platform.RomBytes(kBiosOffset + kBlockSize, kBlockSize), f.Block(1));
}

}  // namespace
