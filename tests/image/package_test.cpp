// Packages: the image LoadPackageFD chooses, the status flag and the kept
// block starts, resources written out to files, the package's argument
// filter, and hostile blocks refused before anything is copied or written.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "console/log.h"
#include "core/protocol_table.h"
#include "core/named_entries.h"
#include "console/efi_globals.h"
#include "flash_core_protocol.h"
#include "image/package.h"
#include "sim/uefi/console_out.h"
#include "tests/support/driver_state_fixture.h"
#include "tests/support/package_builder.h"
#include "tests/support/wide_text.h"

namespace {

using testtext::Wide;

using test_package::Build;
using test_package::Bytes;
using test_package::Layout;
using test_package::Package;
using test_package::PutLe32;
using test_package::Resource;

constexpr const char* kLogName = "TarvexFlash.Log";
constexpr EFI_STATUS kNoMatch = 0x8000000000000004ull;
constexpr EFI_STATUS kNoRomPack = 0x800000000000000bull;

Package ThreeBoards() {
  Package p;
  p.first = {"a.bin", "image of board A"};
  p.further = {{"b.bin", "image of board B"}, {"c.bin", "image of board C, longer"}};
  return p;
}

class PackageTest : public DriverStateTest {
 protected:
  void SetUp() override {
    DriverStateTest::SetUp();
    SetEnableDbgLog(4);
  }
  std::string Log() { return Exists(kLogName) ? Read(kLogName) : ""; }
  std::string Console() { return Bed().conOut().TranscriptText(); }

  struct Choice {
    EFI_STATUS status;
    bool imageNull;
    std::string image;
  };
  Choice Load(Bytes package, const std::string& name) {
    std::vector<CHAR16> w = Wide(name);
    VOID* image = reinterpret_cast<VOID*>(1);
    UINT32 size = 77;
    Choice c;
    c.status =
        LoadPackageFD(package.data(), static_cast<UINT32>(package.size()), w.data(), &image, &size);
    c.imageNull = image == nullptr;
    if (image != nullptr) {
      c.image.assign(static_cast<const char*>(image), size);
      gBS->FreePool(image);
    } else {
      EXPECT_EQ(size, 0u);
    }
    return c;
  }
  std::set<std::string> Files() {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(Bed().fs().Root()))
      names.insert(std::filesystem::relative(e.path(), Bed().fs().Root()).string());
    return names;
  }
  void Remove(const std::string& name) {
    std::filesystem::remove(std::filesystem::path(Bed().fs().Root()) / name);
  }
  void InstallPackage(const Bytes& package) {
    Write("pkg.efi", test_package::Text(package));
    std::vector<CHAR16> w = Wide("pkg.efi");
    SetApplicationName(w.data());
  }
};

TEST_F(PackageTest, LoadPackageFDChoosesTheImageOfTheName) {
  Package noExt = ThreeBoards();
  noExt.withExtPack = false;
  noExt.further.clear();
  Package countOne = ThreeBoards();
  countOne.biosCount = 1;
  struct Case {
    const char* what;
    Bytes package;
    std::string name;
    EFI_STATUS status;
    std::string image;  // empty: none
  };
  const Case cases[] = {
      {"no #EXT_PACK", Build(noExt), "c.bin", EFI_SUCCESS, "image of board A"},
      {"BIOS count 1", Build(countOne), "c.bin", EFI_SUCCESS, "image of board A"},
      {"empty name", Build(ThreeBoards()), "", EFI_SUCCESS, "image of board A"},
      {"first name", Build(ThreeBoards()), "a.bin", EFI_SUCCESS, "image of board A"},
      {"image 01", Build(ThreeBoards()), "b.bin", EFI_SUCCESS, "image of board B"},
      {"image 02", Build(ThreeBoards()), "c.bin", EFI_SUCCESS, "image of board C, longer"},
      {"names are case-sensitive", Build(ThreeBoards()), "C.BIN", kNoMatch, ""},
      {"unknown name", Build(ThreeBoards()), "d.bin", kNoMatch, ""},
      {"no #ROM_PACK", test_package::Bytes{'M', 'Z', 0, 1, 2}, "a.bin", kNoRomPack, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bed().conOut().ClearTranscript();
    const Choice got = Load(c.package, c.name);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.imageNull, c.image.empty());
    EXPECT_EQ(got.image, c.image);
    EXPECT_EQ(Console(), c.status == kNoMatch ? "LoadPackageFD (NO match)\r\n" : "");
  }
}

TEST_F(PackageTest, LoadPackageFDLogsItsWay) {
  EXPECT_EQ(Load(Build(ThreeBoards()), "c.bin").status, EFI_SUCCESS);
  const std::string log = Log();
  const char* lines[] = {
      "pwcFDName - c.bin\n",
      "pbyRomSign - $ROM_PACK\n",
      "pbyExtSign - $EXT_PACK\n",
      "PackImage - a.bin\n",
      "BiosCount - 3\n",
      "pbyExtRomSign - $ROM_P01_(9)\n",
      "ExtRomHdr->pcFilename - b.bin\n",
      "pbyExtRomSign - $ROM_P02_(9)\n",
      "ExtRomHdr->pcFilename - c.bin\n",
      "<=== LoadPackageFD(NOT 1st)\n",
  };
  size_t at = 0;
  for (const char* line : lines) {
    const size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << " in order in\n" << log;
    at = found;
  }
  Load(Build(ThreeBoards()), "zzz");
  EXPECT_NE(Log().find("<=== LoadPackageFD (NO match)\n"), std::string::npos);
  Package noExt;
  noExt.withExtPack = false;
  Load(Build(noExt), "zzz");
  EXPECT_NE(Log().find("<=== LoadPackageFD (#EXT_PACK NOT found)\n"), std::string::npos);
  Load(Bytes{1, 2, 3}, "zzz");
  EXPECT_NE(Log().find("<=== LoadPackageFD (#ROM_PACK NOT found)\n"), std::string::npos);
}

// Blocks whose fields point past the end, into their own header or over
// another block give no image at all.
TEST_F(PackageTest, LoadPackageFDRefusesBlocksOutsideThePackage) {
  Layout l;
  const Bytes good = Build(ThreeBoards(), &l);
  struct Case {
    const char* what;
    std::string name;
    size_t field;  // absolute position of a UINT32 to change
    uint32_t value;
    size_t cutTo;  // 0: keep the whole package
  };
  const size_t rom = l.romPack, p02 = l.furtherBlocks[1];
  const size_t extToRom = l.extPack - rom;
  const Case cases[] = {
      {"first size past the end", "a.bin", rom + 13, 0x01000000, 0},
      {"first offset past the end", "a.bin", rom + 9, 0xFFFFFFF0, 0},
      {"first offset into its header", "a.bin", rom + 9, 4, 0},
      {"first data over #EXT_PACK", "a.bin", rom + 13, static_cast<uint32_t>(extToRom), 0},
      {"first header cut", "a.bin", 0, 0, rom + 12},
      {"#EXT_PACK name cut", "a.bin", 0, 0, l.extPack + 16},
      {"image 02 past the end", "c.bin", p02 + 13, 0x7FFFFFFF, 0},
      {"image 02 wraps", "c.bin", p02 + 9, 0xFFFFFFFF, 0},
      {"image 02 over #EXT_PACK", "c.bin", p02 + 9, 0, 0},
      {"image 02 name cut", "c.bin", 0, 0, p02 + 19},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes package = good;
    if (c.cutTo != 0) package.resize(c.cutTo);
    if (c.field != 0) PutLe32(package, c.field, c.value);
    if (std::string(c.what) == "image 02 over #EXT_PACK") {
      // Data starting before the signature is impossible with an unsigned
      // offset: move it onto its own header instead.
      PutLe32(package, p02 + 9, 3);
    }
    const Choice got = Load(package, c.name);
    EXPECT_EQ(got.status, EFI_VOLUME_CORRUPTED);
    EXPECT_TRUE(got.imageNull);
  }
  // An image of size 0 is handed out as an empty copy, whatever its offset.
  for (const size_t field : {rom + 13, p02 + 13}) {
    Bytes package = good;
    PutLe32(package, field, 0);
    PutLe32(package, field - 4, 0x7FFFFFFF);
    const Choice got = Load(package, field == rom + 13 ? "a.bin" : "c.bin");
    EXPECT_EQ(got.status, EFI_SUCCESS);
    EXPECT_FALSE(got.imageNull);
    EXPECT_EQ(got.image, "");
  }
  // A broken block that the choice does not read does not stand in the way.
  Bytes package = good;
  PutLe32(package, p02 + 13, 0x7FFFFFFF);
  EXPECT_EQ(Load(package, "b.bin").image, "image of board B");
}

TEST_F(PackageTest, LoadPackageFDNeedsItsOutputs) {
  Bytes package = Build(ThreeBoards());
  UINT32 size = 0;
  VOID* image = nullptr;
  EXPECT_EQ(
      LoadPackageFD(package.data(), static_cast<UINT32>(package.size()), nullptr, nullptr, &size),
      EFI_INVALID_PARAMETER);
  EXPECT_EQ(
      LoadPackageFD(package.data(), static_cast<UINT32>(package.size()), nullptr, &image, nullptr),
      EFI_INVALID_PARAMETER);
  // A NULL name is the empty name: the first image.
  ASSERT_EQ(
      LoadPackageFD(package.data(), static_cast<UINT32>(package.size()), nullptr, &image, &size),
      EFI_SUCCESS);
  EXPECT_EQ(std::string(static_cast<char*>(image), size), "image of board A");
  gBS->FreePool(image);
  EXPECT_EQ(LoadPackageFD(nullptr, 0, nullptr, &image, &size), kNoRomPack);
}

TEST_F(PackageTest, SetPackageStatusFindsTheBlocksOfTheApplication) {
  EXPECT_FALSE(SetPackageStatus());  // no name yet
  std::vector<CHAR16> missing = Wide("missing.efi");
  SetApplicationName(missing.data());
  EXPECT_FALSE(SetPackageStatus());
  EXPECT_FALSE(GetPackageStatus());

  Write("plain.efi", "MZ no blocks here");
  std::vector<CHAR16> plain = Wide("plain.efi");
  SetApplicationName(plain.data());
  EXPECT_TRUE(SetPackageStatus());
  EXPECT_FALSE(GetPackageStatus());

  Package p = ThreeBoards();
  p.ini = "[Section]\r\nKey=1\r\n";
  Layout l;
  const Bytes package = Build(p, &l);
  InstallPackage(package);
  EXPECT_TRUE(SetPackageStatus());
  EXPECT_TRUE(GetPackageStatus());
  char line[80];
  std::snprintf(line, sizeof(line), "signature #ROM_PACK found. (0x%zx)\r\n", l.romPack);
  EXPECT_NE(Log().find(line), std::string::npos) << Log();
  std::snprintf(line, sizeof(line), "signature #INI_PACK found. (0x%zx)\r\n", l.iniPack);
  EXPECT_NE(Log().find(line), std::string::npos) << Log();
  EXPECT_NE(Log().find("===== #ROM_PACK Info ===== \n"), std::string::npos);
  EXPECT_NE(Log().find("===== #INI_PACK Info ===== \n\n"), std::string::npos);
  // The block start as far as the file holds it, zeros behind.
  std::string romStart(package.begin() + l.romPack, package.end());
  romStart.resize(kRomPackInfoBytes, '\0');
  EXPECT_EQ(std::string(m_abyRomPackInfo, m_abyRomPackInfo + kRomPackInfoBytes), romStart);
  EXPECT_EQ(std::string(m_abyIniPackInfo, m_abyIniPackInfo + kIniPackInfoBytes),
            std::string(package.begin() + l.iniPack, package.begin() + l.iniPack + 17));

  // The flag is never cleared again.
  SetApplicationName(plain.data());
  EXPECT_TRUE(SetPackageStatus());
  EXPECT_TRUE(GetPackageStatus());
}

// Blocks near the end of the file: only what the file holds is kept.
TEST_F(PackageTest, SetPackageStatusKeepsOnlyWhatTheFileHolds) {
  InstallPackage(Bytes{'M', 'Z', '$', 'I', 'N', 'I', '_', 'P', 'A', 'C', 'K',
                       'x', '$', 'R', 'O', 'M', '_', 'P', 'A', 'C', 'K'});
  EXPECT_TRUE(SetPackageStatus());
  EXPECT_TRUE(GetPackageStatus());
  EXPECT_EQ(std::string(m_abyRomPackInfo, m_abyRomPackInfo + 10), std::string("$ROM_PACK\0", 10));
  EXPECT_EQ(std::string(m_abyIniPackInfo, m_abyIniPackInfo + 17),
            std::string("$INI_PACKx$ROM_PACK", 17));
}

TEST_F(PackageTest, GetResourceFileWritesTheResourceOfTheName) {
  Package p = ThreeBoards();
  p.resources = {{"tool.efi", "MZ tool", 0x1234},
                 {"Other.bin", "other"},
                 {"TOOL.EFI", "MZ good tool"},
                 {"tool.efi", "MZ later tool"}};
  InstallPackage(Build(p));
  Write("Tool.efi", std::string(100, 'x'));  // an older, longer file
  CHAR8 name[] = "Tool.efi";
  EXPECT_TRUE(GetResourceFile(name));
  EXPECT_EQ(Read("Tool.efi"), "MZ good tool");
  const std::string log = Log();
  EXPECT_NE(log.find("Verify code fail. (0x1234)\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("not matched. (1)(Other.bin/Tool.efi)\r\n"), std::string::npos);
  EXPECT_NE(log.find("resource file saved. (Tool.efi)\r\n"), std::string::npos);

  CHAR8 absent[] = "absent.bin";
  EXPECT_FALSE(GetResourceFile(absent));
  EXPECT_NE(Log().find("resource not found. (absent.bin)\r\n"), std::string::npos);
  EXPECT_FALSE(Exists("absent.bin"));

  // A resource of no bytes is an empty file.
  p.resources = {{"empty.txt", ""}};
  InstallPackage(Build(p));
  CHAR8 empty[] = "empty.txt";
  EXPECT_TRUE(GetResourceFile(empty));
  EXPECT_EQ(Read("empty.txt"), "");
}

TEST_F(PackageTest, GetResourceFileNeedsTheApplicationFile) {
  CHAR8 name[] = "tool.efi";
  EXPECT_FALSE(GetResourceFile(name));  // no name set
  std::vector<CHAR16> missing = Wide("missing.efi");
  SetApplicationName(missing.data());
  EXPECT_FALSE(GetResourceFile(name));
  EXPECT_FALSE(Exists("tool.efi"));
}

// A hostile package, or a name that reaches outside the current directory,
// writes nothing at all: not the resource asked for, not any other.
TEST_F(PackageTest, GetResourceFileRefusesHostileBlocksBeforeWriting) {
  Package base;
  base.resources = {{"me.bin", "ME image"}, {"tool.efi", "MZ tool"}};
  Layout l;
  const Bytes good = Build(base, &l);
  const size_t r0 = l.resourceBlocks[0], r1 = l.resourceBlocks[1];
  struct Case {
    const char* what;
    std::string name;
    size_t field;  // absolute position of a UINT32 to change, 0: none
    uint32_t value;
    size_t cutTo;                     // 0: keep the whole package
    std::vector<Resource> resources;  // replaces the package's when not empty
  };
  const Case cases[] = {
      {"data past the end", "me.bin", r0 + 12, 0x10000, 0, {}},
      {"data size wraps", "me.bin", r0 + 12, 0xFFFFFFFF, 0, {}},
      {"the asked block past the end", "tool.efi", r1 + 12, 8, 0, {}},
      {"first block over the second", "tool.efi", r0 + 12, 8 + 20, 0, {}},
      {"header cut", "tool.efi", 0, 0, 0, {}},
      {"name with a backslash", "..\\me.bin", 0, 0, 0, {{"..\\me.bin", "x"}}},
      {"name with a slash", "dir/me.bin", 0, 0, 0, {{"dir/me.bin", "x"}}},
      {"name with a volume", "fs0:me.bin", 0, 0, 0, {{"fs0:me.bin", "x"}}},
      {"name with ..", "..", 0, 0, 0, {{"..", "x"}}},
      {"empty name", "", 0, 0, 0, {{"", "x"}}},
      {"name not terminated", "me.bin", 0, 0, 0, {{std::string(48, 'n'), "x"}, {"me.bin", "x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Remove("me.bin");
    Remove("tool.efi");
    Bytes package = good;
    if (!c.resources.empty()) {
      Package p = base;
      p.resources = c.resources;
      package = Build(p);
    }
    if (std::string(c.what) == "header cut") package.resize(r1 + 40);
    if (c.field != 0) PutLe32(package, c.field, c.value);
    InstallPackage(package);
    std::string name = c.name;
    EXPECT_FALSE(GetResourceFile(reinterpret_cast<CHAR8*>(name.data())));
    EXPECT_FALSE(Exists("me.bin"));
    EXPECT_FALSE(Exists("tool.efi"));
    EXPECT_EQ(Files(), (std::set<std::string>{"pkg.efi", kLogName}));
  }

  // The first valid block of the name is saved: the blocks behind it are
  // not read, so their damage does not refuse it.
  struct Behind {
    const char* what;
    size_t field;
    uint32_t value;
    size_t cutTo;
  };
  const Behind behind[] = {
      {"the block behind past the end", r1 + 12, 8, 0},
      {"the header behind cut", 0, 0, r1 + 40},
  };
  for (const Behind& c : behind) {
    SCOPED_TRACE(c.what);
    Remove("me.bin");
    Bytes package = good;
    if (c.cutTo != 0) package.resize(c.cutTo);
    if (c.field != 0) PutLe32(package, c.field, c.value);
    InstallPackage(package);
    std::string name = "me.bin";
    EXPECT_TRUE(GetResourceFile(reinterpret_cast<CHAR8*>(name.data())));
    EXPECT_EQ(Read("me.bin"), "ME image");
  }
}

TEST_F(PackageTest, ArgumentFilterAllowsWholeWordsOfTheList) {
  struct Case {
    std::string allowed;
    std::vector<std::string> arguments;  // the program name first
    bool result;
    std::string console;
  };
  const std::string refused = " (Not supports on current package)\r\n";
  const std::string longWord(61, 'w');
  const Case cases[] = {
      {"-a -b", {"flash.efi", "-a"}, true, ""},
      {"-a -b", {"flash.efi", "-b", "-a"}, true, ""},
      {"-a -b", {"flash.efi", "-ab"}, false, "Error command: -ab" + refused},
      {"-a -b", {"flash.efi", "-a", "-c"}, false, "Error command: -c" + refused},
      {"-a -b", {"flash.efi", "-A"}, false, "Error command: -A" + refused},
      {"-a -b", {"flash.efi", "a -b"}, false, "Error command: a -b" + refused},
      {"-a -b", {"flash.efi", ""}, false, "Error command: " + refused},
      {"-a -b", {"flash.efi"}, true, ""},
      {"", {"flash.efi"}, true, ""},
      {"", {"flash.efi", "-a"}, false, "Error command: -a" + refused},
      {longWord.c_str(), {"flash.efi", longWord}, true, ""},
      {(longWord + "w").c_str(),
       {"flash.efi", longWord + "w"},
       false,
       "Error command: " + longWord + "w" + refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.allowed + " / " + std::to_string(c.arguments.size()));
    Bed().conOut().ClearTranscript();
    std::vector<std::vector<CHAR16>> wide;
    for (const std::string& a : c.arguments) wide.push_back(Wide(a));
    std::vector<CHAR16*> argv;
    for (auto& w : wide) argv.push_back(w.data());
    SetCmdLineArgument(argv.size(), argv.data());
    std::string allowed = c.allowed;
    EXPECT_EQ(GetArguFilterStatus_Pkg(reinterpret_cast<CHAR8*>(allowed.data())) == TRUE, c.result);
    EXPECT_EQ(Console(), c.console);
  }
  // Never set, and a NULL list: nothing to refuse.
  SetCmdLineArgument(0, nullptr);
  EXPECT_TRUE(GetArguFilterStatus_Pkg(nullptr));
}

// A list longer than the filter's buffer is cut behind a whole word: the
// half of a word never becomes an allowed argument.
TEST_F(PackageTest, ArgumentFilterNeverAllowsHalfAWord) {
  std::string allowed = std::string(250, 'x') + " -forceit";
  std::vector<CHAR16> program = Wide("flash.efi"), half = Wide("-f"), word = Wide("-forceit");
  CHAR16* argv[] = {program.data(), half.data()};
  SetCmdLineArgument(2, argv);
  EXPECT_FALSE(GetArguFilterStatus_Pkg(reinterpret_cast<CHAR8*>(allowed.data())));
  argv[1] = word.data();
  EXPECT_FALSE(GetArguFilterStatus_Pkg(reinterpret_cast<CHAR8*>(allowed.data())));
  allowed = std::string(240, 'x') + " -forceit";
  EXPECT_TRUE(GetArguFilterStatus_Pkg(reinterpret_cast<CHAR8*>(allowed.data())));
}

TEST_F(PackageTest, SetApplicationNameIgnoresNamesItCannotHold) {
  std::vector<CHAR16> good = Wide("pkg.efi");
  SetApplicationName(good.data());
  SetApplicationName(nullptr);
  std::vector<CHAR16> tooLong = Wide(std::string(512, 'n'));
  SetApplicationName(tooLong.data());
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(m_wcApplicationName)), u"pkg.efi");
}

// Slot 22 and the named entries reach the package operations.
TEST_F(PackageTest, SlotAndNamedEntriesReachTheOperations) {
  Package p = ThreeBoards();
  p.resources = {{"me.bin", "ME image"}};
  Bytes package = Build(p);
  std::vector<CHAR16> name = Wide("b.bin");
  VOID* image = nullptr;
  UINT32 size = 0;
  ASSERT_EQ(g_sFlashCoreProtocol.LoadPackageFD(package.data(), static_cast<UINT32>(package.size()),
                                               name.data(), &image, &size),
            EFI_SUCCESS);
  EXPECT_EQ(std::string(static_cast<char*>(image), size), "image of board B");
  gBS->FreePool(image);

  auto lookup = [](const char16_t* entry) {
    return g_sFlashCoreProtocol.GetNamedEntry(
        reinterpret_cast<CHAR16*>(const_cast<char16_t*>(entry)));
  };
  auto setName = reinterpret_cast<VOID(EFIAPI*)(CHAR16*)>(lookup(u"SetApplicationName"));
  auto setStatus = reinterpret_cast<BOOLEAN(EFIAPI*)()>(lookup(u"SetPackageStatus"));
  auto getStatus = reinterpret_cast<BOOLEAN(EFIAPI*)()>(lookup(u"GetPackageStatus"));
  auto setArgs = reinterpret_cast<VOID(EFIAPI*)(UINTN, CHAR16**)>(lookup(u"SetCmdLineArgument"));
  auto filter = reinterpret_cast<BOOLEAN(EFIAPI*)(CHAR8*)>(lookup(u"GetArguFilterStatus_Pkg"));
  ASSERT_TRUE(setName && setStatus && getStatus && setArgs && filter);

  Write("pkg.efi", test_package::Text(package));
  std::vector<CHAR16> app = Wide("pkg.efi");
  setName(app.data());
  EXPECT_FALSE(getStatus());
  EXPECT_TRUE(setStatus());
  EXPECT_TRUE(getStatus());
  CHAR8 me[] = "me.bin";
  EXPECT_TRUE(GetResourceFile(me));
  EXPECT_EQ(Read("me.bin"), "ME image");

  std::vector<CHAR16> program = Wide("flash.efi"), arg = Wide("-x");
  CHAR16* argv[] = {program.data(), arg.data()};
  setArgs(2, argv);
  CHAR8 allowedX[] = "-x -y", allowedY[] = "-y";
  EXPECT_TRUE(filter(allowedX));
  EXPECT_FALSE(filter(allowedY));
}

}  // namespace
