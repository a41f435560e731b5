// The layout of the built images: both are x64 PE32+ UEFI images of the
// right subsystem, and flat (file alignment == section alignment == 32,
// every section's file offset equal to its RVA), because the launcher
// writes bytes back into the loaded core at the offsets it found them in
// the file. Zero-initialised data takes no room in the file. And the
// build's check that the core fits the launcher's core area.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "console/efi_globals.h"
#include "sim/uefi/image_loader.h"
#include "host/pe_file.h"
#include "tests/support/testbed_fixture.h"
#include "tests/support/test_bytes.h"

namespace {

using testbytes::ReadFile;

struct Built {
  const char* file;
  uint16_t subsystem;
};

class PeLayoutTest : public ::testing::TestWithParam<Built> {};

TEST_P(PeLayoutTest, IsAnX64Pe32PlusUefiImageThatLoads) {
  const std::vector<uint8_t> f = ReadFile(std::string(FLASH_BUILD_DIR "/") + GetParam().file);
  ASSERT_FALSE(f.empty()) << GetParam().file << " was not built";
  host::PeImage pe;
  std::string error;
  ASSERT_EQ(host::ParsePe(f.data(), f.size(), &pe, &error), host::PeResult::kOk) << error;
  EXPECT_EQ(pe.magic, host::kPeMagicPe32Plus);
  EXPECT_EQ(pe.machine, host::kPeMachineX64);
  EXPECT_EQ(pe.subsystem, GetParam().subsystem);
  EXPECT_EQ(host::CheckLoadable(pe, f.size(), &error), host::PeResult::kOk) << error;
}

INSTANTIATE_TEST_SUITE_P(Images, PeLayoutTest,
                         ::testing::Values(Built{"FlashCore.efi", 11},
                                           Built{"FlashLauncher.efi", 10}),
                         [](const auto& info) {
                           std::string name = info.param.file;
                           return name.substr(0, name.find('.'));
                         });

// The layout facts, on both built images (they go through the same link and
// pe_flatten): file offsets equal RVAs for every section with file bytes, the
// zero-initialised data is a trailing section with no file bytes, and
// SizeOfImage covers the sections while the file ends with the last one that
// has file bytes.
class FlatLayoutTest : public ::testing::TestWithParam<Built> {
 protected:
  void SetUp() override {
    file = ReadFile(std::string(FLASH_BUILD_DIR "/") + GetParam().file);
    ASSERT_FALSE(file.empty()) << GetParam().file << " was not built";
    ASSERT_EQ(host::ParsePe(file.data(), file.size(), &pe, nullptr), host::PeResult::kOk);
    ASSERT_FALSE(pe.sections.empty());
  }
  std::vector<uint8_t> file;
  host::PeImage pe;
};

TEST_P(FlatLayoutTest, FileOffsetsEqualRvasForEverySectionWithFileBytes) {
  EXPECT_EQ(pe.fileAlignment, 32u);
  EXPECT_EQ(pe.sectionAlignment, 32u);
  EXPECT_LE(pe.sizeOfHeaders, pe.sections.front().virtualAddress);
  uint64_t fileEnd = pe.sizeOfHeaders;
  uint64_t previousEnd = 0;
  for (const host::PeSection& s : pe.sections) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.virtualAddress % 32, 0u);
    EXPECT_GE(s.virtualAddress, previousEnd) << "sections overlap or are out of order";
    previousEnd = uint64_t(s.virtualAddress) + s.virtualSize;
    if (s.sizeOfRawData == 0) continue;
    EXPECT_EQ(s.pointerToRawData, s.virtualAddress);
    EXPECT_LE(s.sizeOfRawData, s.virtualSize) << "file bytes outside the section";
    fileEnd = uint64_t(s.pointerToRawData) + s.sizeOfRawData;
  }
  // The file is headers and sections, nothing after them.
  EXPECT_EQ(file.size(), fileEnd);
}

TEST_P(FlatLayoutTest, ZeroInitialisedDataIsATrailingSectionWithoutFileBytes) {
  const host::PeSection& tail = pe.sections.back();
  EXPECT_EQ(tail.name, ".bss");
  EXPECT_EQ(tail.sizeOfRawData, 0u);
  EXPECT_EQ(tail.pointerToRawData, 0u);
  EXPECT_GT(tail.virtualSize, 0u);
  EXPECT_NE(tail.characteristics & 0x80, 0u) << "not marked as uninitialised data";
  // Every section before it is stored whole: zero-filled space without file
  // bytes exists only at the end, where no later section needs a file offset.
  for (size_t i = 0; i + 1 < pe.sections.size(); ++i) {
    SCOPED_TRACE(pe.sections[i].name);
    EXPECT_EQ(pe.sections[i].sizeOfRawData, pe.sections[i].virtualSize);
  }
}

TEST_P(FlatLayoutTest, SizeOfImageCoversEverySectionAndTheFile) {
  const host::PeSection& last = pe.sections.back();
  const uint64_t end = uint64_t(last.virtualAddress) + last.virtualSize;
  EXPECT_EQ(pe.sizeOfImage, (end + 31) / 32 * 32);
  for (const host::PeSection& s : pe.sections)
    EXPECT_LE(uint64_t(s.virtualAddress) + s.virtualSize, pe.sizeOfImage) << s.name;
  // A write of "file size" bytes at the image base stays inside the image.
  EXPECT_LT(file.size(), pe.sizeOfImage);
}

INSTANTIATE_TEST_SUITE_P(Images, FlatLayoutTest,
                         ::testing::Values(Built{"FlashCore.efi", 11},
                                           Built{"FlashLauncher.efi", 10}),
                         [](const auto& info) {
                           std::string name = info.param.file;
                           return name.substr(0, name.find('.'));
                         });

class CoreLayoutTest : public TestBedTest {
 protected:
  void SetUp() override {
    TestBedTest::SetUp();
    file = ReadFile(FLASH_BUILD_DIR "/FlashCore.efi");
    ASSERT_FALSE(file.empty());
    ASSERT_EQ(host::ParsePe(file.data(), file.size(), &pe, nullptr), host::PeResult::kOk);
  }
  std::vector<uint8_t> file;
  host::PeImage pe;
};

// The same property seen through the loader: every byte of the file lies at
// its own offset in the loaded image (headers and sections), and the
// trailing zero-initialised data reads as zeros although the test bed fills
// fresh pages with another byte.
TEST_F(CoreLayoutTest, TheLoadedCoreHoldsTheFileAtTheSameOffsets) {
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(gBS->LoadImage(FALSE, gImageHandle, nullptr, file.data(), file.size(), &h), EFI_SUCCESS)
      << Bed().images().LastLoadError();
  const auto* base = static_cast<const uint8_t*>(Bed().images().LoadedImage(h)->ImageBase);
  EXPECT_EQ(std::memcmp(base, file.data(), pe.sizeOfHeaders), 0);
  for (const host::PeSection& s : pe.sections) {
    EXPECT_EQ(std::memcmp(base + s.virtualAddress, file.data() + s.virtualAddress, s.sizeOfRawData),
              0)
        << s.name;
  }
  const host::PeSection& tail = pe.sections.back();
  const std::vector<uint8_t> zeros(tail.virtualSize, 0);
  EXPECT_EQ(std::memcmp(base + tail.virtualAddress, zeros.data(), zeros.size()), 0);
  EXPECT_EQ(gBS->UnloadImage(h), EFI_SUCCESS);
}

// pe_flatten's rules on small rewrites of the flat TestImage.efi (a flat file
// is valid input): the file ends with the last file bytes, and a section
// whose raw data stops short of its virtual size keeps the tail out of the
// file only when no later section has file bytes.
TEST(PeFlatten, KeepsZeroFilledSpaceOutOfTheFileOnlyAtTheEnd) {
  const std::vector<uint8_t> built = ReadFile(FLASH_BUILD_DIR "/TestImage.efi");
  host::PeImage pe;
  ASSERT_EQ(host::ParsePe(built.data(), built.size(), &pe, nullptr), host::PeResult::kOk);
  ASSERT_GE(pe.sections.size(), 3u);
  ASSERT_EQ(pe.sections.back().sizeOfRawData, 0u) << "TestImage.efi should end with its .bss";
  const size_t table = pe.peOffset + 24 + testbytes::Get16(built, pe.peOffset + 20);
  const size_t dynsym = pe.sections.size() - 2;  // the last section with file bytes
  const size_t rela = pe.sections.size() - 3;
  struct Case {
    const char* name;
    size_t cut;           // section whose SizeOfRawData becomes 0x20; npos: none
    uint32_t rawOfCut;    // its SizeOfRawData after pe_flatten
    uint32_t fileEndRva;  // the output ends at this RVA
  };
  const uint32_t dynsymRva = pe.sections[dynsym].virtualAddress;
  const Case cases[] = {
      {"as built: the same file again", std::string::npos, 0, static_cast<uint32_t>(built.size())},
      {"the last section with file bytes cut short: its tail leaves the file", dynsym, 0x20,
       dynsymRva + 0x20},
      {"an earlier section cut short: stored whole, zeros included", rela,
       pe.sections[rela].virtualSize, static_cast<uint32_t>(built.size())},
  };
  const std::string in = ::testing::TempDir() + "flatten_in_" + std::to_string(getpid());
  const std::string out = ::testing::TempDir() + "flatten_out_" + std::to_string(getpid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> f = built;
    if (c.cut != std::string::npos) testbytes::Put32(f, table + 40 * c.cut + 16, 0x20);
    std::ofstream(in, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(f.data()), std::streamsize(f.size()));
    ASSERT_EQ(std::system((FLASH_BUILD_DIR "/pe_flatten " + in + " " + out).c_str()), 0);
    const std::vector<uint8_t> flat = ReadFile(out);
    host::PeImage result;
    ASSERT_EQ(host::ParsePe(flat.data(), flat.size(), &result, nullptr), host::PeResult::kOk);
    EXPECT_EQ(host::CheckLoadable(result, flat.size(), nullptr), host::PeResult::kOk);
    EXPECT_EQ(flat.size(), c.fileEndRva);
    EXPECT_EQ(result.sizeOfImage, pe.sizeOfImage);
    for (size_t i = 0; i < result.sections.size(); ++i) {
      const host::PeSection& s = result.sections[i];
      SCOPED_TRACE(s.name);
      EXPECT_EQ(s.virtualSize, pe.sections[i].virtualSize);
      EXPECT_EQ(s.sizeOfRawData, i == c.cut ? c.rawOfCut : pe.sections[i].sizeOfRawData);
      if (s.sizeOfRawData != 0) {
        EXPECT_EQ(s.pointerToRawData, s.virtualAddress);
      }
    }
    // File bytes the input's raw data covered are where they were; what the
    // cut took away reads as zero.
    for (size_t i = 0; i < result.sections.size(); ++i) {
      const host::PeSection& s = pe.sections[i];
      const uint32_t kept = i == c.cut ? 0x20 : s.sizeOfRawData;
      const uint32_t stored = result.sections[i].sizeOfRawData;
      if (stored == 0) continue;
      ASSERT_LE(uint64_t(s.virtualAddress) + stored, flat.size());
      EXPECT_TRUE(std::equal(flat.begin() + s.virtualAddress,
                             flat.begin() + s.virtualAddress + kept,
                             built.begin() + s.virtualAddress))
          << s.name;
      EXPECT_TRUE(std::all_of(flat.begin() + s.virtualAddress + kept,
                              flat.begin() + s.virtualAddress + std::max(kept, stored),
                              [](uint8_t b) { return b == 0; }))
          << s.name;
    }
  }
  std::remove(in.c_str());
  std::remove(out.c_str());
}

// The build's check that the core fits the launcher's core area: a file of
// a given size against an area, and what the error tells the user to set.
TEST(CoreAreaCheck, RefusesACoreThatDoesNotFitAndNamesTheAreaToSet) {
  struct Case {
    uint32_t coreSize;
    const char* area;
    const char* error;  // nullptr: the core fits
  };
  const Case cases[] = {
      {0x12345, "0x12345", nullptr},
      {0x12345, "0x12344",
       "FLASH_CORE_AREA_SIZE is 0x12344 but FlashCore.efi needs 0x12345; "
       "configure with -DFLASH_CORE_AREA_SIZE=0x20000"},
      {0x12345, "65536", "FLASH_CORE_AREA_SIZE is 0x10000 but"},
      {0x20000, "0x1FFFF", "needs 0x20000; configure with -DFLASH_CORE_AREA_SIZE=0x20000"},
      {0x8ABCDE, "0x8A0000", "needs 0x8ABCDE; configure with -DFLASH_CORE_AREA_SIZE=0x8B0000"},
  };
  const std::string core =
      ::testing::TempDir() + "core_area_check_" + std::to_string(getpid()) + ".efi";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("core ") + std::to_string(c.coreSize) + ", area " + c.area);
    std::ofstream(core, std::ios::binary | std::ios::trunc) << std::string(c.coreSize, '\0');
    const std::string command = "cmake -DCORE=" + core + " -DAREA=" + c.area +
                                " -P " FLASH_SOURCE_DIR "/cmake/CheckCoreArea.cmake 2>&1";
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char chunk[512];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) out.append(chunk, n);
    const int status = pclose(p);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    // CMake wraps the message: compare with each run of white space as one space.
    std::string text;
    for (char ch : out) {
      const bool space = ch == ' ' || ch == '\n';
      if (!space || (!text.empty() && text.back() != ' ')) text += space ? ' ' : ch;
    }
    if (c.error == nullptr) {
      EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    } else {
      EXPECT_NE(WEXITSTATUS(status), 0) << out;
      EXPECT_NE(text.find(c.error), std::string::npos) << out;
    }
  }
  std::remove(core.c_str());
}

}  // namespace
