// Platform descriptions: the sample platforms load and install, a document
// sets the fields it names, and every kind of bad document or description
// gives one error that names the field.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "sim/uefi/memory.h"
#include "sim/uefi/testbed.h"
#include "sim/uefi/variable_store.h"
#include "sim/vfw/vfw_config.h"
#include "sim/vfw/vfw_platform.h"
#include "sim/vfw/vfw_smi_call.h"
#include "tests/support/testbed_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

using sim::vfw::ConfigError;
using sim::vfw::PlatformConfig;
using sim::vfw::VirtualPlatform;

const std::string kSamples = FLASH_SOURCE_DIR "/sim/platforms/";

// The error a document gives, or "" when it parses.
std::string ErrorOf(const std::string& text, const std::filesystem::path& base = {}) {
  try {
    sim::vfw::ParsePlatformJson(text, base);
  } catch (const ConfigError& e) {
    return e.what();
  }
  return "";
}

std::string ErrorOf(const PlatformConfig& config) {
  try {
    VirtualPlatform platform(config);
  } catch (const ConfigError& e) {
    return e.what();
  }
  return "";
}

using VfwSamplesTest = TestBedTest;

TEST_F(VfwSamplesTest, EverySamplePlatformLoadsInstallsAndAnswers) {
  struct Case {
    const char* file;
    std::function<void(const VirtualPlatform&)> check;
  };
  const EFI_GUID global = EFI_GLOBAL_VARIABLE;
  const Case cases[] = {
      {"plain.json",
       [&](const VirtualPlatform& p) {
         EXPECT_EQ(p.RomSize(), 0x800000u);
         EXPECT_EQ(p.CurrentRegions().size(), 3u);
         EXPECT_EQ(p.EcRom().size(), 0x20000u);
         EXPECT_FALSE(Bed().variables().Exists(u"SetupMode", global));
         EXPECT_FALSE(p.Config().interface.commandFilter.has_value());
       }},
      {"secure-boot.json",
       [&](const VirtualPlatform& p) {
         EXPECT_TRUE(Bed().variables().Exists(u"SetupMode", global));
         ASSERT_EQ(p.Config().maps.bios.size(), 4u);
         EXPECT_EQ(p.Config().maps.bios[2].type, 6);
         EXPECT_EQ(p.Config().maps.bios[3].type, 22);
         EXPECT_TRUE(p.Config().capsule.has_value());
       }},
      {"locked-down.json",
       [&](const VirtualPlatform& p) {
         ASSERT_TRUE(p.Config().interface.commandFilter.has_value());
         EXPECT_EQ(p.Config().interface.commandFilter->table.size(), 8u);
         EXPECT_EQ(p.Config().flash.meLockedRanges.size(), 1u);
         ASSERT_TRUE(p.Config().pfat.has_value());
         EXPECT_EQ(p.Config().pfat->dataSizeIndex, uint8_t{1});
         EXPECT_EQ(p.CurrentRegions()[2].access, 0) << "the ME region";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    bed.reset();
    bed = std::make_unique<sim::TestBed>();
    VirtualPlatform platform = VirtualPlatform::FromFile(kSamples + c.file);
    platform.Install(Bed());
    c.check(platform);
    // The status call answers with the document's permission and version.
    // (Its buffer below 4 GiB, as every buffer the firmware is handed.)
    EFI_PHYSICAL_ADDRESS buffer = 0xFFFFFFFF;
    ASSERT_EQ(Bed().memory().AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &buffer),
              EFI_SUCCESS);
    const sim::vfw::SmiRegisters out =
        sim::vfw::SmiCall(platform.SmiPort(), platform.SmiCommand(), 0x10, 0, 0, buffer + 4);
    EXPECT_EQ(out.rax & 0xFFFF, uint64_t{platform.Config().interface.permission} << 8);
    EXPECT_EQ(out.rcx & 0xFFFF, 0x1808u);
    EXPECT_EQ(Bed().memory().FreePages(buffer, 1), EFI_SUCCESS);
  }
}

TEST(VfwConfig, ADocumentSetsTheFieldsItNames) {
  const PlatformConfig c = sim::vfw::ParsePlatformJson(R"({
    "name": "doc", "description": "all kinds of fields",
    "smi": { "port": 4660, "command": "0x5a", "marker": false, "markerOffset": "0x1FF0" },
    "interface": { "majorVersion": 21, "minorVersion": 4, "vendorId": "0x2C41",
                   "commandFilter": { "table": [255, "0x01"], "offset": 100, "declaredLength": 29 } },
    "identity": { "modelName": "Mod\u00e8l \u2603", "modelVersion": "V9", "policy": 131,
                  "extension": "0xFFFFFFFF", "antiTheft": "0xC7" },
    "flash": { "size": "0x100000", "blocks": [ { "size": 4096, "count": 16 },
                                               { "size": "0x10000", "count": 15 } ],
               "fill": 0, "meLockedRanges": [ { "offset": "0x1000", "size": "0x1000" } ],
               "failingBlocks": [ "0x20000" ] },
    "regionMap": { "new": [ { "type": "gbe", "offset": 4096, "size": 8192, "access": 0 },
                            { "type": 32, "offset": 0, "size": 4096 } ] },
    "maps": { "private": [ { "address": "0xFFF00000", "size": 16 } ] },
    "secureBoot": { "setupMode": 1 },
    "pfat": { "dataSizeIndex": 2, "verifyCertificate": false },
    "faults": [ { "function": "0x15", "status": 1, "from": 2, "to": 3 },
                { "function": 20, "status": 42 } ],
    "unsupported": [ "0x1E" ],
    "timing": { "eraseMicrosecondsPerBlock": 1, "advanceClock": true }
  })",
                                                       {});
  EXPECT_EQ(c.name, "doc");
  EXPECT_EQ(c.smi.port, 0x1234);
  EXPECT_EQ(c.smi.command, 0x5A);
  EXPECT_FALSE(c.smi.marker);
  EXPECT_EQ(c.smi.markerOffset, 0x1FF0u);
  EXPECT_EQ(c.interface.majorVersion, 0x15);
  EXPECT_EQ(c.interface.vendorId, 0x2C41);
  EXPECT_EQ(c.interface.permission, 1) << "defaults stay where the document says nothing";
  ASSERT_TRUE(c.interface.commandFilter.has_value());
  EXPECT_EQ(c.interface.commandFilter->table, (std::vector<uint8_t>{0xFF, 0x01}));
  EXPECT_EQ(c.interface.commandFilter->declaredLength, 29u);
  EXPECT_EQ(c.identity.modelName, u"Mod\u00e8l \u2603");
  EXPECT_EQ(c.identity.policy, 0x83);
  EXPECT_EQ(c.identity.extension, 0xFFFFFFFFu);
  EXPECT_EQ(c.identity.antiTheft, 0xC7);
  ASSERT_EQ(c.flash.blocks.size(), 2u);
  EXPECT_EQ(c.flash.blocks[1].size, 0x10000u);
  EXPECT_EQ(c.flash.fill, 0);
  EXPECT_EQ(c.flash.failingBlocks, std::vector<uint32_t>{0x20000});
  ASSERT_TRUE(c.regionMap.next.has_value());
  EXPECT_EQ((*c.regionMap.next)[0].type, 3);
  EXPECT_EQ((*c.regionMap.next)[0].access, 0);
  EXPECT_EQ((*c.regionMap.next)[1].type, 0x20);
  EXPECT_EQ((*c.regionMap.next)[1].access, 1);
  EXPECT_FALSE(c.regionMap.current.has_value());
  ASSERT_EQ(c.maps.privateMap.size(), 1u);
  EXPECT_TRUE(c.maps.privateMap[0].where.physical);
  EXPECT_EQ(c.maps.privateMap[0].where.ToAddress(0), 0xFFF00000u);
  EXPECT_EQ(c.secureBoot.setupMode, uint8_t{1});
  ASSERT_TRUE(c.pfat.has_value());
  EXPECT_EQ(c.pfat->dataSizeIndex, uint8_t{2});
  EXPECT_FALSE(c.pfat->verifyCertificate);
  EXPECT_FALSE(c.ec.has_value());
  ASSERT_EQ(c.faults.size(), 2u);
  EXPECT_EQ(c.faults[0].to, uint64_t{3});
  EXPECT_FALSE(c.faults[1].to.has_value());
  EXPECT_EQ(c.faults[1].from, 1u);
  EXPECT_EQ(c.unsupported, std::vector<uint8_t>{0x1E});
  EXPECT_EQ(c.timing.spi.eraseMicrosecondsPerBlock, 1u);
  EXPECT_EQ(c.timing.spi.readBytesPerSecond, sim::vfw::SpiTiming{}.readBytesPerSecond);
  EXPECT_TRUE(c.timing.advanceClock);

  // The same parser behind the platform's own constructor.
  EXPECT_EQ(VirtualPlatform::FromJson(R"({"name": "x", "flash": {"fill": 7}})").Rom()[5], 7);
  EXPECT_THROW(VirtualPlatform::FromJson(R"({"nam": "x"})"), ConfigError);
}

TEST(VfwConfig, BadDocumentsNameTheField) {
  struct Case {
    const char* text;
    const char* error;
    bool prefixOnly = false;
  };
  const Case cases[] = {
      {R"({"flash": {"blockSize": "4K"}})",
       "platform.flash.blockSize: expected an unsigned integer"},
      {R"({"flash": {"blockSize": -1}})", "platform.flash.blockSize: expected an unsigned integer"},
      {R"({"flash": {"blockSize": 4096.5}})",
       "platform.flash.blockSize: expected an unsigned integer"},
      {R"({"flash": {"blockSize": "0x"}})",
       "platform.flash.blockSize: expected an unsigned integer"},
      {R"({"flash": {"blockSize": true}})",
       "platform.flash.blockSize: expected an unsigned integer"},
      {R"({"flash": {"blokSize": 4096}})", "platform.flash.blokSize: unknown field"},
      {R"({"flahs": {}})", "platform.flahs: unknown field"},
      {R"({"smi": {"port": 70000}})", "platform.smi.port: 70000 is out of range (at most 65535)"},
      {R"({"smi": {"port": "0x10000"}})",
       "platform.smi.port: 0x10000 is out of range (at most 0xFFFF)"},
      {R"({"smi": {"marker": 1}})", "platform.smi.marker: expected true or false"},
      {R"({"smi": {"markerOffset": 8186}})", "platform.smi.markerOffset: 0x1FFA leaves no room",
       true},
      {R"({"identity": {"modelName": 5}})", "platform.identity.modelName: expected a string"},
      {R"({"identity": {"modelName": "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456"}})",
       "platform.identity.modelName: longer than 32 characters"},
      {R"({"maps": {"protection": [{"type": 2, "size": 1}]}})",
       "platform.maps.protection[0]: give either offset or address"},
      {R"({"maps": {"protection": [{"type": 2, "offset": 0, "address": 0, "size": 1}]}})",
       "platform.maps.protection[0]: give either offset or address"},
      {R"({"maps": {"bios": [{"offset": 0, "size": 1}]}})", "platform.maps.bios[0].type: missing"},
      {R"({"maps": {"private": [{"offset": 0, "size": 1, "typ": 2}]}})",
       "platform.maps.private[0].typ: unknown field"},
      {R"({"regionMap": {"new": [{"type": 1, "offset": 0}]}})",
       "platform.regionMap.new[0].size: missing"},
      {R"({"faults": [{"function": 21, "status": 1, "from": 0}]})",
       "platform.faults[0].from: calls are counted from 1"},
      {R"({"faults": [{"function": 21, "status": 1, "from": 3, "to": 2}]})",
       "platform.faults[0].to: lies before from"},
      {R"({"faults": [{"function": 21}]})", "platform.faults[0].status: missing"},
      {R"({"flash": {"size": 4096}})", "platform.flash.size: 0x1000 is not a size", true},
      {R"({"flash": {"blocks": [{"size": 4096, "count": 100}]}})",
       "platform.flash.blocks: the blocks add up to 0x64000 bytes, the part holds 0x800000"},
      {R"({"flash": {"blocks": [{"size": 4096, "count": 2047}, {"size": 100, "count": 1}]}})",
       "platform.flash.blocks[1].size: 0x64 is not a multiple of 256 below 16 MiB"},
      {R"({"flash": {"blockSize": 4096, "blocks": []}})",
       "platform.flash: give either blockSize or blocks"},
      {R"({"flash": {"blockSize": "0x3000"}})",
       "platform.flash.blockSize: 0x3000 does not divide the size 0x800000"},
      {R"({"flash": {"descriptor": [{"type": "BIOS", "offset": 0, "size": "0x900000"}]}})",
       "platform.flash.descriptor[0]: [0x0, +0x900000) runs past the end of the ROM (0x800000 "
       "bytes)"},
      {R"({"flash": {"descriptor": [{"type": "BIOSS", "offset": 0, "size": 4096}]}})",
       "platform.flash.descriptor[0].type: unknown region type \"BIOSS\"", true},
      {R"({"flash": {"descriptor": [{"type": 5, "offset": 0, "size": 4096}]}})",
       "platform.flash.descriptor[0].type: a descriptor holds the types 0 to 4", true},
      {R"({"flash": {"descriptor": [{"type": 1, "offset": 0, "size": 4096},
                                    {"type": "bios", "offset": 4096, "size": 4096}]}})",
       "platform.flash.descriptor[1].type: region given twice"},
      {R"({"flash": {"meLockedRanges": [{"offset": 0, "size": 0}]}})",
       "platform.flash.meLockedRanges[0].size: must not be 0"},
      {R"({"flash": {"failingBlocks": [100]}})",
       "platform.flash.failingBlocks[0]: 0x64 is not the start of a block"},
      {R"({"flash": {"vendor": "\u00e9"}})", "platform.flash.vendor: at most 31 ASCII characters"},
      {R"({"interface": {"commandFilter": {"table": [1, 2], "offset": 120}}})",
       "platform.interface.commandFilter.table: a block of 14 bytes at offset 120 does not fit the "
       "128-byte status buffer"},
      {R"({"interface": {"commandFilter": {"offset": 40}}})",
       "platform.interface.commandFilter.table: missing"},
      {R"({"interface": {"commandFilter": {"table": [256]}}})",
       "platform.interface.commandFilter.table[0]: 256 is out of range (at most 255)"},
      {R"({"interface": {"commandFilter": {"table": [], "offset": 37}}})",
       "platform.interface.commandFilter.offset: 37: the block must start at 38 or later", true},
      {R"({"ec": {"sizeIndex": 9}})", "platform.ec.sizeIndex: 9 is above 8 (16 MiB)"},
      {R"({"ec": null})", "platform.ec: expected an object"},
      {R"({"unsupported": "0x15"})", "platform.unsupported: expected an array"},
      {R"({"pfat": {"dataSizeIndex": 1, "maxPacketSize": 5}})",
       "platform.pfat: give either dataSizeIndex or maxPacketSize"},
      {R"({"pfat": {"certificateSize": 2}})",
       "platform.pfat.certificateSize: too small to hold the 4-byte check value"},
      {R"({"timing": {"readBytesPerSecond": 0}})",
       "platform.timing.readBytesPerSecond: must not be 0"},
      {R"({"flash": {"size": 65536, "size": 131072}})", "platform.flash.size: given twice"},
      {R"({"maps": {"protection": [{"type": 1, "offset": 0, "size": 1},
                                    {"type": 1, "type": 2, "offset": 0, "size": 1}]}})",
       "platform.maps.protection[1].type: given twice"},
      {R"({"faults": [[], {"function": 1, "function": 2}]})",
       "platform.faults[1].function: given twice"},
      {R"([1, 2])", "platform: expected an object"},
      {R"({"flash": {)", "platform: not valid JSON: parse error at line 1", true},
      {"", "platform: not valid JSON: parse error at line 1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string error = ErrorOf(c.text);
    if (c.prefixOnly) {
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
}

TEST(VfwConfig, ACppDescriptionIsValidatedLikeADocument) {
  struct Case {
    const char* what;
    std::function<void(PlatformConfig&)> change;
    const char* error;
  };
  const Case cases[] = {
      {"default", [](PlatformConfig&) {}, ""},
      {"version text",
       [](PlatformConfig& c) { c.identity.modelVersion = std::u16string(128, u'1'); },
       "platform.identity.modelVersion: longer than 127 characters"},
      {"region list",
       [](PlatformConfig& c) { c.regionMap.current = std::vector<sim::vfw::RegionEntry>(25); },
       "platform.regionMap.current: 25 entries, at most 24 fit the map buffer"},
      {"protection map", [](PlatformConfig& c) { c.maps.protection.resize(113); },
       "platform.maps.protection: at most 112 entries fit the 1 KiB buffer"},
      {"private map", [](PlatformConfig& c) { c.maps.privateMap.resize(128); },
       "platform.maps.private: at most 127 entries fit the 1 KiB buffer"},
      {"BIOS map", [](PlatformConfig& c) { c.maps.bios.resize(315); },
       "platform.maps.bios: at most 314 entries fit the 4 KiB buffer"},
      {"reported block map",
       [](PlatformConfig& c) {
         c.flash.reportedBlockMap.resize(128, {0x10, 1});
       },
       "platform.flash.reportedBlockMap: at most 127 entries"},
      {"block map that needs too many entries",
       [](PlatformConfig& c) {
         // 128 runs of alternating sizes: no two neighbours merge.
         c.flash.blocks.clear();
         for (int i = 0; i < 128; ++i) c.flash.blocks.push_back({i % 2 ? 0x1000u : 0x2000u, 1});
         c.flash.size = 64 * 0x1000 + 64 * 0x2000;
       },
       "platform.flash.blocks: the block map would need more than 127 entries"},
      {"image of the wrong size", [](PlatformConfig& c) { c.flash.image.assign(100, 0); },
       "platform.flash.image: the image holds 0x64 bytes, the part 0x800000"},
      {"image and descriptor",
       [](PlatformConfig& c) {
         c.flash.image.assign(c.flash.size, 0);
         c.flash.descriptor = std::vector<sim::vfw::RegionEntry>{};
       },
       "platform.flash.descriptor: cannot be combined with an image"},
      {"descriptor region not in 4 KiB",
       [](PlatformConfig& c) {
         c.flash.descriptor = std::vector<sim::vfw::RegionEntry>{{1, 0x800, 0x1000, 1}};
       },
       "platform.flash.descriptor[0]: offset and size must be whole 4 KiB"},
      {"PFAT block larger than the ROM",
       [](PlatformConfig& c) {
         c.pfat = sim::vfw::PfatConfig{};
         c.pfat->blockSize = 0x900000;
       },
       "platform.pfat.blockSize: must be 1 to the ROM size"},
      {"missing image file", [](PlatformConfig& c) { c.flash.imagePath = "/nonexistent/rom.bin"; },
       "platform.flash.image: cannot read the image file '/nonexistent/rom.bin': No such file or "
       "directory"},
      {"empty image file (not the same as none)",
       [](PlatformConfig& c) { c.flash.imagePath = "/dev/null"; },
       "platform.flash.image: cannot read the image file '/dev/null': it is a device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlatformConfig config;
    c.change(config);
    EXPECT_EQ(ErrorOf(config), c.error);
  }
}

TEST(VfwConfig, AnImageFileIsTakenRelativeToTheDocument) {
  testfs::TempDir dir("vfw_config");
  std::string image(0x10000, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 13);
  dir.Write("rom.bin", image);
  dir.Write("short.bin", image.substr(0, 0x8000));
  dir.Write("platform.json", R"({"flash": {"size": 65536, "image": "rom.bin"}})");
  dir.Write("short.json", R"({"flash": {"size": 65536, "image": "short.bin"}})");
  dir.Write("missing.json", R"({"flash": {"size": 65536, "image": "none.bin"}})");
  dir.Write("both.json", R"({"flash": {"size": 65536, "image": "rom.bin", "fill": 0}})");

  const VirtualPlatform platform = VirtualPlatform::FromFile(dir.Path() / "platform.json");
  EXPECT_EQ(std::string(platform.Rom().begin(), platform.Rom().end()), image);
  EXPECT_EQ(platform.Config().flash.imagePath, (dir.Path() / "rom.bin").string());

  auto errorOfFile = [&](const char* name) {
    try {
      sim::vfw::LoadPlatformFile(dir.Path() / name);
    } catch (const ConfigError& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(errorOfFile("short.json"),
            "platform.flash.image: the image holds 0x8000 bytes, the part 0x10000");
  EXPECT_EQ(errorOfFile("missing.json"), "platform.flash.image: cannot read the image file '" +
                                             (dir.Path() / "none.bin").string() +
                                             "': No such file or directory");
  EXPECT_EQ(errorOfFile("both.json"), "platform.flash: give either image or fill");
  EXPECT_EQ(errorOfFile("nothing.json"), "platform: cannot read the platform file '" +
                                             (dir.Path() / "nothing.json").string() +
                                             "': No such file or directory");
}

}  // namespace
