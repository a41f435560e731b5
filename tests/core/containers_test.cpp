// The carried payload containers and markers: their layout in the built
// image, the copy-out services of slots 6 to 10, the tag refresh and the
// payload search in an input file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "console/log.h"
#include "core/containers.h"
#include "flash_core_protocol.h"
#include "core/driver_unload.h"
#include "image/ec_update.h"
#include "smi/image_buffers.h"
#include "console/efi_globals.h"
#include "sim/uefi/console_out.h"
#include "sim/uefi/file_system.h"
#include "sim/uefi/memory.h"
#include "sim/vfw/vfw_platform.h"
#include "smi/smi_port.h"
#include "tests/support/testbed_fixture.h"
#include "tests/support/test_bytes.h"

namespace {

constexpr const char* kLogName = "TarvexFlash.Log";
const std::string kBiosTag = "$_PEMBRO_BIOSIMG";
const std::string kIniTag = "$_PEMBRO_INI_IMG";
const std::string kEcTag = "$_PEMBRO_EC_IMG_";
const std::string kCerTag = "$_PEMBRO_BIOSCER";
const std::string kCr2Tag = "$_PEMBRO_BIOSCR2";
const std::string kDriverMarker = std::string("Q#EFI#DRV_1.2d\0", 15);
const std::string kSecureMarker = std::string("$QZN") + std::string(
                                                            "\x33\x38\xA1\xDD\x42\xC3\xAE\x4E"
                                                            "\xB5\xC9\xC2\xD7\xD6\x13\xDB\xB8",
                                                            16);

std::string Hex(size_t value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%zx", value);
  return text;
}

std::string TagOf(const CHAR8* tag) {
  return std::string(reinterpret_cast<const char*>(tag), 16);
}

using testbytes::ReadFile;

size_t CountOf(const std::vector<uint8_t>& data, const std::string& pattern) {
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  size_t count = 0;
  for (size_t at = text.find(pattern); at != std::string_view::npos;
       at = text.find(pattern, at + 1)) {
    ++count;
  }
  return count;
}

void PutUint32(std::vector<uint8_t>& buffer, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) buffer[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t GetUint32(const std::vector<uint8_t>& buffer, size_t offset) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | buffer[offset + i];
  return v;
}

// Writes a container header at offset (tag, area size, data size) and
// fills the payload with a pattern derived from seed, as far as the buffer
// holds it.
void PutContainer(std::vector<uint8_t>& buffer, size_t offset, const std::string& tag,
                  uint32_t areaSize, uint32_t dataSize, uint8_t seed) {
  for (size_t i = 0; i < tag.size() && offset + i < buffer.size(); ++i) {
    buffer[offset + i] = static_cast<uint8_t>(tag[i]);
  }
  if (offset + 24 <= buffer.size()) {
    PutUint32(buffer, offset + 16, areaSize);
    PutUint32(buffer, offset + 20, dataSize);
  }
  for (size_t i = 0; i < dataSize && offset + 24 + i < buffer.size(); ++i) {
    buffer[offset + 24 + i] = static_cast<uint8_t>(seed + i * 7);
  }
}

// A buffer of filler bytes that contains no tag.
std::vector<uint8_t> Filler(size_t size) {
  std::vector<uint8_t> buffer(size);
  for (size_t i = 0; i < size; ++i) buffer[i] = static_cast<uint8_t>(0x41 + (i * 13) % 26);
  return buffer;
}

// The EC part answers of the virtual firmware: the part's size index, or
// a firmware whose size query (21h) fails on every attempt.
constexpr int kEcQueryFails = -1;

class ContainersTest : public TestBedTest {
 protected:
  void SetUp() override {
    TestBedTest::SetUp();
    std::memcpy(savedBios_, &g_sBiosImageContainer, sizeof(savedBios_));
    std::memcpy(savedIni_, &g_sIniImageContainer, sizeof(savedIni_));
    std::memcpy(savedEc_, &g_sEcImageContainer, sizeof(savedEc_));
    poolBefore_ = Bed().memory().LivePoolBlocks();
  }
  void TearDown() override {
    std::memcpy(&g_sBiosImageContainer, savedBios_, sizeof(savedBios_));
    std::memcpy(&g_sIniImageContainer, savedIni_, sizeof(savedIni_));
    std::memcpy(&g_sEcImageContainer, savedEc_, sizeof(savedEc_));
    std::memset(g_sBiosImageContainer.Data, 0, biosBytesWritten_);
    std::memset(g_sIniImageContainer.Data, 0, iniBytesWritten_);
    FlashCoreUnload(Bed().HostImageHandle());
    EXPECT_EQ(Bed().memory().LivePoolBlocks(), poolBefore_) << "pool left allocated";
    TestBedTest::TearDown();
  }

  void FillBios(const std::vector<uint8_t>& bytes) {
    std::memcpy(g_sBiosImageContainer.Data, bytes.data(), bytes.size());
    g_sBiosImageContainer.DataSize = static_cast<UINT32>(bytes.size());
    biosBytesWritten_ = std::max(biosBytesWritten_, bytes.size());
  }
  void FillIni(const std::string& text) {
    std::memcpy(g_sIniImageContainer.Data, text.data(), text.size());
    g_sIniImageContainer.DataSize = static_cast<UINT32>(text.size());
    iniBytesWritten_ = std::max(iniBytesWritten_, text.size());
  }

  // The core's 2 MiB EC buffer, filled with 0x5A; the driver's Unload
  // releases it (FreeResource).
  void AllocateEcBuffer() {
    ASSERT_EQ(AllocateEcImageBuffer(), EFI_SUCCESS);
    ecBuffer_ = m_pbyEcImage;
    std::memset(ecBuffer_, 0x5A, kEcImageBufferSize);
  }
  bool EcBufferUntouched() const {
    for (UINT32 i = 0; i < kEcImageBufferSize; ++i) {
      if (ecBuffer_[i] != 0x5A) return false;
    }
    return true;
  }

  // A virtual platform whose EC part has size index Part (64 KiB << Part),
  // or whose size query fails (kEcQueryFails); its port is found as the
  // core finds it.
  void UseEcPart(int Part) {
    sim::vfw::PlatformConfig config;
    config.ec = sim::vfw::EcConfig{static_cast<uint8_t>(Part < 0 ? 0 : Part), 0xFF};
    platform_ = std::make_unique<sim::vfw::VirtualPlatform>(std::move(config));
    platform_->Install(Bed());
    if (Part == kEcQueryFails) platform_->InjectFaultAlways(0x21, 0x01);
    ASSERT_TRUE(FindSMICommadPort());
  }
  // The image sizes the core asked the EC part about (the index in CH).
  std::vector<UINT32> EcSizesAsked() const {
    std::vector<UINT32> sizes;
    if (platform_ == nullptr) return sizes;
    for (const sim::vfw::CallRecord& r : platform_->Calls()) {
      if (r.function == 0x21) sizes.push_back(0x10000u << ((r.rcx >> 8) & 0xFF));
    }
    return sizes;
  }

  void LogOn() { SetEnableDbgLog(4); }
  std::string Log() {
    return Bed().fs().HostFileExists(kLogName) ? Bed().fs().ReadHostFile(kLogName) : "";
  }
  std::string Console() { return Bed().conOut().TranscriptText(); }

  UINT8* ecBuffer_ = nullptr;
  std::unique_ptr<sim::vfw::VirtualPlatform> platform_;

 private:
  UINT8 savedBios_[kImageContainerHeaderSize];
  UINT8 savedIni_[kImageContainerHeaderSize];
  UINT8 savedEc_[kImageContainerHeaderSize];
  size_t biosBytesWritten_ = 0;
  size_t iniBytesWritten_ = 0;
  size_t poolBefore_ = 0;
};

TEST_F(ContainersTest, ContainersCarryTheirTagsAndBuildCapacities) {
  struct Case {
    const IMAGE_CONTAINER* header;
    std::string tag;
    UINT32 area;
    size_t objectSize;
  };
  const Case cases[] = {
      {reinterpret_cast<const IMAGE_CONTAINER*>(&g_sBiosImageContainer), kBiosTag, 0x800000,
       sizeof(g_sBiosImageContainer)},
      {reinterpret_cast<const IMAGE_CONTAINER*>(&g_sIniImageContainer), kIniTag, 0x10000,
       sizeof(g_sIniImageContainer)},
      {reinterpret_cast<const IMAGE_CONTAINER*>(&g_sEcImageContainer), kEcTag, 0,
       sizeof(g_sEcImageContainer)},
      {reinterpret_cast<const IMAGE_CONTAINER*>(&g_sBiosCerContainer), kCerTag, 0x400,
       sizeof(g_sBiosCerContainer)},
      {reinterpret_cast<const IMAGE_CONTAINER*>(&g_sBiosCr2Container), kCr2Tag, 0x400,
       sizeof(g_sBiosCr2Container)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(TagOf(c.header->Tag), c.tag);
    EXPECT_EQ(c.header->AreaSize, c.area);
    EXPECT_EQ(c.header->DataSize, 0u);
    // Header and the whole area (one byte for an empty area) belong to the object.
    EXPECT_EQ(c.objectSize, 24u + (c.area > 0 ? c.area : 1));
  }
}

TEST_F(ContainersTest, MarkersHoldTheirBytes) {
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(DRIVER_VERSION_MARKER),
                        sizeof(DRIVER_VERSION_MARKER)),
            kDriverMarker);
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(SECURE_IMAGE_MARKER), sizeof(SECURE_IMAGE_MARKER)),
      kSecureMarker);
  // The GUID part is {DDA13833-C342-4EAE-B5C9-C2D7D613DBB8} as UEFI lays it out.
  const EFI_GUID guid = {
      0xDDA13833, 0xC342, 0x4EAE, {0xB5, 0xC9, 0xC2, 0xD7, 0xD6, 0x13, 0xDB, 0xB8}};
  EXPECT_EQ(std::memcmp(SECURE_IMAGE_MARKER + 4, &guid, sizeof(guid)), 0);
}

// Every tag and marker appears once in the built driver, inside its own
// object, and the containers there are empty with their build capacities.
TEST_F(ContainersTest, BuiltCoreHoldsEachTagAndMarkerOnce) {
  const std::vector<uint8_t> core = ReadFile(FLASH_BUILD_DIR "/FlashCore.efi");
  ASSERT_GT(core.size(), 0x800000u);
  struct Case {
    std::string pattern;
    uint32_t area;  // for tags: the AreaSize behind it
    bool isTag;
  };
  const Case cases[] = {
      {kBiosTag, 0x800000, true},
      {kIniTag, 0x10000, true},
      {kEcTag, 0, true},
      {kCerTag, 0x400, true},
      {kCr2Tag, 0x400, true},
      {kDriverMarker, 0, false},
      {kDriverMarker.substr(0, 10), 0, false},  // the search prefix
      {kSecureMarker, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern.substr(0, 16));
    EXPECT_EQ(CountOf(core, c.pattern), 1u);
    if (!c.isTag) continue;
    const auto at = std::search(core.begin(), core.end(), c.pattern.begin(), c.pattern.end());
    ASSERT_NE(at, core.end());
    const size_t offset = static_cast<size_t>(at - core.begin());
    ASSERT_LE(offset + 24, core.size());
    EXPECT_EQ(GetUint32(core, offset + 16), c.area);
    EXPECT_EQ(GetUint32(core, offset + 20), 0u);
  }
}

TEST_F(ContainersTest, TagRefreshRewritesTheThreeSearchedTags) {
  std::memset(g_sBiosImageContainer.Tag, 'x', 16);
  std::memset(g_sIniImageContainer.Tag, 0, 16);
  std::memset(g_sEcImageContainer.Tag, '#', 16);
  RefreshContainerTags();
  EXPECT_EQ(TagOf(g_sBiosImageContainer.Tag), kBiosTag);
  EXPECT_EQ(TagOf(g_sIniImageContainer.Tag), kIniTag);
  EXPECT_EQ(TagOf(g_sEcImageContainer.Tag), kEcTag);
  EXPECT_EQ(TagOf(g_sBiosCerContainer.Tag), kCerTag);
  EXPECT_EQ(TagOf(g_sBiosCr2Container.Tag), kCr2Tag);
}

TEST_F(ContainersTest, CopiesHoldExactlyThePayload) {
  std::vector<uint8_t> bios(0x1235);
  for (size_t i = 0; i < bios.size(); ++i) bios[i] = static_cast<uint8_t>(i * 31 + 7);
  FillBios(bios);
  const std::string ini = "[AC_Adapter]\r\nFlag=1\r\n";
  FillIni(ini);

  struct Case {
    const char* name;
    FLASH_CORE_COPY_IMAGE copy;
    std::string expected;
  };
  const Case cases[] = {
      {"bios", CopyBiosImage, std::string(bios.begin(), bios.end())},
      {"settings", CopySettingsImage, ini},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VOID* buffer = nullptr;
    UINTN size = 0;
    ASSERT_TRUE(c.copy(&buffer, &size));
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(size, c.expected.size());
    // Exactly DataSize bytes: no terminator is appended to the settings text.
    EXPECT_EQ(Bed().memory().PoolSize(buffer), c.expected.size());
    EXPECT_EQ(Bed().memory().PoolType(buffer), EfiRuntimeServicesData);
    EXPECT_EQ(std::string(static_cast<const char*>(buffer), size), c.expected);
    gBS->FreePool(buffer);
  }
  // Every call hands out a new buffer.
  VOID* first = nullptr;
  VOID* second = nullptr;
  UINTN size = 0;
  ASSERT_TRUE(CopySettingsImage(&first, &size));
  ASSERT_TRUE(CopySettingsImage(&second, &size));
  EXPECT_NE(first, second);
  gBS->FreePool(first);
  gBS->FreePool(second);
}

// An empty container, one whose DataSize exceeds its area and missing
// outputs give FALSE, allocate nothing and leave the outputs alone; only
// the settings copy explains an empty container on the console.
TEST_F(ContainersTest, CopyRefusesEmptyOrBrokenContainers) {
  struct Case {
    const char* name;
    FLASH_CORE_COPY_IMAGE copy;
    UINT32* areaSize;
    UINT32* dataSize;
    UINT32 area;
    UINT32 data;
    bool nullOutputs;
    std::string console;
  };
  UINT32* biosArea = &g_sBiosImageContainer.AreaSize;
  UINT32* biosData = &g_sBiosImageContainer.DataSize;
  UINT32* iniArea = &g_sIniImageContainer.AreaSize;
  UINT32* iniData = &g_sIniImageContainer.DataSize;
  UINT32* ecArea = &g_sEcImageContainer.AreaSize;
  UINT32* ecData = &g_sEcImageContainer.DataSize;
  const std::string empty = "Error: Settings buffer is empty!\r\n";
  const Case cases[] = {
      {"empty bios", CopyBiosImage, biosArea, biosData, 0x800000, 0, false, ""},
      {"empty settings", CopySettingsImage, iniArea, iniData, 0x10000, 0, false, empty},
      {"empty ec", CopyEcImage, ecArea, ecData, 0, 0, false, ""},
      {"bios beyond its built area", CopyBiosImage, biosArea, biosData, 0x900000, 0x800001, false,
       ""},
      {"settings beyond its area", CopySettingsImage, iniArea, iniData, 0x10000, 0x10001, false,
       ""},
      {"settings beyond declared area", CopySettingsImage, iniArea, iniData, 4, 5, false, ""},
      {"ec in an image without ec area", CopyEcImage, ecArea, ecData, 16, 1, false, ""},
      {"no outputs", CopySettingsImage, iniArea, iniData, 0x10000, 3, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UINT32 oldArea = *c.areaSize;
    *c.areaSize = c.area;
    *c.dataSize = c.data;
    Bed().conOut().ClearTranscript();
    const size_t allocationsBefore = Bed().memory().Stats().poolAllocations;
    VOID* buffer = reinterpret_cast<VOID*>(0x1234);
    UINTN size = 77;
    if (c.nullOutputs) {
      EXPECT_FALSE(c.copy(nullptr, &size));
      EXPECT_FALSE(c.copy(&buffer, nullptr));
    } else {
      EXPECT_FALSE(c.copy(&buffer, &size));
    }
    EXPECT_EQ(buffer, reinterpret_cast<VOID*>(0x1234));
    EXPECT_EQ(size, 77u);
    EXPECT_EQ(Bed().memory().Stats().poolAllocations, allocationsBefore);
    EXPECT_EQ(Console(), c.console);
    *c.areaSize = oldArea;
    *c.dataSize = 0;
  }
}

TEST_F(ContainersTest, EcPresenceAndSizeIndex) {
  UseEcPart(1);
  // The image is built without an EC area: the container is empty, and an
  // empty EC image has no size of the size table, so the part is not asked.
  EXPECT_FALSE(HasEcImage());
  UINTN value = 5;
  EXPECT_FALSE(GetEcSizeIndex(&value));
  EXPECT_EQ(value, 5u);
  EXPECT_TRUE(EcSizesAsked().empty());
  EXPECT_EQ(Console(), "Error - EC File size error (0x0)\r\n");
  EXPECT_FALSE(GetEcSizeIndex(nullptr));

  // A DataSize the area cannot hold counts as present but is never sized.
  g_sEcImageContainer.DataSize = 0x10000;
  EXPECT_TRUE(HasEcImage());
  EXPECT_FALSE(GetEcSizeIndex(&value));
  EXPECT_TRUE(EcSizesAsked().empty());
}

// The BIOS payload of a file that carries the built core (as a launcher
// file does) is the core's BIOS area behind its header.
TEST_F(ContainersTest, SecureImageInAFileCarryingTheBuiltCore) {
  const std::vector<uint8_t> core = ReadFile(FLASH_BUILD_DIR "/FlashCore.efi");
  ASSERT_FALSE(core.empty());
  std::vector<uint8_t> file = Filler(12345);  // odd, so nothing is aligned
  file.insert(file.end(), core.begin(), core.end());
  const std::vector<uint8_t> tail = Filler(999);
  file.insert(file.end(), tail.begin(), tail.end());
  // Give the carried core a BIOS payload, as the packaging step would.
  const auto at = std::search(file.begin(), file.end(), kBiosTag.begin(), kBiosTag.end());
  ASSERT_NE(at, file.end());
  const size_t tagOffset = static_cast<size_t>(at - file.begin());
  PutUint32(file, tagOffset + 20, 0x800000);

  AllocateEcBuffer();
  UINT32 offset = 0;
  UINT32 size = 0;
  ASSERT_TRUE(GetSecureImage(file.data(), static_cast<UINT32>(file.size()), &offset, &size));
  EXPECT_EQ(offset, tagOffset + 24);
  EXPECT_EQ(size, 0x800000u);
  // The carried EC container is empty: no EC payload is taken.
  EXPECT_FALSE(m_bEcImageFound);
  EXPECT_EQ(m_dwEcImageSize, 0u);
  EXPECT_TRUE(EcBufferUntouched());
}

TEST_F(ContainersTest, SecureImageTakesTheEcPayload) {
  std::vector<uint8_t> file = Filler(0x30000);
  PutContainer(file, 0x1001, kBiosTag, 0x8000, 0x8000, 3);
  PutContainer(file, 0x12345, kEcTag, 0x10000, 0x10000, 9);
  AllocateEcBuffer();
  UseEcPart(1);  // 128 KiB

  UINT32 offset = 0;
  UINT32 size = 0;
  ASSERT_TRUE(GetSecureImage(file.data(), static_cast<UINT32>(file.size()), &offset, &size));
  EXPECT_EQ(offset, 0x1001u + 24);
  EXPECT_EQ(size, 0x8000u);
  ASSERT_EQ(EcSizesAsked(), std::vector<UINT32>{0x10000});
  EXPECT_TRUE(m_bEcImageFound);
  EXPECT_EQ(m_dwEcImageSize, 0x10000u);
  EXPECT_EQ(std::memcmp(ecBuffer_, file.data() + 0x12345 + 24, 0x10000), 0);
  EXPECT_EQ(ecBuffer_[0x10000], 0x5A);  // nothing beyond the payload
}

// What the search does with files that hold no usable BIOS payload, or an
// EC payload it must not take. Every refusal leaves the EC state alone.
TEST_F(ContainersTest, SecureImageRefusals) {
  struct Case {
    const char* name;
    size_t fileSize;
    size_t biosAt;  // SIZE_MAX: no BIOS container
    uint32_t biosArea;
    uint32_t biosData;
    size_t ecAt;  // SIZE_MAX: no EC container
    uint32_t ecArea;
    uint32_t ecData;
    int ecPart;  // the EC part's size index, or kEcQueryFails
    bool result;
    const char* reason;  // trace reason, or nullptr for success
    bool ecAsked;
  };
  const size_t none = SIZE_MAX;
  const Case cases[] = {
      {"plain rom", 0x10000, none, 0, 0, none, 0, 0, 0, false,
       "GetSecureImage (Can't find BIOS image)", false},
      {"tag cut by the end", 0x1000, 0x1000 - 15, 0, 0, none, 0, 0, 0, false,
       "GetSecureImage (Can't find BIOS image)", false},
      {"header cut by the end", 0x1000, 0x1000 - 23, 0x100, 0, none, 0, 0, 0, false,
       "GetSecureImage (BIOS image container broken)", false},
      {"payload one byte past the end", 0x1000, 0x101, 0x1000, 0x1000 - 0x101 - 24 + 1, none, 0, 0,
       0, false, "GetSecureImage (BIOS image container broken)", false},
      {"payload up to the end", 0x1000, 0x101, 0x1000, 0x1000 - 0x101 - 24, none, 0, 0, 0, true,
       nullptr, false},
      {"payload larger than its area", 0x1000, 0x101, 0x10, 0x11, none, 0, 0, 0, false,
       "GetSecureImage (BIOS image container broken)", false},
      {"no ec container", 0x1000, 0x33, 0x100, 0x100, none, 0, 0, 0, true, nullptr, false},
      {"empty ec container", 0x1000, 0x33, 0x100, 0x100, 0x301, 0, 0, 0, true, nullptr, false},
      {"ec header cut by the end", 0x1000, 0x33, 0x100, 0x100, 0x1000 - 20, 0x100, 0, 0, false,
       "GetSecureImage (EC image container broken)", false},
      {"ec payload past the end", 0x1000, 0x33, 0x100, 0x100, 0x301, 0x10000, 0x10000, 0, false,
       "GetSecureImage (EC image container broken)", false},
      {"ec size query fails", 0x20000, 0x33, 0x100, 0x100, 0x301, 0x10000, 0x10000, kEcQueryFails,
       false, "GetSecureImage (FuncOlmic_21h fail)", true},
      {"ec larger than the ec part", 0x30000, 0x33, 0x100, 0x100, 0x301, 0x20000, 0x20000, 0, false,
       "GetSecureImage (FuncOlmic_21h fail)", true},
      {"ec size outside the size table", 0x30000, 0x33, 0x100, 0x100, 0x301, 0x18000, 0x18000, 2,
       false, "GetSecureImage (FuncOlmic_21h fail)", false},
      {"ec larger than the ec buffer", 0x210000, 0x33, 0x100, 0x100, 0x301, 0x400000, 0x200001, 6,
       false, "GetSecureImage (EC image too big)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetLogState();
    LogOn();
    std::vector<uint8_t> file = Filler(c.fileSize);
    if (c.biosAt != none) PutContainer(file, c.biosAt, kBiosTag, c.biosArea, c.biosData, 1);
    if (c.ecAt != none) PutContainer(file, c.ecAt, kEcTag, c.ecArea, c.ecData, 2);
    if (ecBuffer_ == nullptr) AllocateEcBuffer();
    UseEcPart(c.ecPart);

    UINT32 offset = 0xDEAD;
    UINT32 size = 0xBEEF;
    EXPECT_EQ(GetSecureImage(file.data(), static_cast<UINT32>(file.size()), &offset, &size) != 0,
              c.result);
    const std::string log = Log();
    EXPECT_NE(log.find("m_dwRunInputDataSize = " + Hex(c.fileSize) + "\n"), std::string::npos);
    if (c.reason != nullptr) {
      EXPECT_NE(log.find(std::string("<=== ") + c.reason + "\n"), std::string::npos) << log;
    }
    if (c.result) {
      EXPECT_EQ(offset, c.biosAt + 24);
      EXPECT_EQ(size, c.biosData);
    }
    EXPECT_EQ(!EcSizesAsked().empty(), c.ecAsked);
    EXPECT_FALSE(m_bEcImageFound);
    EXPECT_EQ(m_dwEcImageSize, 0u);
    EXPECT_TRUE(EcBufferUntouched());
  }
}

TEST_F(ContainersTest, SecureImageEcAtTheBufferCapacity) {
  std::vector<uint8_t> file = Filler(0x210000);
  PutContainer(file, 0x33, kBiosTag, 0x100, 0x100, 1);
  PutContainer(file, 0x301, kEcTag, 0x200000, 0x200000, 2);
  AllocateEcBuffer();
  UseEcPart(5);  // 2 MiB
  UINT32 offset = 0;
  UINT32 size = 0;
  ASSERT_TRUE(GetSecureImage(file.data(), static_cast<UINT32>(file.size()), &offset, &size));
  EXPECT_EQ(m_dwEcImageSize, 0x200000u);
  EXPECT_EQ(std::memcmp(ecBuffer_, file.data() + 0x301 + 24, 0x200000), 0);
}

TEST_F(ContainersTest, SecureImageWithoutAnEcBufferTakesNothing) {
  std::vector<uint8_t> file = Filler(0x20000);
  PutContainer(file, 0x33, kBiosTag, 0x100, 0x100, 1);
  PutContainer(file, 0x301, kEcTag, 0x10000, 0x10000, 2);
  UseEcPart(0);
  UINT32 offset = 0;
  UINT32 size = 0;
  EXPECT_FALSE(GetSecureImage(file.data(), static_cast<UINT32>(file.size()), &offset, &size));
  EXPECT_FALSE(m_bEcImageFound);
  EXPECT_EQ(m_pbyEcImage, nullptr);
}

// The patterns are the Tag fields of the core's own containers.
TEST_F(ContainersTest, SecureImageSearchesForTheContainersOwnTags) {
  std::vector<uint8_t> file = Filler(0x1000);
  PutContainer(file, 0x33, kBiosTag, 0x100, 0x100, 1);
  std::memcpy(g_sBiosImageContainer.Tag, "RENAMED_BIOS_TAG", 16);
  UINT32 offset = 0;
  UINT32 size = 0;
  EXPECT_FALSE(GetSecureImage(file.data(), static_cast<UINT32>(file.size()), &offset, &size));
  PutContainer(file, 0x501, "RENAMED_BIOS_TAG", 0x100, 0x80, 1);
  EXPECT_TRUE(GetSecureImage(file.data(), static_cast<UINT32>(file.size()), &offset, &size));
  EXPECT_EQ(offset, 0x501u + 24);
  EXPECT_EQ(size, 0x80u);
}

TEST_F(ContainersTest, SecureImageWithoutBufferOrOutputs) {
  std::vector<uint8_t> file = Filler(0x1000);
  PutContainer(file, 0x33, kBiosTag, 0x100, 0x100, 1);
  UINT32 offset = 0;
  UINT32 size = 0;
  const UINT32 n = static_cast<UINT32>(file.size());
  EXPECT_FALSE(GetSecureImage(nullptr, n, &offset, &size));
  EXPECT_FALSE(GetSecureImage(file.data(), n, nullptr, &size));
  EXPECT_FALSE(GetSecureImage(file.data(), n, &offset, nullptr));
  EXPECT_TRUE(GetSecureImage(file.data(), n, &offset, &size));
}

}  // namespace
