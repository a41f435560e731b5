// Loading, starting and unloading PE images in the test bed, with the real
// TestImage.efi: its effects, its status, the UEFI rules for what stays
// loaded, and a table of corruptions of the file that must be refused.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "console/efi_globals.h"
#include "sim/uefi/clock.h"
#include "sim/uefi/console_out.h"
#include "host/guid_text.h"
#include "sim/uefi/image_loader.h"
#include "sim/uefi/io_trap.h"
#include "sim/uefi/memory.h"
#include "host/pe_file.h"
#include "sim/uefi/variable_store.h"
#include "tests/support/testbed_fixture.h"
#include "tests/support/test_bytes.h"

namespace {

const EFI_GUID kVendor = {
    0x5E1A7C3B, 0x9D24, 0x4F6E, {0x8B, 0x71, 0x2C, 0x0D, 0x9E, 0x4A, 0x6F, 0x13}};
EFI_GUID LoadedImageGuid() {
  EFI_GUID g = EFI_LOADED_IMAGE_PROTOCOL_GUID;
  return g;
}

#pragma pack(push, 1)
struct TestImageReport {
  uint64_t imageBase;
  uint64_t imageSize;
  uint32_t imageCodeType;
  uint32_t imageDataType;
  uint64_t parentHandle;
  uint64_t entryAddress;
  uint64_t poolAddress;
  uint64_t pageAddress;
  uint64_t ioRax;
  uint64_t ioRbx;
};
struct TestImageIo {
  uint16_t port;
  uint32_t rax;
  uint32_t rbx;
};
#pragma pack(pop)

enum Mode : uint32_t { kReturn = 0, kExit = 1, kPortOut = 2, kSetUnload = 3, kExitWithData = 4 };

using testbytes::ReadFile;

const std::vector<uint8_t>& TestImageFile() {
  static const std::vector<uint8_t> file = ReadFile(FLASH_BUILD_DIR "/TestImage.efi");
  return file;
}

using testbytes::Get16;
using testbytes::Put16;
using testbytes::Put32;
using testbytes::Put64;

// File offsets of the header fields the corruptions touch.
struct Layout {
  size_t pe, coff, opt, sections;
  explicit Layout(const std::vector<uint8_t>& f) {
    std::memcpy(&pe, &f[0x3C], 4);
    pe &= 0xFFFFFFFF;
    coff = pe + 4;
    opt = coff + 20;
    sections = opt + Get16(f, coff + 16);
  }
  size_t Section(size_t i) const { return sections + 40 * i; }
  size_t RelocDirectory() const { return opt + 112 + 8 * host::kPeDirectoryBaseReloc; }
};

class ImageTest : public TestBedTest {
 protected:
  void SetUp() override {
    TestBedTest::SetUp();
    ASSERT_FALSE(TestImageFile().empty()) << "TestImage.efi missing in " FLASH_BUILD_DIR;
    ASSERT_EQ(host::ParsePe(TestImageFile().data(), TestImageFile().size(), &pe, nullptr),
              host::PeResult::kOk);
  }

  void SetVariable(const std::u16string& name, const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    Bed().variables().Put(name, kVendor, EFI_VARIABLE_BOOTSERVICE_ACCESS,
                          std::vector<uint8_t>(p, p + size));
  }
  void SetMode(uint32_t mode) { SetVariable(u"TestImageMode", &mode, sizeof mode); }
  void SetStatus(const std::u16string& name, EFI_STATUS status) {
    const uint64_t v = status;
    SetVariable(name, &v, sizeof v);
  }

  TestImageReport Report() {
    TestImageReport r{};
    const auto found = Bed().variables().Find(u"TestImageReport", kVendor);
    EXPECT_TRUE(found.has_value()) << "the image wrote no report";
    if (found) {
      EXPECT_EQ(found->data.size(), sizeof r);
      std::memcpy(&r, found->data.data(), std::min(sizeof r, found->data.size()));
    }
    return r;
  }

  // LoadImage through the boot-services table, as an image would call it.
  EFI_STATUS Load(std::vector<uint8_t> file, EFI_HANDLE* handle) {
    *handle = nullptr;
    return gBS->LoadImage(FALSE, gImageHandle, nullptr, file.data(), file.size(), handle);
  }

  EFI_LOADED_IMAGE_PROTOCOL* Loaded(EFI_HANDLE h) {
    VOID* li = nullptr;
    EFI_GUID guid = LoadedImageGuid();
    return gBS->HandleProtocol(h, &guid, &li) == EFI_SUCCESS
               ? static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(li)
               : nullptr;
  }

  std::string Console() { return Bed().conOut().TranscriptText(); }

  std::vector<uint8_t> AsDriver() {
    std::vector<uint8_t> f = TestImageFile();
    Put16(f, Layout(f).opt + 68, host::kPeSubsystemEfiBootServiceDriver);
    return f;
  }

  host::PeImage pe;
};

TEST_F(ImageTest, LoadsMapsAndDescribesTheImageBeforeItStarts) {
  const sim::MemoryStats before = Bed().memory().Stats();
  EFI_HANDLE h;
  ASSERT_EQ(Load(TestImageFile(), &h), EFI_SUCCESS) << Bed().images().LastLoadError();
  EFI_LOADED_IMAGE_PROTOCOL* li = Loaded(h);
  ASSERT_NE(li, nullptr);
  const auto base = reinterpret_cast<uint64_t>(li->ImageBase);
  EXPECT_EQ(base % 4096, 0u);
  EXPECT_TRUE(Bed().memory().IsAllocated(base, li->ImageSize));
  EXPECT_EQ(li->ImageSize, pe.sizeOfImage);
  EXPECT_EQ(li->ImageCodeType, EfiLoaderCode);
  EXPECT_EQ(li->ImageDataType, EfiLoaderData);
  EXPECT_EQ(li->ParentHandle, Bed().HostImageHandle());
  EXPECT_EQ(li->SystemTable, Bed().SystemTable());
  EXPECT_EQ(li->Unload, nullptr);
  EXPECT_EQ(Bed().memory().PageType(base), EfiLoaderCode);
  // Headers and every section sit at their RVAs.
  const std::vector<uint8_t>& file = TestImageFile();
  EXPECT_EQ(std::memcmp(li->ImageBase, file.data(), pe.sizeOfHeaders), 0);
  for (const host::PeSection& s : pe.sections) {
    const uint32_t n = std::min(s.sizeOfRawData, s.MappedSize());
    EXPECT_EQ(std::memcmp(static_cast<uint8_t*>(li->ImageBase) + s.virtualAddress,
                          file.data() + s.pointerToRawData, n),
              0)
        << s.name;
  }
  EXPECT_EQ(Bed().memory().LivePages(), before.livePages + (pe.sizeOfImage + 4095) / 4096);

  // Unloading an image that never started needs no Unload function.
  EXPECT_EQ(gBS->UnloadImage(h), EFI_SUCCESS);
  EXPECT_EQ(Loaded(h), nullptr);
  EXPECT_EQ(Bed().memory().LivePages(), before.livePages);
  EXPECT_EQ(Bed().images().LoadedCount(), 0u);
}

TEST_F(ImageTest, RunsTheImageAndSeesWhatItDid) {
  const sim::MemoryStats before = Bed().memory().Stats();
  const uint64_t clockBefore = Bed().clock().NowMicroseconds();
  EFI_HANDLE h;
  ASSERT_EQ(Load(TestImageFile(), &h), EFI_SUCCESS);
  const uint64_t base = reinterpret_cast<uint64_t>(Loaded(h)->ImageBase);

  EXPECT_EQ(gBS->StartImage(h, nullptr, nullptr), EFI_SUCCESS) << Console();

  EXPECT_NE(Console().find("TestImage: started\r\n"), std::string::npos) << Console();
  EXPECT_NE(Console().find("TestImage: done\r\n"), std::string::npos) << Console();
  EXPECT_EQ(Console().find("failed"), std::string::npos) << Console();
  const TestImageReport r = Report();
  EXPECT_EQ(r.imageBase, base);
  EXPECT_EQ(r.imageSize, pe.sizeOfImage);
  EXPECT_EQ(r.imageCodeType, static_cast<uint32_t>(EfiLoaderCode));
  EXPECT_EQ(r.parentHandle, reinterpret_cast<uint64_t>(Bed().HostImageHandle()));
  EXPECT_GT(r.entryAddress, base);  // efi_main runs from the mapped image
  EXPECT_LT(r.entryAddress, base + pe.sizeOfImage);
  EXPECT_NE(r.poolAddress, 0u);
  EXPECT_GE(r.poolAddress, 0x100000000ull) << "the image's pool lies above 4 GiB";
  EXPECT_NE(r.pageAddress, 0u);
  EXPECT_LE(r.pageAddress + 2 * 4096 - 1, 0x00FFFFFFull);
  EXPECT_EQ(Bed().clock().NowMicroseconds() - clockBefore, 1500u);

  // An application is unloaded when it returns; it freed what it took.
  EXPECT_EQ(Loaded(h), nullptr);
  EXPECT_EQ(Bed().images().LoadedCount(), 0u);
  const sim::MemoryStats after = Bed().memory().Stats();
  EXPECT_EQ(after.livePages, before.livePages);
  EXPECT_EQ(after.livePoolBlocks, before.livePoolBlocks);
  EXPECT_EQ(after.poolAllocations, before.poolAllocations + 1);
}

TEST_F(ImageTest, ReturnsTheStatusItWasGiven) {
  struct Case {
    Mode mode;
    EFI_STATUS status;
  };
  const Case cases[] = {
      {kReturn, EFI_SUCCESS}, {kReturn, EFI_WARN_UNKNOWN_GLYPH}, {kReturn, EFI_ACCESS_DENIED},
      {kExit, EFI_SUCCESS},   {kExit, EFI_WARN_DELETE_FAILURE},  {kExit, EFI_VOLUME_CORRUPTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " status " + std::to_string(c.status));
    Bed().conOut().ClearTranscript();
    SetMode(c.mode);
    SetStatus(u"TestImageStatus", c.status);
    EFI_HANDLE h;
    ASSERT_EQ(Load(TestImageFile(), &h), EFI_SUCCESS);
    EXPECT_EQ(gBS->StartImage(h, nullptr, nullptr), c.status);
    EXPECT_NE(Console().find("TestImage: done"), std::string::npos) << Console();
    EXPECT_EQ(Console().find("after Exit"), std::string::npos) << Console();
    EXPECT_EQ(Loaded(h), nullptr);
  }
  EXPECT_EQ(Bed().memory().LivePages(), 0u);
}

TEST_F(ImageTest, ExitDataGoesToTheCallerOrIsFreed) {
  SetMode(kExitWithData);
  SetStatus(u"TestImageStatus", EFI_ABORTED);
  const std::u16string text = u"TestImage exit data";
  EFI_HANDLE h;
  ASSERT_EQ(Load(TestImageFile(), &h), EFI_SUCCESS);
  UINTN size = 0;
  CHAR16* data = nullptr;
  EXPECT_EQ(gBS->StartImage(h, &size, &data), EFI_ABORTED);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(size, (text.size() + 1) * 2);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(data)), text);
  EXPECT_EQ(Bed().memory().LivePoolBlocks(), 1u) << "the caller owns the exit data";
  EXPECT_EQ(gBS->FreePool(data), EFI_SUCCESS);

  ASSERT_EQ(Load(TestImageFile(), &h), EFI_SUCCESS);
  EXPECT_EQ(gBS->StartImage(h, nullptr, nullptr), EFI_ABORTED);
  EXPECT_EQ(Bed().memory().LivePoolBlocks(), 0u) << "exit data nobody asked for was not freed";
}

TEST_F(ImageTest, ADriverStaysUntilItsUnloadAgrees) {
  const size_t pagesBefore = Bed().memory().LivePages();
  // Without an Unload function a started driver cannot be unloaded.
  EFI_HANDLE plain;
  ASSERT_EQ(Load(AsDriver(), &plain), EFI_SUCCESS);
  ASSERT_EQ(gBS->StartImage(plain, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_NE(Loaded(plain), nullptr);
  EXPECT_EQ(Loaded(plain)->ImageCodeType, EfiBootServicesCode);
  EXPECT_EQ(Loaded(plain)->ImageDataType, EfiBootServicesData);
  EXPECT_EQ(gBS->UnloadImage(plain), EFI_UNSUPPORTED);
  EXPECT_NE(Loaded(plain), nullptr);

  // With one, its status decides.
  SetMode(kSetUnload);
  EFI_HANDLE h;
  ASSERT_EQ(Load(AsDriver(), &h), EFI_SUCCESS);
  ASSERT_EQ(gBS->StartImage(h, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_NE(Loaded(h), nullptr);
  EXPECT_NE(Loaded(h)->Unload, nullptr);
  SetStatus(u"TestImageUnloadStatus", EFI_ACCESS_DENIED);
  EXPECT_EQ(gBS->UnloadImage(h), EFI_ACCESS_DENIED);
  EXPECT_TRUE(Bed().variables().Exists(u"TestImageUnloaded", kVendor));
  EXPECT_NE(Loaded(h), nullptr) << "an image whose Unload failed must stay loaded";
  SetStatus(u"TestImageUnloadStatus", EFI_SUCCESS);
  EXPECT_EQ(gBS->UnloadImage(h), EFI_SUCCESS);
  EXPECT_EQ(Loaded(h), nullptr);
  EXPECT_EQ(gBS->UnloadImage(h), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bed().memory().LivePages(), pagesBefore + (pe.sizeOfImage + 4095) / 4096)
      << "only the first driver should still hold pages";
}

TEST_F(ImageTest, ADriverThatFailsIsUnloaded) {
  SetStatus(u"TestImageStatus", EFI_DEVICE_ERROR);
  EFI_HANDLE h;
  ASSERT_EQ(Load(AsDriver(), &h), EFI_SUCCESS);
  EXPECT_EQ(gBS->StartImage(h, nullptr, nullptr), EFI_DEVICE_ERROR);
  EXPECT_EQ(Loaded(h), nullptr);
  EXPECT_EQ(Bed().memory().LivePages(), 0u);
}

TEST_F(ImageTest, RefusesCallsOnHandlesThatAreNotLoadedImages) {
  EFI_HANDLE h;
  ASSERT_EQ(Load(AsDriver(), &h), EFI_SUCCESS);
  ASSERT_EQ(gBS->StartImage(h, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(gBS->StartImage(h, nullptr, nullptr), EFI_INVALID_PARAMETER) << "started twice";
  EXPECT_EQ(gBS->StartImage(Bed().HostImageHandle(), nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gBS->StartImage(nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gBS->UnloadImage(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gBS->UnloadImage(Bed().FileSystemHandle()), EFI_INVALID_PARAMETER);

  // The parent must be an image.
  std::vector<uint8_t> file = TestImageFile();
  EFI_HANDLE child = nullptr;
  EXPECT_EQ(
      gBS->LoadImage(FALSE, Bed().FileSystemHandle(), nullptr, file.data(), file.size(), &child),
      EFI_INVALID_PARAMETER);
  EXPECT_EQ(child, nullptr);
  EXPECT_EQ(gBS->LoadImage(FALSE, gImageHandle, nullptr, file.data(), file.size(), nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_TRUE(TakeErrors().empty());

  // Loading from a device path is not something the test bed does: said so.
  EXPECT_EQ(gBS->LoadImage(FALSE, gImageHandle, nullptr, nullptr, 0, &child), EFI_NOT_FOUND);
  EXPECT_EQ(TakeErrors().size(), 1u);
  // Exit for code that is not a running image.
  EXPECT_EQ(gBS->Exit(gImageHandle, EFI_SUCCESS, 0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(TakeErrors().size(), 1u);
}

TEST_F(ImageTest, ExitOfALoadedImageThatNeverStartedUnloadsIt) {
  EFI_HANDLE h;
  ASSERT_EQ(Load(TestImageFile(), &h), EFI_SUCCESS);
  EXPECT_EQ(gBS->Exit(h, EFI_ABORTED, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Loaded(h), nullptr);
  EXPECT_EQ(Bed().memory().LivePages(), 0u);
}

TEST_F(ImageTest, AnInterfaceLeftInAnUnloadedImageIsReportedAndRemoved) {
  EFI_HANDLE h;
  ASSERT_EQ(Load(TestImageFile(), &h), EFI_SUCCESS);
  auto* inside = static_cast<uint8_t*>(Loaded(h)->ImageBase) + 0x800;
  EFI_GUID guid = {0x11111111, 0x2222, 0x3333, {4, 4, 5, 5, 6, 6, 7, 7}};
  EFI_HANDLE other = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&other, &guid, EFI_NATIVE_INTERFACE, inside),
            EFI_SUCCESS);
  ASSERT_EQ(gBS->UnloadImage(h), EFI_SUCCESS);
  const std::vector<std::string> errors = TakeErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find(host::GuidToString(guid)), std::string::npos) << errors[0];
  VOID* found = nullptr;
  EXPECT_EQ(gBS->LocateProtocol(&guid, nullptr, &found), EFI_NOT_FOUND);
}

TEST_F(ImageTest, AnOutOfTheImageReachesThePortHandler) {
  sim::IoTrapFrame seen{};
  int calls = 0;
  sim::ScopedIoHandler handler([&](sim::IoTrapFrame& f) {
    seen = f;
    ++calls;
    f.rax = 0x00C0FFEE;
    f.rbx = 0x0BADF00D;
  });
  SetMode(kPortOut);
  const TestImageIo io = {0xB2, 0x4400A5, 0x12345678};
  SetVariable(u"TestImageIo", &io, sizeof io);
  EFI_HANDLE h;
  ASSERT_EQ(Load(TestImageFile(), &h), EFI_SUCCESS);
  const uint64_t base = reinterpret_cast<uint64_t>(Loaded(h)->ImageBase);
  ASSERT_EQ(gBS->StartImage(h, nullptr, nullptr), EFI_SUCCESS) << Console();
  ASSERT_EQ(calls, 1);
  EXPECT_TRUE(seen.out);
  EXPECT_EQ(seen.port, 0xB2);
  EXPECT_EQ(seen.width, 1);
  EXPECT_EQ(seen.value, 0xA5u);
  EXPECT_EQ(seen.rax & 0xFFFFFFFF, 0x4400A5u);
  EXPECT_EQ(seen.rbx & 0xFFFFFFFF, 0x12345678u);
  EXPECT_GE(seen.rip, base);
  EXPECT_LT(seen.rip, base + pe.sizeOfImage);
  const TestImageReport r = Report();
  EXPECT_EQ(r.ioRax, 0x00C0FFEEu);
  EXPECT_EQ(r.ioRbx, 0x0BADF00Du);
}

TEST_F(ImageTest, AppliesDir64RelocationsAtTheLoadAddress) {
  // Turn the image's padding relocation block into one DIR64 fixup of a
  // value placed in the header padding.
  std::vector<uint8_t> f = TestImageFile();
  const host::PeDirectory reloc = pe.Directory(host::kPeDirectoryBaseReloc);
  ASSERT_GE(reloc.size, 12u);
  constexpr uint32_t kTarget = 0x3F0;
  ASSERT_LT(kTarget + 8, pe.sizeOfHeaders);
  constexpr uint64_t kValue = 0x1122334455667788ull;
  Put64(f, kTarget, kValue);
  Put32(f, reloc.rva, 0);       // page RVA (file offset == RVA in this layout)
  Put32(f, reloc.rva + 4, 12);  // block size
  Put16(f, reloc.rva + 8, static_cast<uint16_t>(host::kPeRelocDir64 << 12 | kTarget));
  Put16(f, reloc.rva + 10, 0);  // padding entry
  EFI_HANDLE h;
  ASSERT_EQ(Load(f, &h), EFI_SUCCESS) << Bed().images().LastLoadError();
  auto* base = static_cast<uint8_t*>(Loaded(h)->ImageBase);
  uint64_t fixed;
  std::memcpy(&fixed, base + kTarget, 8);
  EXPECT_EQ(fixed, kValue + reinterpret_cast<uint64_t>(base) - pe.imageBase);
  EXPECT_EQ(gBS->UnloadImage(h), EFI_SUCCESS);
}

// What lies past a section's raw data up to its VirtualSize reads as zero,
// as UEFI loaders leave it: neither the file's bytes beyond SizeOfRawData
// nor the fill of fresh pages. TestImage.efi ends with .dynsym (file bytes)
// and .bss (none); each case rewrites one of them.
TEST_F(ImageTest, ZeroFillsEachSectionPastItsRawData) {
  struct Case {
    const char* name;
    size_t section;  // from the end: 0 is the last
    uint32_t rawSize;
    uint32_t virtualSize;  // 0: as built
  };
  const Case cases[] = {
      {"trailing section without file bytes, over several pages", 0, 0, 0x2400},
      {"section cut to one aligned block of its bytes", 1, 0x20, 0},
      {"section cut at an odd byte", 1, 0x11, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(pe.sections.size(), c.section);
    const size_t index = pe.sections.size() - 1 - c.section;
    const host::PeSection& s = pe.sections[index];
    const uint32_t virtualSize = c.virtualSize != 0 ? c.virtualSize : s.MappedSize();
    std::vector<uint8_t> f = TestImageFile();
    const Layout l(f);
    Put32(f, l.Section(index) + 8, virtualSize);
    Put32(f, l.Section(index) + 16, c.rawSize);
    Put32(f, l.Section(index) + 20, c.rawSize != 0 ? s.pointerToRawData : 0);
    Put32(f, l.opt + 56, std::max(pe.sizeOfImage, s.virtualAddress + virtualSize));
    // The file still holds non-zero bytes where the cut section's data was:
    // copying them would show.
    if (c.rawSize != 0) {
      const auto from = f.begin() + s.pointerToRawData + c.rawSize;
      ASSERT_TRUE(std::any_of(from, f.begin() + s.pointerToRawData + s.sizeOfRawData,
                              [](uint8_t b) { return b != 0; }));
    }
    EFI_HANDLE h;
    ASSERT_EQ(Load(f, &h), EFI_SUCCESS) << Bed().images().LastLoadError();
    const auto* section = static_cast<const uint8_t*>(Loaded(h)->ImageBase) + s.virtualAddress;
    EXPECT_EQ(std::memcmp(section, &f[s.pointerToRawData], c.rawSize), 0);
    const std::vector<uint8_t> zeros(virtualSize - c.rawSize, 0);
    EXPECT_EQ(std::memcmp(section + c.rawSize, zeros.data(), zeros.size()), 0);
    EXPECT_EQ(gBS->UnloadImage(h), EFI_SUCCESS);
  }
}

// Each corruption of the real file and the status LoadImage must answer.
TEST_F(ImageTest, RefusesMalformedImages) {
  using Mutate = std::function<void(std::vector<uint8_t>&, const Layout&, const host::PeImage&)>;
  struct Case {
    const char* name;
    Mutate mutate;
    EFI_STATUS expected;
  };
  const size_t last = pe.sections.size() - 1;
  const Case cases[] = {
      {"empty file", [](auto& f, auto&, auto&) { f.clear(); }, EFI_LOAD_ERROR},
      {"cut inside the DOS header", [](auto& f, auto&, auto&) { f.resize(0x30); }, EFI_LOAD_ERROR},
      {"cut inside the optional header", [](auto& f, auto& l, auto&) { f.resize(l.opt + 40); },
       EFI_LOAD_ERROR},
      {"cut inside the section table", [](auto& f, auto& l, auto&) { f.resize(l.Section(1) + 10); },
       EFI_LOAD_ERROR},
      {"cut inside the sections", [](auto& f, auto&, auto&) { f.resize(f.size() / 2); },
       EFI_LOAD_ERROR},
      {"no MZ", [](auto& f, auto&, auto&) { f[0] = 'X'; }, EFI_LOAD_ERROR},
      {"PE offset past the file", [](auto& f, auto&, auto&) { Put32(f, 0x3C, 0xFFFFFFF0); },
       EFI_LOAD_ERROR},
      {"no PE signature", [](auto& f, auto& l, auto&) { f[l.pe + 1] = 'X'; }, EFI_LOAD_ERROR},
      {"PE32 instead of PE32+", [](auto& f, auto& l, auto&) { Put16(f, l.opt, 0x10B); },
       EFI_UNSUPPORTED},
      {"machine i386", [](auto& f, auto& l, auto&) { Put16(f, l.coff, 0x14C); }, EFI_UNSUPPORTED},
      {"subsystem Windows console", [](auto& f, auto& l, auto&) { Put16(f, l.opt + 68, 3); },
       EFI_UNSUPPORTED},
      {"65535 sections", [](auto& f, auto& l, auto&) { Put16(f, l.coff + 2, 0xFFFF); },
       EFI_LOAD_ERROR},
      {"optional header size past the file",
       [](auto& f, auto& l, auto&) { Put16(f, l.coff + 16, 0xFFFF); }, EFI_LOAD_ERROR},
      {"optional header too short", [](auto& f, auto& l, auto&) { Put16(f, l.coff + 16, 64); },
       EFI_LOAD_ERROR},
      {"more data directories than the header holds",
       [](auto& f, auto& l, auto&) { Put32(f, l.opt + 108, 0x1000); }, EFI_LOAD_ERROR},
      {"SizeOfImage 0", [](auto& f, auto& l, auto&) { Put32(f, l.opt + 56, 0); }, EFI_LOAD_ERROR},
      {"SizeOfImage short of the last section",
       [](auto& f, auto& l, auto& p) { Put32(f, l.opt + 56, p.sections.back().virtualAddress); },
       EFI_LOAD_ERROR},
      {"SizeOfHeaders past the file",
       [](auto& f, auto& l, auto&) { Put32(f, l.opt + 60, static_cast<uint32_t>(f.size() + 1)); },
       EFI_LOAD_ERROR},
      {"section RVA past SizeOfImage",
       [last](auto& f, auto& l, auto& p) { Put32(f, l.Section(last) + 12, p.sizeOfImage); },
       EFI_LOAD_ERROR},
      {"section size wraps around",
       [](auto& f, auto& l, auto&) { Put32(f, l.Section(0) + 8, 0xFFFFFFF0); }, EFI_LOAD_ERROR},
      {"section data past the file",
       [](auto& f, auto& l, auto&) {
         Put32(f, l.Section(0) + 20, static_cast<uint32_t>(f.size() - 16));
       },
       EFI_LOAD_ERROR},
      {"section data offset wraps around",
       [](auto& f, auto& l, auto&) { Put32(f, l.Section(0) + 20, 0xFFFFFF00); }, EFI_LOAD_ERROR},
      {"entry point past the image",
       [](auto& f, auto& l, auto& p) { Put32(f, l.opt + 16, p.sizeOfImage + 0x100); },
       EFI_LOAD_ERROR},
      {"relocation directory past SizeOfImage",
       [](auto& f, auto& l, auto& p) { Put32(f, l.RelocDirectory(), p.sizeOfImage - 4); },
       EFI_LOAD_ERROR},
      {"relocation block of size 0",
       [](auto& f, auto&, auto& p) { Put32(f, p.Directory(5).rva + 4, 0); }, EFI_LOAD_ERROR},
      {"relocation block longer than the directory",
       [](auto& f, auto&, auto& p) { Put32(f, p.Directory(5).rva + 4, 0x1000); }, EFI_LOAD_ERROR},
      {"DIR64 target past SizeOfImage",
       [](auto& f, auto&, auto& p) {
         Put32(f, p.Directory(5).rva, 0xFFFFF000);
         Put16(f, p.Directory(5).rva + 8, host::kPeRelocDir64 << 12 | 0xFF8);
       },
       EFI_LOAD_ERROR},
      {"HIGHLOW relocation",
       [](auto& f, auto&, auto& p) {
         Put32(f, p.Directory(5).rva, 0x400);
         Put16(f, p.Directory(5).rva + 8, 3 << 12 | 0x10);
       },
       EFI_UNSUPPORTED},
  };
  const sim::MemoryStats before = Bed().memory().Stats();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> f = TestImageFile();
    const Layout l(f);
    c.mutate(f, l, pe);
    EFI_HANDLE h = nullptr;
    EXPECT_EQ(gBS->LoadImage(FALSE, gImageHandle, nullptr, f.data(), f.size(), &h), c.expected)
        << Bed().images().LastLoadError();
    EXPECT_EQ(h, nullptr);
    EXPECT_FALSE(Bed().images().LastLoadError().empty());
  }
  EXPECT_EQ(Bed().images().LoadedCount(), 0u);
  EXPECT_EQ(Bed().memory().Stats().livePages, before.livePages) << "a refused image leaked";
}

// Whatever a damaged header holds, LoadImage answers and nothing leaks.
TEST_F(ImageTest, SurvivesTruncationAndRandomHeaderDamage) {
  const std::vector<uint8_t>& file = TestImageFile();
  for (size_t n = 1; n <= 0x600 && n <= file.size(); n += 3) {
    std::vector<uint8_t> f(file.begin(), file.begin() + static_cast<ptrdiff_t>(n));
    EFI_HANDLE h = nullptr;
    EXPECT_TRUE(EFI_ERROR(Load(f, &h))) << "prefix of " << n << " bytes loaded";
  }
  std::mt19937 random(20240611);
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> f = file;
    for (int k = 0; k < 4; ++k) f[random() % pe.sizeOfHeaders] = static_cast<uint8_t>(random());
    EFI_HANDLE h = nullptr;
    if (!EFI_ERROR(Load(f, &h))) {
      EXPECT_EQ(gBS->UnloadImage(h), EFI_SUCCESS);
    }
  }
  EXPECT_EQ(Bed().images().LoadedCount(), 0u);
  EXPECT_EQ(Bed().memory().LivePages(), 0u);
}

// The dry-run tool runs an image in a test bed of its own and answers with
// the image's status.
TEST(Flashsim, RunsAnImageAndPrintsItsScreen) {
  const std::string tool = FLASH_BUILD_DIR "/flashsim";
  if (!std::ifstream(tool)) GTEST_SKIP() << "flashsim not built";
  auto run = [&](const std::string& args, std::string* out) {
    FILE* p = popen((tool + " " + args + " 2>&1").c_str(), "r");
    char chunk[512];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) out->append(chunk, n);
    const int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  std::string out;
  EXPECT_EQ(run(FLASH_BUILD_DIR "/TestImage.efi", &out), 0) << out;
  EXPECT_NE(out.find("--- screen (80 x 25) ---\nTestImage: started\nTestImage: done\n"),
            std::string::npos)
      << out;
  out.clear();
  EXPECT_EQ(run("--fs /nonexistent/flashsim-dir " FLASH_BUILD_DIR "/TestImage.efi", &out), 2)
      << out;
  out.clear();
  EXPECT_EQ(run(FLASH_BUILD_DIR "/pe_flatten", &out), 2) << "not a PE image: " << out;
  EXPECT_NE(out.find("LoadImage"), std::string::npos) << out;
  out.clear();
  EXPECT_EQ(run("", &out), 2) << out;
}

// The relocation walker on its own: DIR64 targets move by the delta, and a
// bad block anywhere leaves the image untouched.
TEST(BaseRelocations, AppliesAllOrNothing) {
  std::vector<uint8_t> image(0x3000, 0);
  Put64(image, 0x1008, 0x1000);
  Put64(image, 0x2FF8, 0x2000);
  auto block = [&](size_t at, uint32_t page, std::vector<uint16_t> entries) {
    Put32(image, at, page);
    Put32(image, at + 4, static_cast<uint32_t>(8 + 2 * entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) Put16(image, at + 8 + 2 * i, entries[i]);
    return static_cast<uint32_t>(8 + 2 * entries.size());
  };
  uint32_t size = block(0x100, 0x1000, {0xA008, 0x0000});
  size += block(0x100 + size, 0x2000, {0xAFF8, 0x0000});
  std::string error;
  ASSERT_EQ(host::ApplyBaseRelocations(image.data(), 0x3000, {0x100, size}, 0x500000, &error),
            host::PeResult::kOk)
      << error;
  uint64_t a, b;
  std::memcpy(&a, &image[0x1008], 8);
  std::memcpy(&b, &image[0x2FF8], 8);
  EXPECT_EQ(a, 0x501000u);
  EXPECT_EQ(b, 0x502000u);

  // A second block whose target runs one byte past the image: nothing moves.
  const std::vector<uint8_t> saved = image;
  size = block(0x100, 0x1000, {0xA008});
  size += block(0x100 + size, 0x2000, {0xAFF9});
  EXPECT_EQ(host::ApplyBaseRelocations(image.data(), 0x3000, {0x100, size}, 0x10, &error),
            host::PeResult::kMalformed);
  EXPECT_EQ(std::memcmp(&image[0x1000], &saved[0x1000], 0x2000), 0);
  // The directory itself outside the image.
  EXPECT_EQ(host::ApplyBaseRelocations(image.data(), 0x3000, {0x2FFC, 8}, 0x10, &error),
            host::PeResult::kMalformed);
}

}  // namespace
