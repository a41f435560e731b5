// The package builder and the package listing of inspect: what the builder
// writes is read back by the core's own LoadPackageFD, SetPackageStatus and
// GetResourceFile; what the core would misread is refused with the input
// named; inspect lists a package's blocks and the damage that makes the
// core misread or refuse it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "console/efi_globals.h"
#include "image/package.h"
#include "tests/support/driver_state_fixture.h"
#include "tests/support/test_bytes.h"
#include "tests/support/wide_text.h"
#include "tools/flashpack/cli.h"
#include "tools/flashpack/package.h"
#include "tests/support/temp_dir.h"

namespace {

using testtext::Wide;

using flashpack::Bytes;
using flashpack::PackageInputs;
using testbytes::Put16;
using testbytes::Put32;
namespace fs = std::filesystem;

Bytes FileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A real UEFI application serves as the shell.
const Bytes& Shell() {
  static const Bytes shell = FileBytes(fs::path(FLASH_BUILD_DIR) / "FlashShell.efi");
  return shell;
}

Bytes Text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

size_t Find(const Bytes& b, const std::string& s, size_t from = 0) {
  const auto it = std::search(b.begin() + std::ptrdiff_t(from), b.end(), s.begin(), s.end());
  return it == b.end() ? std::string::npos : size_t(it - b.begin());
}

// Three boards, settings and two resources. The later images and the
// resources carry the signatures of blocks that come before them, as a
// BIOS image or a tool may: the core must still find the real blocks.
PackageInputs ThreeBoards() {
  PackageInputs in;
  in.shell = Shell();
  in.images = {{"board-a.fd", Text("image of board A")},
               {"board-b.fd", Text("image of board B holds $ROM_PACK and $EXT_PACK")},
               {"board-c.fd", Text("image of board C holds $ROM_P01_ and $INI_PACK")}};
  in.ini = Text("[MULTI_FD]\r\nFlag=1\r\n");
  in.resources = {{"FwUpdLcl.efi", Text("the ME tool, holding $ROM_P02_")},
                  {"me.bin", Text("the ME image")}};
  return in;
}

class PackageReadBack : public DriverStateTest {
 protected:
  // The image LoadPackageFD hands out for name, or the status as text.
  std::string Load(const Bytes& package, const std::string& name) {
    std::vector<CHAR16> w = Wide(name);
    VOID* image = nullptr;
    UINT32 size = 0;
    Bytes copy = package;
    const EFI_STATUS status =
        LoadPackageFD(copy.data(), static_cast<UINT32>(copy.size()), w.data(), &image, &size);
    if (status != EFI_SUCCESS) return "status " + std::to_string(status);
    std::string got(static_cast<const char*>(image), size);
    gBS->FreePool(image);
    return got;
  }
  void Install(const Bytes& package) {
    Write("pkg.efi", std::string(package.begin(), package.end()));
    std::vector<CHAR16> w = Wide("pkg.efi");
    SetApplicationName(w.data());
  }
};

TEST_F(PackageReadBack, TheCoreReadsBackEveryImageAndResource) {
  const PackageInputs in = ThreeBoards();
  const Bytes package = flashpack::BuildPackage(in);
  ASSERT_TRUE(std::equal(Shell().begin(), Shell().end(), package.begin()))
      << "the shell comes first, unchanged";
  for (const auto& image : in.images) {
    SCOPED_TRACE(image.name);
    EXPECT_EQ(Load(package, image.name), std::string(image.data.begin(), image.data.end()));
  }
  EXPECT_EQ(Load(package, ""), "image of board A");

  Install(package);
  EXPECT_TRUE(SetPackageStatus());
  EXPECT_TRUE(GetPackageStatus());
  EXPECT_EQ(std::string(m_abyIniPackInfo, m_abyIniPackInfo + 9), "$INI_PACK");
  for (const auto& r : in.resources) {
    SCOPED_TRACE(r.name);
    std::string name = r.name;
    ASSERT_TRUE(GetResourceFile(reinterpret_cast<CHAR8*>(name.data())));
    EXPECT_EQ(Read(r.name), std::string(r.data.begin(), r.data.end()));
  }
  // The settings block points at the text given.
  const size_t ini = Find(package, "$INI_PACK");
  const uint32_t offset = testbytes::Get32(package, ini + 9);
  const uint32_t size = testbytes::Get32(package, ini + 13);
  EXPECT_EQ(std::string(package.begin() + std::ptrdiff_t(ini + offset),
                        package.begin() + std::ptrdiff_t(ini + offset + size)),
            "[MULTI_FD]\r\nFlag=1\r\n");
}

// The limits are the core's: a 63-character name and 100 images are
// read back, the last image through "$ROM_P99_".
TEST_F(PackageReadBack, LongestNameAndLastImageAreReadBack) {
  PackageInputs in;
  in.shell = Shell();
  for (size_t n = 0; n < flashpack::kPackMaxImages; ++n)
    in.images.push_back({std::string("board-").append(std::to_string(n)),
                         Text(std::string("image ").append(std::to_string(n)))});
  in.images[42].name = std::string(63, 'n');
  const Bytes package = flashpack::BuildPackage(in);
  EXPECT_EQ(Load(package, "board-99"), "image 99");
  EXPECT_EQ(Load(package, std::string(63, 'n')), "image 42");
  EXPECT_EQ(Load(package, "board-0"), "image 0");
}

TEST(PackageBuilder, RefusesWhatTheCoreWouldMisread) {
  PackageInputs many = ThreeBoards();
  many.images.clear();
  for (size_t n = 0; n <= flashpack::kPackMaxImages; ++n)
    many.images.push_back({std::string("b").append(std::to_string(n)), Text("x")});
  PackageInputs alreadyPackage = ThreeBoards();
  alreadyPackage.shell = flashpack::BuildPackage(ThreeBoards());

  struct Case {
    const char* what;
    std::function<void(PackageInputs&)> change;
    std::string message;  // part of the error
  };
  const Case cases[] = {
      {"no image", [](PackageInputs& in) { in.images.clear(); }, "at least one BIOS image"},
      {"name of 64 characters", [](PackageInputs& in) { in.images[1].name = std::string(64, 'x'); },
       "has 64 characters"},
      {"same name twice", [](PackageInputs& in) { in.images[2].name = "board-a.fd"; },
       "'board-a.fd' is given twice"},
      {"101 images", [&](PackageInputs& in) { in = many; }, "at most 100"},
      {"empty name", [](PackageInputs& in) { in.images[0].name = ""; }, "needs a name"},
      {"name with a comma", [](PackageInputs& in) { in.images[1].name = "a,b"; }, "[MULTI_FD]"},
      {"name with a control character", [](PackageInputs& in) { in.images[1].name = "a\tb"; },
       "not printable"},
      {"empty image", [](PackageInputs& in) { in.images[1].data.clear(); }, "is empty"},
      {"resource with a path", [](PackageInputs& in) { in.resources[0].name = "EFI/tool.efi"; },
       "not a plain file name"},
      {"resource with ..", [](PackageInputs& in) { in.resources[0].name = "..tool"; },
       "not a plain file name"},
      {"resource with a drive", [](PackageInputs& in) { in.resources[0].name = "fs0:tool"; },
       "not a plain file name"},
      {"resource name of 48 characters",
       [](PackageInputs& in) { in.resources[0].name = std::string(48, 'r'); }, "has 48 characters"},
      {"resource twice in other case",
       [](PackageInputs& in) { in.resources[1].name = "FWUPDLCL.EFI"; }, "given twice"},
      {"BIOS image holding a resource signature",
       [](PackageInputs& in) { in.images[2].data = Text("..$EXT_RESRC\xAA\x55..."); },
       "BIOS image 'board-c.fd' (--rom) holds \"$EXT_RESRC\""},
      {"resource holding a resource signature",
       [](PackageInputs& in) { in.resources[1].data = Text("$EXT_RESRC"); },
       "resource 'me.bin' holds \"$EXT_RESRC\""},
      {"shell that is a package already", [&](PackageInputs& in) { in = alreadyPackage; },
       "the shell (--shell) holds \"$ROM_PACK\""},
      {"image name holding a later signature",
       [](PackageInputs& in) { in.images[1].name = "$INI_PACK"; }, "holds \"$INI_PACK\""},
      {"shell not a UEFI image", [](PackageInputs& in) { in.shell = Text("MZ but nothing else"); },
       "--shell is not a loadable PE32+ image"},
      // A shell that carries no core cannot run the package.
      {"shell without a core",
       [](PackageInputs& in) {
         in.shell = FileBytes(fs::path(FLASH_BUILD_DIR) / "FlashShellBare.efi");
       },
       "the shell's core container ($_PEMBRO_DRV_IMG) is empty"},
      {"the launcher's template as the shell",
       [](PackageInputs& in) {
         in.shell = FileBytes(fs::path(FLASH_BUILD_DIR) / "FlashLauncher.efi");
       },
       "the shell's core container ($_PEMBRO_DRV_IMG) is empty"},
      {"a shell that is no application at all",
       [](PackageInputs& in) { in.shell = FileBytes(fs::path(FLASH_BUILD_DIR) / "TestImage.efi"); },
       "the shell (--shell) has no core container"},
      // Without --ini the core would take it as the package's settings.
      {"BIOS image holding the settings signature without --ini",
       [](PackageInputs& in) {
         in.ini.reset();
         in.images[1].data = Text("..$INI_PACK...");
       },
       "BIOS image 'board-b.fd' (--rom) holds \"$INI_PACK\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PackageInputs in = ThreeBoards();
    c.change(in);
    try {
      flashpack::BuildPackage(in);
      ADD_FAILURE() << "built";
    } catch (const flashpack::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// ---------------------------------------------------------------------------
// inspect

struct Listing {
  int status;
  std::string text;
  nlohmann::json json;
};

class PackageCli : public ::testing::Test {
 protected:
  void SetUp() override {
    Write("shell.efi", Shell());
    Write("a.fd", Text("image of board A"));
    Write("b.fd", Text("image of board B"));
    Write("Platform.ini", Text("[MULTI_FD]\r\nFlag=1\r\n"));
    Write("FwUpdLcl.efi", Text("the ME tool"));
  }
  std::string Path(const std::string& name) const { return tmp.Path(name); }
  void Write(const std::string& name, const Bytes& data) const { tmp.Write(name, data); }
  int Run(std::vector<std::string> args) {
    std::ostringstream o, e;
    const int rc = flashpack::RunCli(args, o, e);
    out = o.str();
    err = e.str();
    return rc;
  }
  Listing Inspect(const Bytes& file) {
    Write("pkg.efi", file);
    Listing l;
    l.status = Run({"inspect", Path("pkg.efi")});
    l.text = out;
    EXPECT_EQ(Run({"inspect", Path("pkg.efi"), "--json"}), l.status);
    l.json = nlohmann::json::parse(out);
    return l;
  }

  testfs::TempDir tmp{"flashpack_package_test"};
  const fs::path& dir = tmp.Path();
  std::string out, err;
};

TEST_F(PackageCli, PackageWritesTheFileAndInspectListsItsBlocks) {
  ASSERT_EQ(Run({"package", "--shell", Path("shell.efi"), "--rom", Path("a.fd"), "--rom",
                 "board-b=" + Path("b.fd"), "--ini", Path("Platform.ini"), "--resource",
                 Path("FwUpdLcl.efi"), "-o", Path("pkg.efi")}),
            0)
      << err;
  EXPECT_NE(out.find("2 BIOS images, 1 resource"), std::string::npos) << out;
  const Bytes package = FileBytes(Path("pkg.efi"));
  const size_t rom = Find(package, "$ROM_PACK"), p01 = Find(package, "$ROM_P01_");
  const size_t resource = Find(package, "$EXT_RESRC");

  const Listing l = Inspect(package);
  EXPECT_EQ(l.status, 0) << l.text;
  EXPECT_EQ(l.text.find("problem"), std::string::npos) << l.text;
  const std::string lines[] = {
      "package: 2 BIOS images (BIOS count 2), 1 resource, settings\n",
      "image 00 'a.fd': $ROM_PACK at " + flashpack::Hex(rom) + ", data at ",
      "image 01 'board-b': $ROM_P01_ at " + flashpack::Hex(p01) + ", data at ",
      ", 0x10 bytes\n",
      "settings: $INI_PACK at ",
      "resource 'FwUpdLcl.efi': $EXT_RESRC at " + flashpack::Hex(resource) + ", data at " +
          flashpack::Hex(resource + 64) + ", 0xb bytes, verify code 0x55aa\n",
  };
  for (const std::string& line : lines) EXPECT_NE(l.text.find(line), std::string::npos) << line;
  const nlohmann::json& j = l.json["package"];
  ASSERT_EQ(j["images"].size(), 2u);
  EXPECT_EQ(j["images"][1]["name"], "board-b");
  EXPECT_EQ(j["images"][1]["data_size"], 16);
  EXPECT_EQ(j["bios_count"], 2);
  EXPECT_EQ(j["resources"][0]["name"], "FwUpdLcl.efi");
  EXPECT_TRUE(l.json["problems"].empty());
}

TEST_F(PackageCli, InspectListsDamageAsProblems) {
  // Without signatures in the data: a damaged block is then not replaced
  // by a copy further on (inspect, like the core, would read that copy).
  PackageInputs in = ThreeBoards();
  in.images[1].data = Text("image of board B");
  in.images[2].data = Text("image of board C");
  in.resources[0].data = Text("the ME tool");
  const Bytes good = flashpack::BuildPackage(in);
  const size_t rom = Find(good, "$ROM_PACK"), ext = Find(good, "$EXT_PACK");
  const size_t p01 = Find(good, "$ROM_P01_"), p02 = Find(good, "$ROM_P02_"),
               r0 = Find(good, "$EXT_RESRC");
  const size_t r1 = Find(good, "$EXT_RESRC", r0 + 1);
  struct Case {
    const char* what;
    std::function<void(Bytes&)> change;
    std::string problem;
  };
  const Case cases[] = {
      {"first image past the end", [&](Bytes& b) { Put32(b, rom + 13, 0x7FFFFFFF); },
       "\"$ROM_PACK\" at " + flashpack::Hex(rom) + ": data "},
      {"image 02 over a resource block", [&](Bytes& b) { Put32(b, p02 + 9, uint32_t(r0 - p02)); },
       "\"$ROM_P02_\" data at " + flashpack::Hex(r0)},
      {"image 02 into its own header", [&](Bytes& b) { Put32(b, p02 + 9, 3); },
       "data starts inside its own header"},
      {"two images over each other",
       [&](Bytes& b) { Put32(b, p02 + 9, uint32_t(p01 + testbytes::Get32(b, p01 + 9) - p02)); },
       " overlaps \"$ROM_P01_\" data at "},
      {"resource name with a path", [&](Bytes& b) { b[r1 + 16 + 2] = '/'; },
       "is not a plain file name"},
      {"resource name with ..",
       [&](Bytes& b) {
         b[r1 + 16] = '.';
         b[r1 + 17] = '.';
       },
       "is not a plain file name"},
      {"resource past the end", [&](Bytes& b) { Put32(b, r1 + 12, 0x10000000); },
       "runs past the end of the file"},
      {"resource over the next one", [&](Bytes& b) { Put32(b, r0 + 12, uint32_t(r1 - r0)); },
       "resource 'me.bin' at " + flashpack::Hex(r1) + " overlaps resource 'FwUpdLcl.efi'"},
      {"missing image block", [&](Bytes& b) { b[p02 + 7] = '7'; },
       "image 2 of 3: no \"$ROM_P02_\""},
      {"BIOS count past the blocks", [&](Bytes& b) { b[ext + 13] = 4; }, "no \"$ROM_P03_\""},
      {"cut short", [&](Bytes& b) { b.resize(p02 + 12); }, "header cut short"},
      {"no #ROM_PACK", [&](Bytes& b) { b[rom + 1] = 'X'; }, "no \"$ROM_PACK\" block"},
      {"BIOS count 0", [&](Bytes& b) { b[ext + 13] = 0; }, "BIOS count 0"},
      {"a shell without its core",
       [&](Bytes& b) {
         const size_t tag = Find(b, "$_PEMBRO_DRV_IMG");
         Put32(b, tag + 20, 0);
       },
       "the shell's core container $_PEMBRO_DRV_IMG is empty: the tool has no core to load"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes damaged = good;
    c.change(damaged);
    const Listing l = Inspect(damaged);
    EXPECT_EQ(l.status, 1);
    EXPECT_NE(l.text.find("problem: package: "), std::string::npos) << l.text;
    EXPECT_NE(l.text.find(c.problem), std::string::npos) << l.text;
    bool inJson = false;
    for (const auto& p : l.json["problems"])
      inJson = inJson || p.get<std::string>().find(c.problem) != std::string::npos;
    EXPECT_TRUE(inJson) << l.json["problems"].dump();
  }

  // The core skips a resource with a bad verify code, as it is meant to:
  // a warning, not a problem.
  Bytes skipped = good;
  Put16(skipped, r1 + 10, 0x1234);
  const Listing l = Inspect(skipped);
  EXPECT_EQ(l.status, 0) << l.text;
  EXPECT_EQ(l.text.find("problem"), std::string::npos) << l.text;
  EXPECT_NE(l.text.find("warning: package: resource at " + flashpack::Hex(r1) +
                        ": bad verify code 0x1234 (not 0x55aa): the core skips this resource"),
            std::string::npos)
      << l.text;
  ASSERT_EQ(l.json["warnings"].size(), 1u) << l.json.dump();
  EXPECT_TRUE(l.json["problems"].empty());
}

TEST_F(PackageCli, CommandLineErrorsAndRefusals) {
  const std::string shell = Path("shell.efi"), a = Path("a.fd"), o = Path("pkg.efi");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"no shell", {"package", "--rom", a, "-o", o}, 2, "package needs --shell"},
      {"no image", {"package", "--shell", shell, "-o", o}, 2, "package needs --rom"},
      {"no output", {"package", "--shell", shell, "--rom", a}, 2, "package needs -o"},
      {"unknown option", {"package", "--bios", a}, 2, "unknown option '--bios'"},
      {"stray argument", {"package", "x.fd"}, 2, "unexpected argument 'x.fd'"},
      {"shell twice", {"package", "--shell", shell, "--shell=" + shell}, 2, "--shell given twice"},
      {"value missing", {"package", "--shell"}, 2, "--shell needs a value"},
      {"same name twice",
       {"package", "--shell", shell, "--rom", a, "--rom", "a.fd=" + a, "-o", o},
       1,
       "'a.fd' is given twice"},
      {"missing file",
       {"package", "--shell", shell, "--rom", Path("none.fd"), "-o", o},
       1,
       "--rom none.fd"},
      {"output is an input", {"package", "--shell", shell, "--rom", a, "-o", a}, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Run(c.args), c.status);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_FALSE(fs::exists(o));
  }
  EXPECT_EQ(Run({"package", "--help"}), 0);
  EXPECT_NE(out.find("flashpack package --shell"), std::string::npos);
}

}  // namespace
