// The layout of the built images: both are x64 PE32+ UEFI images of the
// right subsystem, and the core is flat (file alignment == section
// alignment == 32, every section's file offset equal to its RVA), because
// the launcher writes bytes back into the loaded core at the offsets it
// found them in the file.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "efi_globals.h"
#include "sim/image_loader.h"
#include "sim/pe_file.h"
#include "tests/testbed_fixture.h"
#include "tests/test_bytes.h"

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
  sim::PeImage pe;
  std::string error;
  ASSERT_EQ(sim::ParsePe(f.data(), f.size(), &pe, &error), sim::PeResult::kOk) << error;
  EXPECT_EQ(pe.magic, sim::kPeMagicPe32Plus);
  EXPECT_EQ(pe.machine, sim::kPeMachineX64);
  EXPECT_EQ(pe.subsystem, GetParam().subsystem);
  EXPECT_EQ(sim::CheckLoadable(pe, f.size(), &error), sim::PeResult::kOk) << error;
}

INSTANTIATE_TEST_SUITE_P(Images, PeLayoutTest,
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
    ASSERT_EQ(sim::ParsePe(file.data(), file.size(), &pe, nullptr), sim::PeResult::kOk);
  }
  std::vector<uint8_t> file;
  sim::PeImage pe;
};

TEST_F(CoreLayoutTest, FileOffsetsEqualRvas) {
  EXPECT_EQ(pe.fileAlignment, 32u);
  EXPECT_EQ(pe.sectionAlignment, 32u);
  ASSERT_FALSE(pe.sections.empty());
  for (const sim::PeSection& s : pe.sections) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.pointerToRawData, s.virtualAddress);
    EXPECT_EQ(s.virtualAddress % 32, 0u);
    EXPECT_GE(s.sizeOfRawData, s.virtualSize) << "part of the section is not in the file";
  }
  EXPECT_LE(pe.sizeOfHeaders, pe.sections.front().virtualAddress);
  // A write of "file size" bytes at the image base stays inside the image.
  EXPECT_LE(file.size(), pe.sizeOfImage);
}

// The same property seen through the loader: every byte of the file lies at
// its own offset in the loaded image (headers and sections).
TEST_F(CoreLayoutTest, TheLoadedCoreHoldsTheFileAtTheSameOffsets) {
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(gBS->LoadImage(FALSE, gImageHandle, nullptr, file.data(), file.size(), &h), EFI_SUCCESS)
      << Bed().images().LastLoadError();
  const auto* base = static_cast<const uint8_t*>(Bed().images().LoadedImage(h)->ImageBase);
  EXPECT_EQ(std::memcmp(base, file.data(), pe.sizeOfHeaders), 0);
  for (const sim::PeSection& s : pe.sections) {
    EXPECT_EQ(std::memcmp(base + s.virtualAddress, file.data() + s.virtualAddress, s.sizeOfRawData),
              0)
        << s.name;
  }
  EXPECT_EQ(gBS->UnloadImage(h), EFI_SUCCESS);
}

}  // namespace
