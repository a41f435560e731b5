// Loading the carried core: the copy of the launcher's container, the
// blanking of the volume that holds the blank-volume file, its write-back
// into the loaded image, the stage codes, and the container in the built
// FlashLauncher.efi. The real FlashCore.efi is loaded by the test bed with a
// payload planted in its BIOS container.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "console/efi_globals.h"
#include "launcher/driver_container.h"
#include "launcher/driver_loader.h"
#include "sim/uefi/image_loader.h"
#include "sim/uefi/memory.h"
#include "tests/support/test_bytes.h"
#include "tests/support/testbed_fixture.h"
#include "tests/support/volume_builder.h"

namespace {

using testbytes::Bytes;
using testbytes::Concat;
using testbytes::Get32;
using testbytes::Put32;
using testbytes::ReadFile;
using testvolume::FfsFile;
using testvolume::kBlankName;
using testvolume::kNvDataFs;
using testvolume::Name;
using testvolume::VolumeBuilder;

const char kBiosTag[] = "$_PEMBRO_BIOSIMG";
const char kDriverTag[] = "$_PEMBRO_DRV_IMG";

const Name kOtherName = {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28,
                         0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F, 0x30};

// A firmware volume of `length` bytes holding one file (named `name`) whose
// body is a byte pattern, with valid volume and file header checksums.
Bytes MakeVolume(uint32_t length, const Name& name, const Name& fs = kOtherName) {
  const size_t file = 72;
  const uint32_t fileSize = length - 72 >= 0x80 ? 0x80 : 24;
  Bytes v = VolumeBuilder(length, fs).File(FfsFile(name, 0x07, fileSize - 24)).Build();
  for (size_t i = file + 24; i < file + fileSize; ++i) v[i] = static_cast<uint8_t>(i * 13 + 1);
  // The volume's last bytes are distinctive too, so the region's end shows.
  for (size_t i = length - 32; i < length; ++i) v[i] = static_cast<uint8_t>(0xC0 + (i & 0x1F));
  return v;
}

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// A stand-in for a core image: `tagOffset` bytes, the BIOS container header
// (declaring `dataSize`), the payload, then `tail` bytes.
Bytes MakeCore(size_t tagOffset, const Bytes& payload, uint32_t dataSize, size_t tail = 0x40) {
  Bytes core = Pattern(tagOffset, 0x11);
  core.insert(core.end(), kBiosTag, kBiosTag + 16);
  Bytes sizes(8);
  Put32(sizes, 0, 0x800000);
  Put32(sizes, 4, dataSize);
  core.insert(core.end(), sizes.begin(), sizes.end());
  core.insert(core.end(), payload.begin(), payload.end());
  Bytes t = Pattern(tail, 0x33);
  core.insert(core.end(), t.begin(), t.end());
  return core;
}

size_t Count(const Bytes& hay, const char* needle) {
  const size_t n = std::strlen(needle);
  size_t count = 0;
  for (auto it = hay.begin(); (it = std::search(it, hay.end(), needle, needle + n)) != hay.end();
       ++it)
    ++count;
  return count;
}

std::optional<size_t> Find(const Bytes& hay, const char* needle) {
  const auto it = std::search(hay.begin(), hay.end(), needle, needle + std::strlen(needle));
  if (it == hay.end()) return std::nullopt;
  return static_cast<size_t>(it - hay.begin());
}

// Boot-service hooks: the test bed's own service runs unless a hook takes
// the call.
EFI_IMAGE_LOAD g_RealLoadImage = nullptr;
EFI_IMAGE_START g_RealStartImage = nullptr;
EFI_HANDLE_PROTOCOL g_RealHandleProtocol = nullptr;
EFI_ALLOCATE_POOL g_RealAllocatePool = nullptr;
VOID* g_LoadSource = nullptr;
std::function<EFI_STATUS(EFI_HANDLE)> g_OnStart;
std::function<EFI_STATUS(EFI_HANDLE, EFI_GUID*, VOID**)> g_OnHandleProtocol;
bool g_StartReturned = false;    // the test bed's StartImage has returned
int g_FailAllocationNumber = 0;  // 1-based; 0 = none
int g_Allocations = 0;

EFI_STATUS EFIAPI HookLoadImage(BOOLEAN BootPolicy, EFI_HANDLE Parent, EFI_DEVICE_PATH* Path,
                                VOID* Source, UINTN Size, EFI_HANDLE* Handle) {
  g_LoadSource = Source;
  return g_RealLoadImage(BootPolicy, Parent, Path, Source, Size, Handle);
}
EFI_STATUS EFIAPI HookStartImage(EFI_HANDLE Handle, UINTN* ExitSize, CHAR16** ExitData) {
  if (g_OnStart) {
    const EFI_STATUS status = g_OnStart(Handle);
    if (EFI_ERROR(status)) return status;
  }
  const EFI_STATUS status = g_RealStartImage(Handle, ExitSize, ExitData);
  g_StartReturned = true;
  return status;
}
EFI_STATUS EFIAPI HookHandleProtocol(EFI_HANDLE Handle, EFI_GUID* Guid, VOID** Interface) {
  if (g_OnHandleProtocol) return g_OnHandleProtocol(Handle, Guid, Interface);
  return g_RealHandleProtocol(Handle, Guid, Interface);
}
EFI_STATUS EFIAPI HookAllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID** Buffer) {
  if (++g_Allocations == g_FailAllocationNumber) return EFI_OUT_OF_RESOURCES;
  return g_RealAllocatePool(Type, Size, Buffer);
}

class DriverLoaderTest : public TestBedTest {
 protected:
  void SetUp() override {
    TestBedTest::SetUp();
    // Launcher state left by an earlier test belongs to a test bed that is
    // gone: forget it without freeing.
    m_pbySavedArea = nullptr;
    m_bAreaSaved = FALSE;
    m_dwSavedAreaOffset = 0;
    m_dwSavedAreaSize = 0;
    m_hFlashCoreImage = nullptr;
    g_sFlashCoreContainer.AreaSize = kFlashCoreAreaSize;
    g_sFlashCoreContainer.DataSize = 0;

    EFI_BOOT_SERVICES* bs = Bed().BootServices();
    g_RealLoadImage = bs->LoadImage;
    g_RealStartImage = bs->StartImage;
    g_RealHandleProtocol = bs->HandleProtocol;
    g_RealAllocatePool = bs->AllocatePool;
    bs->LoadImage = HookLoadImage;
    bs->StartImage = HookStartImage;
    bs->HandleProtocol = HookHandleProtocol;
    bs->AllocatePool = HookAllocatePool;
    g_LoadSource = nullptr;
    g_StartReturned = false;
    g_OnStart = nullptr;
    g_OnHandleProtocol = nullptr;
    g_FailAllocationNumber = 0;
    g_Allocations = 0;
  }

  void TearDown() override {
    g_OnStart = nullptr;
    g_OnHandleProtocol = nullptr;
    g_FailAllocationNumber = 0;
    if (bed != nullptr) {
      DiscardSavedArea();
      if (m_hFlashCoreImage != nullptr) {
        EXPECT_EQ(gBS->UnloadImage(m_hFlashCoreImage), EFI_SUCCESS);
      }
    }
    m_hFlashCoreImage = nullptr;
    g_sFlashCoreContainer.DataSize = 0;
    TestBedTest::TearDown();
  }

  void Fill(const Bytes& data) {
    ASSERT_LE(data.size(), kFlashCoreAreaSize);
    std::memcpy(g_sFlashCoreContainer.Data, data.data(), data.size());
    g_sFlashCoreContainer.DataSize = static_cast<UINT32>(data.size());
  }

  // The built core with `payload` in its BIOS container; the offset of the
  // container's tag in *tagOffset.
  Bytes CoreWithPayload(const Bytes& payload, size_t* tagOffset) {
    Bytes core = ReadFile(FLASH_BUILD_DIR "/FlashCore.efi");
    if (core.empty()) return core;
    const std::optional<size_t> tag = Find(core, kBiosTag);
    EXPECT_TRUE(tag.has_value());
    if (!tag) return {};
    EXPECT_LE(payload.size(), Get32(core, *tag + 16)) << "the payload exceeds the BIOS area";
    std::copy(payload.begin(), payload.end(), core.begin() + *tag + 24);
    Put32(core, *tag + 20, static_cast<uint32_t>(payload.size()));
    *tagOffset = *tag;
    return core;
  }

  size_t LivePool() { return Bed().memory().LivePoolBlocks(); }
};

// --- CopyDriverImage ----------------------------------------------------

TEST_F(DriverLoaderTest, CopyIsAnExactRuntimePoolCopy) {
  const Bytes data = Pattern(0x1234, 0x5B);
  Fill(data);
  VOID* buffer = nullptr;
  UINTN size = 0;
  ASSERT_TRUE(CopyDriverImage(&buffer, &size));
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(size, data.size());
  EXPECT_EQ(Bed().memory().PoolSize(buffer), data.size());
  EXPECT_EQ(Bed().memory().PoolType(buffer), EfiRuntimeServicesData);
  EXPECT_EQ(std::memcmp(buffer, data.data(), data.size()), 0);
  EXPECT_FALSE(m_bAreaSaved);
  gBS->FreePool(buffer);
}

TEST_F(DriverLoaderTest, CopyRefusesEmptyAndOversizedContainers) {
  struct Case {
    const char* what;
    UINT32 areaSize;
    UINT32 dataSize;
  } cases[] = {
      {"empty", kFlashCoreAreaSize, 0},
      {"DataSize above the declared AreaSize", 0x100, 0x101},
      {"DataSize above the real capacity", 0xFFFFFFFF, kFlashCoreAreaSize + 1},
      {"DataSize far above both", 0x100, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    g_sFlashCoreContainer.AreaSize = c.areaSize;
    g_sFlashCoreContainer.DataSize = c.dataSize;
    const size_t before = Bed().memory().Stats().poolAllocations;
    VOID* buffer = reinterpret_cast<VOID*>(1);
    UINTN size = 77;
    EXPECT_FALSE(CopyDriverImage(&buffer, &size)) << c.what;
    EXPECT_EQ(buffer, nullptr) << c.what;
    EXPECT_EQ(size, 0u) << c.what;
    EXPECT_EQ(Bed().memory().Stats().poolAllocations, before) << c.what << ": allocated";
  }
}

TEST_F(DriverLoaderTest, CopyLeavesNothingAllocatedWhenPreparingFails) {
  Fill(MakeCore(0x40, MakeVolume(0x400, kBlankName), 0x400));
  const size_t live = LivePool();
  g_FailAllocationNumber = 2;  // the saved area's allocation
  VOID* buffer = nullptr;
  UINTN size = 0;
  EXPECT_FALSE(CopyDriverImage(&buffer, &size));
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(LivePool(), live);
  EXPECT_FALSE(m_bAreaSaved);
  EXPECT_EQ(m_pbySavedArea, nullptr);

  g_FailAllocationNumber = 0;
  g_Allocations = 0;
  ASSERT_TRUE(CopyDriverImage(&buffer, &size)) << "the same container without the failure";
  EXPECT_TRUE(m_bAreaSaved);
  gBS->FreePool(buffer);
}

// --- PrepareDriverImage ---------------------------------------------------

struct PrepareCase {
  const char* what;
  std::function<Bytes()> copy;
  bool saved;
  uint32_t offset = 0;  // of the region, from the start of the copy
  uint32_t size = 0;
};

void PrintTo(const PrepareCase& c, std::ostream* os) {
  *os << c.what;
}

class PrepareTest : public DriverLoaderTest, public ::testing::WithParamInterface<PrepareCase> {};

TEST_P(PrepareTest, BlanksExactlyTheRegionAndSavesIt) {
  const PrepareCase& c = GetParam();
  const Bytes original = c.copy();
  Bytes copy = original;
  ASSERT_TRUE(PrepareDriverImage(copy.data(), static_cast<UINT32>(copy.size()))) << c.what;
  ASSERT_EQ(m_bAreaSaved != FALSE, c.saved) << c.what;
  if (!c.saved) {
    EXPECT_EQ(copy, original) << c.what << ": changed without a find";
    EXPECT_EQ(m_pbySavedArea, nullptr) << c.what;
    return;
  }
  EXPECT_EQ(m_dwSavedAreaOffset, c.offset) << c.what;
  EXPECT_EQ(m_dwSavedAreaSize, c.size) << c.what;
  ASSERT_NE(m_pbySavedArea, nullptr);
  EXPECT_EQ(Bed().memory().PoolSize(m_pbySavedArea), c.size) << c.what;
  EXPECT_EQ(Bed().memory().PoolType(m_pbySavedArea), EfiRuntimeServicesData) << c.what;
  EXPECT_EQ(std::memcmp(m_pbySavedArea, original.data() + c.offset, c.size), 0) << c.what;
  for (size_t i = 0; i < copy.size(); ++i) {
    const bool inside = i >= c.offset && i < size_t{c.offset} + c.size;
    if (inside) {
      ASSERT_EQ(copy[i], 0xFF) << c.what << ": byte " << i << " inside the region";
    } else {
      ASSERT_EQ(copy[i], original[i]) << c.what << ": byte " << i << " outside the region";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Copies, PrepareTest,
    ::testing::Values(
        PrepareCase{"no BIOS container", [] { return Pattern(0x800, 1); }, false},
        PrepareCase{"a payload without the file",
                    [] {
                      const Bytes p = MakeVolume(0x400, kOtherName);
                      return MakeCore(0x40, p, static_cast<uint32_t>(p.size()));
                    },
                    false},
        // The region starts a container header (24 bytes) ahead of the volume:
        // tag offset + volume offset within the payload.
        PrepareCase{"a volume inside the payload, tag at an odd offset",
                    [] {
                      const Bytes p = Concat({Pattern(0x60, 9), MakeVolume(0x400, kBlankName)});
                      return MakeCore(0x33, p, static_cast<uint32_t>(p.size()));
                    },
                    true, 0x33 + 0x60, 0x400},
        PrepareCase{"a volume at the payload's start: the region covers the header",
                    [] {
                      const Bytes p = MakeVolume(0x200, kBlankName);
                      return MakeCore(0x100, p, static_cast<uint32_t>(p.size()));
                    },
                    true, 0x100, 0x200},
        PrepareCase{"the second volume holds the file",
                    [] {
                      const Bytes p =
                          Concat({MakeVolume(0x300, kOtherName), MakeVolume(0x200, kBlankName)});
                      return MakeCore(0x20, p, static_cast<uint32_t>(p.size()));
                    },
                    true, 0x20 + 0x300, 0x200},
        PrepareCase{"the file in the NV-data volume",
                    [] {
                      const Bytes p = MakeVolume(0x400, kBlankName, kNvDataFs);
                      return MakeCore(0x40, p, static_cast<uint32_t>(p.size()));
                    },
                    false},
        PrepareCase{"a volume behind DataSize is not searched",
                    [] {
                      const Bytes p = Concat({Pattern(0x100, 3), MakeVolume(0x200, kBlankName)});
                      return MakeCore(0x40, p, 0x100);
                    },
                    false},
        PrepareCase{"a volume cut by DataSize is not searched",
                    [] {
                      const Bytes p = MakeVolume(0x200, kBlankName);
                      return MakeCore(0x40, p, 0x1FF);
                    },
                    false},
        PrepareCase{"DataSize beyond the copy: the part present is walked",
                    [] {
                      const Bytes p = Concat({Pattern(0x80, 3), MakeVolume(0x200, kBlankName)});
                      return MakeCore(0x40, p, 0x7FFFFFF0, 0x10);
                    },
                    true, 0x40 + 0x80, 0x200},
        PrepareCase{"DataSize beyond the copy and the volume cut by the copy's end",
                    [] {
                      Bytes p = Concat({Pattern(0x80, 3), MakeVolume(0x200, kBlankName)});
                      p.resize(p.size() - 8);
                      return MakeCore(0x40, p, 0x7FFFFFF0, 0);
                    },
                    false},
        PrepareCase{"a tag whose header is cut by the copy's end",
                    [] {
                      Bytes c = Pattern(0x100, 5);
                      c.insert(c.end(), kBiosTag, kBiosTag + 16);
                      c.insert(c.end(), {0, 0, 0x80, 0});  // AreaSize, then the end
                      return c;
                    },
                    false},
        PrepareCase{"a header without any payload bytes",
                    [] { return MakeCore(0x100, {}, 0x400, 0); }, false}));

TEST_F(DriverLoaderTest, PrepareFreesTheCopySavedByAnEarlierCall) {
  const Bytes p = MakeVolume(0x200, kBlankName);
  Bytes copy = MakeCore(0x40, p, static_cast<uint32_t>(p.size()));
  const Bytes original = copy;
  const size_t live = LivePool();
  ASSERT_TRUE(PrepareDriverImage(copy.data(), static_cast<UINT32>(copy.size())));
  EXPECT_EQ(LivePool(), live + 1);
  copy = original;
  ASSERT_TRUE(PrepareDriverImage(copy.data(), static_cast<UINT32>(copy.size())));
  EXPECT_EQ(LivePool(), live + 1) << "the first saved copy leaked";
  // A copy without the file also drops the earlier saved region.
  Bytes plain = Pattern(0x400, 2);
  ASSERT_TRUE(PrepareDriverImage(plain.data(), static_cast<UINT32>(plain.size())));
  EXPECT_FALSE(m_bAreaSaved);
  EXPECT_EQ(LivePool(), live);
}

TEST_F(DriverLoaderTest, PrepareFailsWhenTheSavedCopyCannotBeAllocated) {
  const Bytes p = MakeVolume(0x200, kBlankName);
  Bytes copy = MakeCore(0x40, p, static_cast<uint32_t>(p.size()));
  const Bytes original = copy;
  g_FailAllocationNumber = 1;
  EXPECT_FALSE(PrepareDriverImage(copy.data(), static_cast<UINT32>(copy.size())));
  EXPECT_FALSE(m_bAreaSaved);
  EXPECT_EQ(copy, original) << "blanked without a saved copy";
}

// --- RestoreDriverImage ---------------------------------------------------

TEST_F(DriverLoaderTest, RestoreWritesTheRegionBackOnlyWhenItFitsTheImage) {
  struct Case {
    const char* what;
    uint32_t offset, size, imageSize;
    bool ok;
  } cases[] = {
      {"inside", 0x40, 0x100, 0x400, true},
      {"ending exactly at the image end", 0x300, 0x100, 0x400, true},
      {"offset plus length past the end, the length alone fits", 0x301, 0x100, 0x400, false},
      {"length larger than the image", 0, 0x401, 0x400, false},
      {"offset past the end", 0x500, 0x10, 0x400, false},
      {"offset near 4 GiB", 0xFFFFFFF0, 0x20, 0x400, false},
  };
  for (const Case& c : cases) {
    VOID* saved = nullptr;
    ASSERT_EQ(gBS->AllocatePool(EfiRuntimeServicesData, c.size, &saved), EFI_SUCCESS);
    std::memset(saved, 0x3C, c.size);
    const size_t live = LivePool();
    m_pbySavedArea = static_cast<UINT8*>(saved);
    m_bAreaSaved = TRUE;
    m_dwSavedAreaOffset = c.offset;
    m_dwSavedAreaSize = c.size;

    // The image buffer has room behind imageSize, so a write past it would
    // show (and not crash).
    Bytes image(c.imageSize + 0x800, 0xFF);
    EXPECT_EQ(RestoreDriverImage(image.data(), c.imageSize) != FALSE, c.ok) << c.what;
    for (size_t i = 0; i < image.size(); ++i) {
      const bool written = c.ok && i >= c.offset && i < size_t{c.offset} + c.size;
      ASSERT_EQ(image[i], written ? 0x3C : 0xFF) << c.what << ": byte " << i;
    }
    EXPECT_FALSE(m_bAreaSaved) << c.what;
    EXPECT_EQ(m_pbySavedArea, nullptr) << c.what;
    EXPECT_EQ(LivePool(), live - 1) << c.what << ": the saved copy is freed either way";
  }
}

TEST_F(DriverLoaderTest, RestoreWithNothingSavedOrNoCopy) {
  Bytes image(0x100, 0x77);
  EXPECT_TRUE(RestoreDriverImage(image.data(), 0x100));
  EXPECT_EQ(image, Bytes(0x100, 0x77));

  // Marked as saved, but the copy is missing.
  m_bAreaSaved = TRUE;
  m_dwSavedAreaOffset = 0;
  m_dwSavedAreaSize = 0x10;
  EXPECT_FALSE(RestoreDriverImage(image.data(), 0x100));
  EXPECT_EQ(image, Bytes(0x100, 0x77));

  // A copy, but no image.
  VOID* saved = nullptr;
  ASSERT_EQ(gBS->AllocatePool(EfiRuntimeServicesData, 0x10, &saved), EFI_SUCCESS);
  m_pbySavedArea = static_cast<UINT8*>(saved);
  m_bAreaSaved = TRUE;
  m_dwSavedAreaSize = 0x10;
  EXPECT_FALSE(RestoreDriverImage(nullptr, 0x100));
  EXPECT_EQ(m_pbySavedArea, nullptr);
}

// --- LoadDriverFromBuffer -------------------------------------------------

TEST_F(DriverLoaderTest, EmptyContainerIsStageOne) {
  const size_t before = Bed().memory().Stats().poolAllocations;
  UINTN stage = 0;
  EXPECT_EQ(LoadDriverFromBuffer(Bed().HostImageHandle(), &stage), EFI_NOT_FOUND);
  EXPECT_EQ(stage, kLoadStageEmptyContainer);
  EXPECT_EQ(m_hFlashCoreImage, nullptr);
  EXPECT_EQ(Bed().memory().Stats().poolAllocations, before);
}

TEST_F(DriverLoaderTest, OversizedContainerIsStageTwo) {
  g_sFlashCoreContainer.AreaSize = 0x100;
  g_sFlashCoreContainer.DataSize = 0x200;
  UINTN stage = 0;
  EXPECT_EQ(LoadDriverFromBuffer(Bed().HostImageHandle(), &stage), EFI_LOAD_ERROR);
  EXPECT_EQ(stage, kLoadStagePrepareFailed);
  EXPECT_EQ(g_LoadSource, nullptr) << "LoadImage was called";
}

TEST_F(DriverLoaderTest, DataThatIsNoImageIsStageThree) {
  const Bytes p = MakeVolume(0x200, kBlankName);
  Fill(MakeCore(0x40, p, static_cast<uint32_t>(p.size())));
  const size_t live = LivePool();
  UINTN stage = 0;
  const EFI_STATUS status = LoadDriverFromBuffer(Bed().HostImageHandle(), &stage);
  EXPECT_TRUE(EFI_ERROR(status));
  EXPECT_EQ(stage, kLoadStageLoadImage);
  EXPECT_EQ(m_hFlashCoreImage, nullptr);
  ASSERT_NE(g_LoadSource, nullptr);
  EXPECT_FALSE(Bed().memory().PoolSize(g_LoadSource).has_value()) << "the copy was not freed";
  EXPECT_EQ(m_pbySavedArea, nullptr);
  EXPECT_EQ(LivePool(), live);
}

// The real core with a payload whose second volume holds the file.
class RealCoreTest : public DriverLoaderTest {
 protected:
  void SetUp() override {
    DriverLoaderTest::SetUp();
    payload_ = Concat({Pattern(0x1000, 4), MakeVolume(0x800, kOtherName),
                       MakeVolume(0x1000, kBlankName), Pattern(0x100, 6)});
    core_ = CoreWithPayload(payload_, &tag_);
    ASSERT_FALSE(core_.empty()) << FLASH_BUILD_DIR "/FlashCore.efi is missing";
    region_ = tag_ + 0x1000 + 0x800;
    regionSize_ = 0x1000;
    Fill(core_);
  }

  const UINT8* ImageBase(EFI_HANDLE handle) {
    EFI_LOADED_IMAGE_PROTOCOL* loaded = Bed().images().LoadedImage(handle);
    return loaded ? static_cast<const UINT8*>(loaded->ImageBase) : nullptr;
  }

  Bytes payload_, core_;
  size_t tag_ = 0, region_ = 0, regionSize_ = 0;
};

TEST_F(RealCoreTest, LoaderSeesTheRegionBlankAndTheStartedCoreHoldsItAgain) {
  bool checkedAtStart = false;
  g_OnStart = [&](EFI_HANDLE handle) {
    const UINT8* base = ImageBase(handle);
    EXPECT_NE(base, nullptr);
    if (base == nullptr) return EFI_SUCCESS;
    checkedAtStart = true;
    EXPECT_TRUE(std::all_of(base + region_, base + region_ + regionSize_, [](UINT8 b) {
      return b == 0xFF;
    })) << "the loaded image does not hold the blanked region";
    EXPECT_EQ(
        std::memcmp(base + region_ + regionSize_, core_.data() + region_ + regionSize_, 0x100), 0)
        << "bytes behind the region changed";
    return EFI_SUCCESS;
  };

  UINTN stage = 99;
  ASSERT_EQ(LoadDriverFromBuffer(Bed().HostImageHandle(), &stage), EFI_SUCCESS);
  EXPECT_EQ(stage, 99u) << "a stage was set on success";
  EXPECT_TRUE(checkedAtStart);
  ASSERT_NE(m_hFlashCoreImage, nullptr);
  const UINT8* base = ImageBase(m_hFlashCoreImage);
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(std::memcmp(base + region_, core_.data() + region_, regionSize_), 0)
      << "the saved bytes were not written back";
  // The region is measured from the tag: it starts at the volume's offset in
  // the payload counted from the tag, and so ends 24 bytes before the volume
  // does; the volume's last 24 bytes were never blanked.
  EXPECT_EQ(m_pbySavedArea, nullptr);
  EXPECT_FALSE(m_bAreaSaved);
  ASSERT_NE(g_LoadSource, nullptr);
  EXPECT_FALSE(Bed().memory().PoolSize(g_LoadSource).has_value()) << "the copy was not freed";
}

TEST_F(RealCoreTest, CoreWithoutTheFileIsLoadedUnchanged) {
  const Bytes payload = Concat({Pattern(0x1000, 4), MakeVolume(0x800, kOtherName)});
  size_t tag = 0;
  const Bytes core = CoreWithPayload(payload, &tag);
  Fill(core);
  g_OnStart = [&](EFI_HANDLE handle) {
    const UINT8* base = ImageBase(handle);
    EXPECT_NE(base, nullptr);
    if (base != nullptr) {
      EXPECT_EQ(std::memcmp(base + tag, core.data() + tag, 24 + payload.size()), 0);
    }
    return EFI_SUCCESS;
  };
  UINTN stage = 0;
  ASSERT_EQ(LoadDriverFromBuffer(Bed().HostImageHandle(), &stage), EFI_SUCCESS);
  EXPECT_FALSE(m_bAreaSaved);
}

TEST_F(RealCoreTest, StartImageFailureIsStageFour) {
  g_OnStart = [](EFI_HANDLE) { return EFI_DEVICE_ERROR; };
  const size_t live = LivePool();
  UINTN stage = 0;
  EXPECT_EQ(LoadDriverFromBuffer(Bed().HostImageHandle(), &stage), EFI_DEVICE_ERROR);
  EXPECT_EQ(stage, kLoadStageStartImage);
  EXPECT_NE(m_hFlashCoreImage, nullptr) << "the loaded image is left for UnloadImage";
  EXPECT_EQ(m_pbySavedArea, nullptr);
  EXPECT_FALSE(Bed().memory().PoolSize(g_LoadSource).has_value());
  EXPECT_EQ(LivePool(), live);
}

TEST_F(RealCoreTest, LoadedImageLookupFailureIsStageFour) {
  // Only the launcher's own lookup after StartImage fails, not the core's.
  g_OnHandleProtocol = [](EFI_HANDLE handle, EFI_GUID* guid, VOID** iface) {
    EFI_GUID loaded = EFI_LOADED_IMAGE_PROTOCOL_GUID;
    if (g_StartReturned && handle == m_hFlashCoreImage &&
        std::memcmp(guid, &loaded, sizeof(loaded)) == 0)
      return EFI_UNSUPPORTED;
    return g_RealHandleProtocol(handle, guid, iface);
  };
  UINTN stage = 0;
  EXPECT_EQ(LoadDriverFromBuffer(Bed().HostImageHandle(), &stage), EFI_UNSUPPORTED);
  EXPECT_EQ(stage, kLoadStageStartImage);
  EXPECT_EQ(m_pbySavedArea, nullptr);
}

TEST_F(RealCoreTest, RegionOutsideTheLoadedImageIsALoadErrorWithoutStage) {
  // The loaded image reports a size that ends inside the region.
  static EFI_LOADED_IMAGE_PROTOCOL shrunk;
  const UINT64 shortSize = region_ + regionSize_ - 1;
  g_OnHandleProtocol = [&](EFI_HANDLE handle, EFI_GUID* guid, VOID** iface) {
    const EFI_STATUS status = g_RealHandleProtocol(handle, guid, iface);
    EFI_GUID loaded = EFI_LOADED_IMAGE_PROTOCOL_GUID;
    if (!EFI_ERROR(status) && g_StartReturned && handle == m_hFlashCoreImage &&
        std::memcmp(guid, &loaded, sizeof(loaded)) == 0) {
      shrunk = *static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(*iface);
      shrunk.ImageSize = shortSize;
      *iface = &shrunk;
    }
    return status;
  };
  UINTN stage = 55;
  EXPECT_EQ(LoadDriverFromBuffer(Bed().HostImageHandle(), &stage), EFI_LOAD_ERROR);
  EXPECT_EQ(stage, 55u);
  EXPECT_EQ(m_pbySavedArea, nullptr);
  const UINT8* base = ImageBase(m_hFlashCoreImage);
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(base[region_ + regionSize_ - 1], 0xFF) << "written past the reported image size";
}

// --- The container in the built launcher --------------------------------

TEST(BuiltLauncher, CarriesOneEmptyCoreContainerOfTheConfiguredCapacity) {
  const Bytes image = ReadFile(FLASH_BUILD_DIR "/FlashLauncher.efi");
  ASSERT_FALSE(image.empty()) << FLASH_BUILD_DIR "/FlashLauncher.efi is missing";
  EXPECT_EQ(Count(image, kDriverTag), 1u);
  // The core's BIOS tag is built at run time: the launcher holds none.
  EXPECT_EQ(Count(image, kBiosTag), 0u);
  const std::optional<size_t> tag = Find(image, kDriverTag);
  ASSERT_TRUE(tag.has_value());
  ASSERT_LE(*tag + 24, image.size());
  EXPECT_EQ(Get32(image, *tag + 16), kFlashCoreAreaSize);
  EXPECT_EQ(Get32(image, *tag + 20), 0u);
  // The data area is initialised data of the file, not zero-fill memory.
  EXPECT_LE(*tag + 24 + kFlashCoreAreaSize, image.size());
}

}  // namespace
