// Tests of the packager: filling a core's containers and a launcher's core
// container, the uniqueness of every tag and marker in the result, the
// refusals (each a clear one-line error that leaves no output file), and
// the inspection of packaged and damaged files. The templates are small
// PE32+ images built here, laid out like the real ones (flat, containers in
// initialised data).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <tuple>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tools/flashpack/cli.h"
#include "tools/flashpack/inspect.h"
#include "tests/support/test_bytes.h"
#include "host/containers.h"
#include "host/samples.h"
#include "tests/support/temp_dir.h"

namespace {

using flashpack::Bytes;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Independent helpers: the tests read what they check without the library.

using testbytes::Get32;
using testbytes::Put16;
using testbytes::Put32;

void Append(Bytes& b, std::string_view s) {
  b.insert(b.end(), s.begin(), s.end());
}

using testbytes::Occurrences;

const std::string_view kDrv = "$_PEMBRO_DRV_IMG";
const std::string_view kBios = "$_PEMBRO_BIOSIMG";
const std::string_view kIni = "$_PEMBRO_INI_IMG";
const std::string_view kEc = "$_PEMBRO_EC_IMG_";
const std::string_view kCer = "$_PEMBRO_BIOSCER";
const std::string_view kCr2 = "$_PEMBRO_BIOSCR2";
const std::string_view kDriverMarker = "Q#EFI#DRV_";
const std::string_view kSecureMarker(
    "$QZN\x33\x38\xA1\xDD\x42\xC3\xAE\x4E\xB5\xC9\xC2\xD7\xD6\x13\xDB\xB8", 20);
const std::string_view kAllSignatures[] = {kDrv, kBios, kIni,          kEc,
                                           kCer, kCr2,  kDriverMarker, kSecureMarker};

// Offset of the one container with the tag; fails the test otherwise.
size_t TagOffset(const Bytes& data, std::string_view tag) {
  const std::vector<size_t> at = Occurrences(data, tag);
  EXPECT_EQ(at.size(), 1u) << tag;
  return at.empty() ? 0 : at[0];
}

// ---------------------------------------------------------------------------
// PE32+ templates: headers in the first 0x400 bytes, a .text section of 32
// bytes at RVA 0x400 and a .data section right behind it, file offset equal
// to RVA for both.

constexpr uint32_t kHeadersSize = 0x400;
constexpr uint32_t kDataRva = 0x420;

// With flat false the raw data of both sections lies 0x20 bytes behind
// their RVAs.
Bytes MakePe(uint16_t subsystem, const Bytes& data, bool flat = true) {
  const uint32_t dataSize = uint32_t((data.size() + 31) & ~size_t(31));
  const uint32_t shift = flat ? 0 : 0x20;
  Bytes pe(kDataRva + dataSize + shift, 0);
  pe[0] = 'M';
  pe[1] = 'Z';
  Put32(pe, 0x3C, 0x40);
  std::memcpy(pe.data() + 0x40, "PE\0\0", 4);
  const size_t coff = 0x44;
  Put16(pe, coff, 0x8664);
  Put16(pe, coff + 2, 2);      // sections
  Put16(pe, coff + 16, 240);   // optional header size
  Put16(pe, coff + 18, 0x22);  // executable, large address aware
  const size_t opt = coff + 20;
  Put16(pe, opt, 0x20B);
  Put32(pe, opt + 16, 0x400);  // entry point
  Put32(pe, opt + 32, 32);     // section alignment
  Put32(pe, opt + 36, 32);     // file alignment
  Put32(pe, opt + 56, kDataRva + dataSize);
  Put32(pe, opt + 60, kHeadersSize);
  Put16(pe, opt + 68, subsystem);
  Put32(pe, opt + 108, 16);  // data directories
  const size_t sect = opt + 240;
  auto section = [&](size_t at, const char* name, uint32_t rva, uint32_t size) {
    std::memcpy(pe.data() + at, name, std::strlen(name));
    Put32(pe, at + 8, size);
    Put32(pe, at + 12, rva);
    Put32(pe, at + 16, size);
    Put32(pe, at + 20, rva + shift);
  };
  section(sect, ".text", 0x400, 0x20);
  section(sect + 40, ".data", kDataRva, dataSize);
  pe[0x400 + shift] = 0xC3;
  std::copy(data.begin(), data.end(), pe.begin() + kDataRva + shift);
  return pe;
}

struct ContainerLayout {
  std::string_view tag;
  uint32_t areaSize;
};

// A container header and its area; the area holds `fill` (a template that
// was packaged before holds old payload there).
void AppendContainer(Bytes& data, std::string_view tag, uint32_t areaSize, uint32_t dataSize = 0,
                     uint8_t fill = 0) {
  Append(data, tag);
  const size_t at = data.size();
  data.resize(at + 8 + areaSize, fill);
  Put32(data, at, areaSize);
  Put32(data, at + 4, dataSize);
}

struct CoreLayout {
  std::vector<ContainerLayout> containers = {
      {kBios, 0x400}, {kIni, 0x100}, {kEc, 0}, {kCer, 0x40}, {kCr2, 0x40}};
  bool driverMarker = true;
  bool secureMarker = true;
  uint8_t areaFill = 0;  // old payload bytes in every area
  std::string extra;     // more bytes at the end of .data
};

// The core's .data: markers and containers at odd offsets, separated by
// code-like bytes.
Bytes CoreData(const CoreLayout& layout) {
  Bytes data = {0x11, 0x22, 0x33};
  if (layout.driverMarker) {
    Append(data, kDriverMarker);
    Append(data, std::string_view("1.2d\0", 5));
  }
  if (layout.secureMarker) Append(data, kSecureMarker);
  for (const ContainerLayout& c : layout.containers) {
    data.push_back(0x5A);
    AppendContainer(data, c.tag, c.areaSize, layout.areaFill ? 7 : 0, layout.areaFill);
  }
  Append(data, layout.extra);
  return data;
}

Bytes CoreTemplate(const CoreLayout& layout = {}) {
  return MakePe(11, CoreData(layout));
}

Bytes LauncherTemplate(uint32_t areaSize = 0x1000, const std::string& extra = "") {
  Bytes data = {0x90, 0x90, 0x90, 0x90, 0x90};
  AppendContainer(data, kDrv, areaSize);
  Append(data, extra);
  return MakePe(10, data);
}

// A BIOS payload with a well-formed BVDT record.
Bytes BiosWithBvdt(size_t size = 0x300, const std::string& version = "TK4N0103",
                   const std::string& model = "K4N-TEST") {
  Bytes b(size, 0xFF);
  Bytes r(64, 0);
  std::memcpy(r.data(), "$BVDT$", 6);
  r[13] = '$';
  std::memcpy(r.data() + 14, version.data(), version.size());
  r[38] = '$';
  std::memcpy(r.data() + 39, model.data(), model.size());
  std::copy(r.begin(), r.end(), b.begin() + 0x41);
  return b;
}

Bytes IniText() {
  const std::string t = "[AC_Adapter]\r\nFlag=1\r\n";
  return Bytes(t.begin(), t.end());
}

flashpack::CorePayloads Payloads() {
  flashpack::CorePayloads p;
  p.bios = BiosWithBvdt();
  p.ini = IniText();
  p.cert = Bytes(0x20, 0xCE);
  return p;
}

// ---------------------------------------------------------------------------
// Filling

TEST(FlashpackFill, CoreContainersGetPayloadSizeAndZeroedRest) {
  // A template packaged before: every area holds old bytes that must go.
  CoreLayout layout;
  layout.areaFill = 0xEE;
  const Bytes tmpl = CoreTemplate(layout);
  const flashpack::CorePayloads p = Payloads();
  const Bytes out = flashpack::FillCore(tmpl, p);
  ASSERT_EQ(out.size(), tmpl.size());

  struct Expect {
    std::string_view tag;
    uint32_t area;
    const Bytes* payload;
  };
  const Bytes none;
  const Expect expects[] = {
      {kBios, 0x400, &p.bios}, {kIni, 0x100, &p.ini}, {kEc, 0, &none},
      {kCer, 0x40, &*p.cert},  {kCr2, 0x40, &none},
  };
  std::vector<bool> inContainer(out.size(), false);
  for (const Expect& e : expects) {
    SCOPED_TRACE(std::string(e.tag));
    const size_t at = TagOffset(out, e.tag);
    EXPECT_EQ(Get32(out, at + 16), e.area) << "AreaSize is kept";
    EXPECT_EQ(Get32(out, at + 20), e.payload->size());
    const auto area = out.begin() + std::ptrdiff_t(at + 24);
    EXPECT_TRUE(std::equal(e.payload->begin(), e.payload->end(), area));
    EXPECT_TRUE(std::all_of(area + std::ptrdiff_t(e.payload->size()), area + std::ptrdiff_t(e.area),
                            [](uint8_t x) { return x == 0; }));
    std::fill(inContainer.begin() + std::ptrdiff_t(at + 16),
              inContainer.begin() + std::ptrdiff_t(at + 24 + e.area), true);
  }
  // Nothing outside the size fields and areas changed (tags included).
  for (size_t i = 0; i < out.size(); ++i) {
    if (!inContainer[i]) {
      ASSERT_EQ(out[i], tmpl[i]) << "byte " << i << " outside the containers";
    }
  }
}

TEST(FlashpackFill, PayloadThatExactlyFillsItsArea) {
  flashpack::CorePayloads p = Payloads();
  p.bios = BiosWithBvdt(0x400);
  const Bytes out = flashpack::FillCore(CoreTemplate(), p);
  EXPECT_EQ(Get32(out, TagOffset(out, kBios) + 20), 0x400u);
}

TEST(FlashpackFill, LauncherCarriesTheCoreByteForByte) {
  const Bytes core = flashpack::FillCore(CoreTemplate(), Payloads());
  const Bytes launcher = LauncherTemplate(0x1000);
  const Bytes out = flashpack::FillLauncher(launcher, core);
  ASSERT_EQ(out.size(), launcher.size());
  const size_t at = TagOffset(out, kDrv);
  EXPECT_EQ(Get32(out, at + 16), 0x1000u);
  ASSERT_EQ(Get32(out, at + 20), core.size());
  EXPECT_TRUE(std::equal(core.begin(), core.end(), out.begin() + std::ptrdiff_t(at + 24)));
  EXPECT_TRUE(std::all_of(out.begin() + std::ptrdiff_t(at + 24 + core.size()),
                          out.begin() + std::ptrdiff_t(at + 24 + 0x1000),
                          [](uint8_t x) { return x == 0; }));
}

// The uniqueness rule on a packaged launcher: each tag and marker exactly
// once, the core's inside the carried core.
TEST(FlashpackFill, PackagedLauncherHoldsEachTagAndMarkerOnce) {
  const Bytes core = flashpack::FillCore(CoreTemplate(), Payloads());
  const Bytes out = flashpack::FillLauncher(LauncherTemplate(0x1000), core);
  const size_t coreStart = TagOffset(out, kDrv) + 24;
  for (std::string_view s : kAllSignatures) {
    const std::vector<size_t> at = Occurrences(out, s);
    ASSERT_EQ(at.size(), 1u) << s;
    if (s != kDrv) {
      EXPECT_GE(at[0], coreStart) << s;
      EXPECT_LE(at[0] + s.size(), coreStart + core.size()) << s;
    }
  }
}

TEST(FlashpackFill, RepackagingAPackagedLauncherReplacesTheOldCore) {
  const Bytes first = flashpack::FillLauncher(LauncherTemplate(0x1000),
                                              flashpack::FillCore(CoreTemplate(), Payloads()));
  CoreLayout smaller;
  smaller.containers = {{kBios, 0x380}, {kIni, 0x80}, {kEc, 0}, {kCer, 0x40}, {kCr2, 0x40}};
  const Bytes core2 = flashpack::FillCore(CoreTemplate(smaller), Payloads());
  const Bytes second = flashpack::FillLauncher(first, core2);
  for (std::string_view s : kAllSignatures) EXPECT_EQ(Occurrences(second, s).size(), 1u) << s;
  const size_t at = TagOffset(second, kDrv);
  EXPECT_EQ(Get32(second, at + 20), core2.size());
}

TEST(FlashpackFill, AllowNoBvdtPackagesAndWarns) {
  flashpack::CorePayloads p = Payloads();
  p.bios = Bytes(0x100, 0xFF);
  flashpack::Warnings warnings;
  const Bytes out = flashpack::FillCore(CoreTemplate(), p, {.allowNoBvdt = true}, &warnings);
  EXPECT_EQ(Get32(out, TagOffset(out, kBios) + 20), 0x100u);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("BVDT"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Refusals of the library: one table, each case names the fault it makes.

struct RefusalCase {
  std::string name;
  std::function<Bytes()> run;  // throws flashpack::Error
  const char* message;         // part of the expected message
};

// A valid PE image whose last 20 bytes are the start of a container header.
Bytes CoreWithTruncatedHeader() {
  CoreLayout layout;
  layout.containers.pop_back();
  Bytes data = CoreData(layout);
  while ((data.size() + 20) % 32 != 0) data.push_back(0x77);
  Append(data, kCr2);
  Append(data, std::string_view("\x40\0\0\0", 4));
  return MakePe(11, data);
}

Bytes FillDefaultLauncher(const Bytes& core) {
  return flashpack::FillLauncher(LauncherTemplate(), core);
}

std::vector<RefusalCase> RefusalCases() {
  std::vector<RefusalCase> cases;
  auto core = [](std::function<void(CoreLayout&, flashpack::CorePayloads&)> change) {
    return [change]() {
      CoreLayout layout;
      flashpack::CorePayloads p = Payloads();
      change(layout, p);
      return flashpack::FillCore(CoreTemplate(layout), p);
    };
  };
  cases.push_back({"bios larger than its area", core([](CoreLayout&, flashpack::CorePayloads& p) {
                     p.bios = BiosWithBvdt(0x401);
                   }),
                   "is larger than the area of container $_PEMBRO_BIOSIMG"});
  cases.push_back({"ini larger than its area",
                   core([](CoreLayout&, flashpack::CorePayloads& p) { p.ini.resize(0x101, 'x'); }),
                   "is larger than the area of container $_PEMBRO_INI_IMG"});
  cases.push_back({"ec payload for a core built without ec area",
                   core([](CoreLayout&, flashpack::CorePayloads& p) { p.ec = Bytes(1, 0xEC); }),
                   "is larger than the area of container $_PEMBRO_EC_IMG_"});
  cases.push_back({"template lacks a tag", core([](CoreLayout& s, flashpack::CorePayloads&) {
                     s.containers.erase(s.containers.begin() + 3);
                   }),
                   "holds no tag $_PEMBRO_BIOSCER"});
  cases.push_back({"template holds a tag twice", core([](CoreLayout& s, flashpack::CorePayloads&) {
                     s.containers.push_back({kIni, 0x10});
                   }),
                   "holds the tag $_PEMBRO_INI_IMG 2 times"});
  cases.push_back({"template lacks the driver marker",
                   core([](CoreLayout& s, flashpack::CorePayloads&) { s.driverMarker = false; }),
                   "holds no marker DRIVER_VERSION_MARKER"});
  cases.push_back(
      {"template holds the secure marker twice",
       core([](CoreLayout& s, flashpack::CorePayloads&) { s.extra = std::string(kSecureMarker); }),
       "holds the marker SECURE_IMAGE_MARKER 2 times"});
  cases.push_back(
      {"template holds the launcher's tag",
       core([](CoreLayout& s, flashpack::CorePayloads&) { s.extra = std::string(kDrv); }),
       "holds the launcher's tag"});
  cases.push_back({"container header cut by the end of the file",
                   [] { return flashpack::FillCore(CoreWithTruncatedHeader(), Payloads()); },
                   "header of container $_PEMBRO_BIOSCR2"});
  cases.push_back({"area runs past the end of the file",
                   [] {
                     Bytes pe = CoreTemplate();
                     Put32(pe, TagOffset(pe, kCr2) + 16, 0x7FFFFFF0);
                     return flashpack::FillCore(pe, Payloads());
                   },
                   "runs past the end of the file"});
  cases.push_back({"container outside the loaded sections",
                   [] {
                     Bytes pe = CoreTemplate();
                     // Move the certificate container into the header padding.
                     const size_t at = TagOffset(pe, kCr2);
                     std::copy_n(pe.begin() + std::ptrdiff_t(at), 24 + 0x40, pe.begin() + 0x300);
                     std::fill_n(pe.begin() + std::ptrdiff_t(at), 16, uint8_t{0});
                     return flashpack::FillCore(pe, Payloads());
                   },
                   "does not lie inside the loaded data of one section"});
  cases.push_back({"core not laid out flat",
                   [] { return flashpack::FillCore(MakePe(11, CoreData({}), false), Payloads()); },
                   "is not laid out flat"});
  cases.push_back({"template is no PE image",
                   [] { return flashpack::FillCore(CoreData({}), Payloads()); },
                   "is not a loadable PE32+ image"});
  cases.push_back({"bios without BVDT", core([](CoreLayout&, flashpack::CorePayloads& p) {
                     p.bios = Bytes(0x100, 0xFF);
                   }),
                   "holds no BVDT record"});
  cases.push_back({"bios whose BVDT lacks the version marker",
                   core([](CoreLayout&, flashpack::CorePayloads& p) { p.bios[0x41 + 13] = 'x'; }),
                   "lacks its '$' field markers"});
  cases.push_back({"bios whose BVDT is cut before the model marker",
                   core([](CoreLayout&, flashpack::CorePayloads& p) { p.bios.resize(0x41 + 30); }),
                   "lacks its '$' field markers"});
  cases.push_back({"empty bios",
                   core([](CoreLayout&, flashpack::CorePayloads& p) { p.bios.clear(); }),
                   "the BIOS image (--bios) is empty"});
  cases.push_back({"empty ini",
                   core([](CoreLayout&, flashpack::CorePayloads& p) { p.ini.clear(); }),
                   "the settings file (--ini) is empty"});
  cases.push_back({"launcher template lacks its container",
                   [] {
                     return flashpack::FillLauncher(
                         MakePe(10, Bytes(64, 0)), flashpack::FillCore(CoreTemplate(), Payloads()));
                   },
                   "holds no tag $_PEMBRO_DRV_IMG"});
  cases.push_back({"core larger than the launcher's area",
                   [] {
                     return flashpack::FillLauncher(
                         LauncherTemplate(0x100), flashpack::FillCore(CoreTemplate(), Payloads()));
                   },
                   "is larger than the area of container $_PEMBRO_DRV_IMG"});
  cases.push_back({"a launcher given as the core",
                   [] { return FillDefaultLauncher(LauncherTemplate(0x100)); },
                   "is a UEFI application (subsystem 10), not a UEFI boot-service driver"});
  cases.push_back({"a core whose data holds the launcher's tag",
                   [] {
                     CoreLayout layout;
                     layout.extra = std::string(kDrv);
                     return FillDefaultLauncher(CoreTemplate(layout));
                   },
                   "holds the launcher's tag"});
  // Templates that the UEFI loader would refuse (or start as the wrong kind
  // of image) are refused before packaging.
  auto pe = [](std::function<void(Bytes&)> change, bool launcher) {
    return [change, launcher]() {
      Bytes t = launcher ? LauncherTemplate() : CoreTemplate();
      change(t);
      if (launcher)
        return flashpack::FillLauncher(t, flashpack::FillCore(CoreTemplate(), Payloads()));
      return flashpack::FillCore(t, Payloads());
    };
  };
  constexpr size_t kOpt = 0x44 + 20;
  cases.push_back({"core template for another machine",
                   pe([](Bytes& t) { Put16(t, 0x44, 0xAA64); }, false),
                   "machine 0xaa64 is not x64"});
  cases.push_back({"launcher template for another machine",
                   pe([](Bytes& t) { Put16(t, 0x44, 0x14C); }, true), "machine 0x14c is not x64"});
  cases.push_back({"core template that is an application",
                   pe([](Bytes& t) { Put16(t, kOpt + 68, 10); }, false),
                   "is a UEFI application (subsystem 10), not a UEFI boot-service driver"});
  cases.push_back({"core template that is a runtime driver",
                   pe([](Bytes& t) { Put16(t, kOpt + 68, 12); }, false),
                   "is a UEFI runtime driver (subsystem 12)"});
  cases.push_back({"launcher template that is a driver",
                   pe([](Bytes& t) { Put16(t, kOpt + 68, 11); }, true),
                   "is a UEFI boot-service driver (subsystem 11), not a UEFI application"});
  cases.push_back({"template of no UEFI subsystem",
                   pe([](Bytes& t) { Put16(t, kOpt + 68, 3); }, true),
                   "subsystem 3 is not a UEFI image"});
  cases.push_back({"SizeOfImage short of the sections",
                   pe([](Bytes& t) { Put32(t, kOpt + 56, kDataRva); }, false),
                   "lies past SizeOfImage"});
  cases.push_back({"SizeOfImage far past the sections",
                   pe([](Bytes& t) { Put32(t, kOpt + 56, 0x7FFFF000); }, true),
                   "SizeOfImage 0x7ffff000 lies far past the end of the sections"});
  cases.push_back({"section raw data past the file",
                   pe([](Bytes& t) { t.resize(t.size() - 32); }, false), "past the file"});
  cases.push_back({"core that lacks a container",
                   [] {
                     CoreLayout layout;
                     layout.containers.pop_back();
                     return FillDefaultLauncher(CoreTemplate(layout));
                   },
                   "holds no tag $_PEMBRO_BIOSCR2"});
  cases.push_back({"core whose container claims more than its area",
                   [] {
                     Bytes core = flashpack::FillCore(CoreTemplate(), Payloads());
                     Put32(core, TagOffset(core, kIni) + 20, 0x101);
                     return FillDefaultLauncher(core);
                   },
                   "claims 0x101 bytes in an area of 0x100"});
  cases.push_back({"launcher template carries a core tag of its own",
                   [] {
                     return flashpack::FillLauncher(
                         LauncherTemplate(0x1000, std::string(kBios)),
                         flashpack::FillCore(CoreTemplate(), Payloads()));
                   },
                   "outside its core container"});
  // A payload may carry no tag or marker: one case per signature, in each
  // payload that can hold one.
  for (std::string_view s : kAllSignatures) {
    for (int which = 0; which < 3; ++which) {
      static const char* const kNames[] = {"bios", "ini", "cert"};
      const std::string sig(s);
      cases.push_back({std::string(kNames[which]) + " carries " + sig,
                       core([sig, which](CoreLayout&, flashpack::CorePayloads& p) {
                         Bytes& target = which == 0 ? p.bios : which == 1 ? p.ini : *p.cert;
                         target.insert(target.begin() + 5, sig.begin(), sig.end());
                       }),
                       "a payload may not carry a tag or marker"});
    }
  }
  return cases;
}

TEST(FlashpackRefusal, EachFaultIsAClearError) {
  for (const RefusalCase& c : RefusalCases()) {
    SCOPED_TRACE(c.name);
    try {
      c.run();
      ADD_FAILURE() << "accepted";
    } catch (const flashpack::Error& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(c.message), std::string::npos) << message;
      EXPECT_EQ(message.find('\n'), std::string::npos) << "one line: " << message;
    }
  }
}

// ---------------------------------------------------------------------------
// The command line, on files in a temporary directory.

class FlashpackCli : public ::testing::Test {
 protected:
  void SetUp() override {
    Write("core.efi", CoreTemplate());
    Write("launcher.efi", LauncherTemplate());
    Write("bios.bin", BiosWithBvdt());
    Write("platform.ini", IniText());
    Write("cer.bin", Bytes(0x20, 0xCE));
  }
  std::string Path(const std::string& name) const { return tmp.Path(name); }
  void Write(const std::string& name, const Bytes& data) const { tmp.Write(name, data); }
  Bytes Read(const std::string& name) const { return testbytes::ReadFile(Path(name)); }
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  int Run(std::vector<std::string> args) {
    std::ostringstream o, e;
    const int rc = flashpack::RunCli(args, o, e);
    out = o.str();
    err = e.str();
    return rc;
  }

  // The arguments of a complete build, with the named option replaced or
  // (with an empty value) dropped.
  std::vector<std::string> BuildArgs(const std::string& option = "",
                                     const std::string& value = "") {
    std::vector<std::pair<std::string, std::string>> options = {
        {"--core", Path("core.efi")}, {"--launcher", Path("launcher.efi")},
        {"--bios", Path("bios.bin")}, {"--ini", Path("platform.ini")},
        {"--cert", Path("cer.bin")},  {"-o", Path("out.efi")},
    };
    std::vector<std::string> args = {"build"};
    bool replaced = false;
    for (auto& [name, path] : options) {
      if (name == option) {
        replaced = true;
        if (value.empty()) continue;
        path = value;
      }
      args.push_back(name);
      args.push_back(path);
    }
    if (!replaced && !option.empty()) {
      args.push_back(option);
      if (!value.empty()) args.push_back(value);
    }
    return args;
  }

  testfs::TempDir tmp{"flashpack_test"};
  const fs::path& dir = tmp.Path();
  std::string out, err;
};

TEST_F(FlashpackCli, BuildEqualsFillCoreThenFillLauncher) {
  ASSERT_EQ(Run(BuildArgs()), 0) << err;
  EXPECT_EQ(err, "");
  EXPECT_NE(out.find("wrote"), std::string::npos);
  const Bytes built = Read("out.efi");

  ASSERT_EQ(Run({"fill-core", "--core", Path("core.efi"), "--bios", Path("bios.bin"), "--ini",
                 Path("platform.ini"), "--cert", Path("cer.bin"), "-o", Path("core.packed.efi")}),
            0)
      << err;
  ASSERT_EQ(Run({"fill-launcher", "--launcher=" + Path("launcher.efi"),
                 "--core=" + Path("core.packed.efi"), "--output", Path("two.efi")}),
            0)
      << err;
  EXPECT_EQ(Read("two.efi"), built);

  flashpack::CorePayloads p = Payloads();
  EXPECT_EQ(built,
            flashpack::FillLauncher(LauncherTemplate(), flashpack::FillCore(CoreTemplate(), p)));
  EXPECT_EQ(Files(),
            (std::vector<std::string>{"bios.bin", "cer.bin", "core.efi", "core.packed.efi",
                                      "launcher.efi", "out.efi", "platform.ini", "two.efi"}))
      << "no temporary file is left";
}

// The temporary file is private while it is written; the output gets the
// usual permissions of a new file.
TEST_F(FlashpackCli, OutputFileGetsTheUmaskPermissions) {
  const mode_t old = ::umask(022);
  const int rc = Run(BuildArgs());
  ::umask(old);
  ASSERT_EQ(rc, 0) << err;
  EXPECT_EQ(fs::status(Path("out.efi")).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

// Every refusal: exit status 1, exactly one line on stderr, no output file
// and no temporary file, and an earlier output left as it was.
TEST_F(FlashpackCli, RefusalsLeaveNoOutputBehind) {
  CoreLayout twice;
  twice.containers.push_back({kBios, 0x10});
  Write("core-twice.efi", CoreTemplate(twice));
  Write("core-truncated.efi", CoreWithTruncatedHeader());
  Bytes pastEnd = LauncherTemplate();
  Put32(pastEnd, TagOffset(pastEnd, kDrv) + 16, 0x100000);
  Write("launcher-past-end.efi", pastEnd);
  Write("bios-big.bin", BiosWithBvdt(0x401));
  Write("bios-nobvdt.bin", Bytes(0x100, 0xFF));
  Bytes tagged = BiosWithBvdt();
  Append(tagged, kIni);
  Write("bios-tagged.bin", tagged);
  CoreLayout noCer;
  noCer.containers.erase(noCer.containers.begin() + 3);
  Write("core-nocer.efi", CoreTemplate(noCer));
  fs::create_directory(dir / "adir");
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  Write("empty.ini", {});
  Write("target.efi", Bytes{7});
  fs::create_symlink(Path("target.efi"), Path("link-out.efi"));

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing input", BuildArgs("--bios", Path("nope.bin")), "cannot read --bios"},
      {"input is a directory", BuildArgs("--ini", Path("adir")),
       "--ini '" + Path("adir") + "': it is a directory"},
      {"input is a FIFO", BuildArgs("--bios", Path("fifo")), "it is a FIFO"},
      {"input is a device", BuildArgs("--cert", "/dev/null"), "it is a device"},
      {"input is empty", BuildArgs("--ini", Path("empty.ini")), "the file is empty"},
      {"output is a symbolic link", BuildArgs("-o", Path("link-out.efi")),
       "the output is a symbolic link"},
      {"output is a FIFO", BuildArgs("-o", Path("fifo")), "the output is a FIFO"},
      {"output is a device", BuildArgs("-o", "/dev/null"), "the output is a device"},
      {"payload larger than its area", BuildArgs("--bios", Path("bios-big.bin")),
       "larger than the area"},
      {"tag missing", BuildArgs("--core", Path("core-nocer.efi")), "holds no tag $_PEMBRO_BIOSCER"},
      {"tag twice", BuildArgs("--core", Path("core-twice.efi")), "2 times"},
      {"truncated header", BuildArgs("--core", Path("core-truncated.efi")), "truncated"},
      {"area past the end", BuildArgs("--launcher", Path("launcher-past-end.efi")),
       "runs past the end"},
      {"no BVDT", BuildArgs("--bios", Path("bios-nobvdt.bin")), "--allow-no-bvdt"},
      {"payload carries a tag", BuildArgs("--bios", Path("bios-tagged.bin")), "may not carry"},
      {"output is an input", BuildArgs("-o", Path("bios.bin")), "is the input --bios"},
      {"output is an input by another name", BuildArgs("-o", (dir / "." / "core.efi").string()),
       "is the input --core"},
      {"output is a directory", BuildArgs("-o", Path("adir")), "is a directory"},
      {"output directory missing", BuildArgs("-o", Path("nodir/out.efi")), "cannot write"},
  };
  const std::vector<std::string> before = Files();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes biosBefore = Read("bios.bin");
    EXPECT_EQ(Run(c.args), 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.rfind("flashpack: ", 0), 0u) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(Files(), before);
    EXPECT_EQ(Read("bios.bin"), biosBefore);
    EXPECT_TRUE(fs::is_symlink(Path("link-out.efi")));
    EXPECT_EQ(Read("target.efi"), Bytes{7});
  }

  // An existing output survives a refused run unchanged.
  Write("out.efi", Bytes{1, 2, 3});
  EXPECT_EQ(Run(BuildArgs("--bios", Path("bios-big.bin"))), 1);
  EXPECT_EQ(Read("out.efi"), (Bytes{1, 2, 3}));
}

TEST_F(FlashpackCli, OutputThatIsAHardLinkToAnInputIsRefused) {
  fs::create_hard_link(Path("launcher.efi"), Path("link.efi"));
  const Bytes before = Read("launcher.efi");
  EXPECT_EQ(Run(BuildArgs("-o", Path("link.efi"))), 1);
  EXPECT_NE(err.find("is the input --launcher"), std::string::npos) << err;
  EXPECT_EQ(Read("launcher.efi"), before);
}

// A file that opens but cannot be read: /proc/self/mem fails every read at
// offset 0, for root as well (a file without read permission would not stop
// root).
TEST_F(FlashpackCli, ReadErrorIsRefused) {
  ASSERT_TRUE(fs::is_regular_file("/proc/self/mem"));
  EXPECT_EQ(Run(BuildArgs("--bios", "/proc/self/mem")), 1);
  EXPECT_NE(err.find("cannot read --bios '/proc/self/mem': "), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(Path("out.efi")));
}

TEST_F(FlashpackCli, AllowNoBvdtBuildsWithAWarning) {
  Write("bios-nobvdt.bin", Bytes(0x100, 0xFF));
  std::vector<std::string> args = BuildArgs("--bios", Path("bios-nobvdt.bin"));
  args.push_back("--allow-no-bvdt");
  ASSERT_EQ(Run(args), 0) << err;
  EXPECT_NE(err.find("warning"), std::string::npos);
  EXPECT_TRUE(fs::exists(Path("out.efi")));
}

TEST_F(FlashpackCli, UsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"pack"},
      BuildArgs("--bogus", "x"),
      BuildArgs("-o"),          // -o dropped
      BuildArgs("--ini"),       // --ini dropped
      BuildArgs("--bios", ""),  // dropped as well
      {"build", "--core"},
      {"build", "--core", "a", "--core", "b"},
      {"fill-launcher", "--launcher", "l", "--core", "c", "--bios", "b", "-o", "o"},
      {"inspect"},
      {"inspect", "a", "b"},
      {"inspect", "a", "--allow-no-bvdt"},
      {"fill-core", "stray"},
  };
  for (const auto& args : cases) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    SCOPED_TRACE(joined);
    EXPECT_EQ(Run(args), 2);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("(see 'flashpack --help')"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(Path("out.efi")));
  }
  // The message names the argument at fault.
  const std::vector<std::pair<std::vector<std::string>, std::string>> named = {
      {BuildArgs("--bogus", "x"), "unknown option '--bogus'"},
      {{"build", "--core"}, "option --core needs a value"},
      {{"inspect", "f", "--json=yes"}, "option --json takes no value"},
      {{"build", "--core", "a", "--core", "b"}, "option --core given twice"},
      {{"pack"}, "unknown command 'pack'"},
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"fill-core", "stray"}, "unexpected argument 'stray'"},
      {BuildArgs("-o"), "build needs -o"},
  };
  for (const auto& [args, message] : named) {
    SCOPED_TRACE(message);
    EXPECT_EQ(Run(args), 2);
    EXPECT_NE(err.find(message), std::string::npos) << err;
  }
  // Help and version: stdout, exit 0, also after a command.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"build", "--help"}, {"inspect", "-h"}}) {
    EXPECT_EQ(Run(args), 0);
    EXPECT_NE(out.find("flashpack build"), std::string::npos);
    EXPECT_EQ(err, "");
  }
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--version"}, {"inspect", "--version"}}) {
    EXPECT_EQ(Run(args), 0);
    EXPECT_EQ(out.rfind("flashpack ", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  }
}

// ---------------------------------------------------------------------------
// Inspection

TEST_F(FlashpackCli, InspectShowsTheNestedContainersMarkersAndBvdt) {
  ASSERT_EQ(Run(BuildArgs()), 0) << err;
  const Bytes built = Read("out.efi");
  const size_t drv = TagOffset(built, kDrv);
  const size_t coreStart = drv + 24;
  const Bytes core(built.begin() + std::ptrdiff_t(coreStart),
                   built.begin() + std::ptrdiff_t(coreStart + Get32(built, drv + 20)));

  ASSERT_EQ(Run({"inspect", Path("out.efi"), "--json"}), 0) << err;
  const nlohmann::json j = nlohmann::json::parse(out);
  EXPECT_EQ(j["size"], built.size());
  EXPECT_TRUE(j["problems"].empty());
  EXPECT_TRUE(j["markers"].empty()) << "the markers belong to the carried core";
  ASSERT_EQ(j["containers"].size(), 1u);
  const nlohmann::json& d = j["containers"][0];
  EXPECT_EQ(d["tag"], std::string(kDrv));
  EXPECT_EQ(d["offset"], drv);
  EXPECT_EQ(d["area_size"], 0x1000);
  EXPECT_EQ(d["data_size"], core.size());
  const nlohmann::json& c = d["carried"];
  EXPECT_EQ(c["offset_in_file"], coreStart);
  ASSERT_EQ(c["containers"].size(), 5u);
  std::map<std::string, nlohmann::json> byTag;
  for (const auto& x : c["containers"]) byTag[x["tag"].get<std::string>()] = x;
  struct Want {
    std::string_view tag;
    uint32_t area, data;
  };
  for (const Want& w : {Want{kBios, 0x400, 0x300}, Want{kIni, 0x100, 22}, Want{kEc, 0, 0},
                        Want{kCer, 0x40, 0x20}, Want{kCr2, 0x40, 0}}) {
    SCOPED_TRACE(std::string(w.tag));
    const nlohmann::json& x = byTag.at(std::string(w.tag));
    EXPECT_EQ(x["offset"], TagOffset(core, w.tag));
    EXPECT_EQ(x["area_size"], w.area);
    EXPECT_EQ(x["data_size"], w.data);
    EXPECT_EQ(x["status"], "ok");
  }
  EXPECT_EQ(byTag.at(std::string(kBios))["bvdt"]["model_name"], "K4N-TEST");
  EXPECT_EQ(byTag.at(std::string(kBios))["bvdt"]["version"], "TK4N0103");
  ASSERT_EQ(c["markers"].size(), 2u);
  for (const auto& m : c["markers"]) {
    if (m["name"] == "DRIVER_VERSION_MARKER") {
      EXPECT_EQ(m["version"], "1.2d");
      EXPECT_EQ(m["offset"], TagOffset(core, kDriverMarker));
    } else {
      EXPECT_EQ(m["name"], "SECURE_IMAGE_MARKER");
      EXPECT_EQ(m["offset"], TagOffset(core, kSecureMarker));
    }
  }

  ASSERT_EQ(Run({"inspect", Path("out.efi")}), 0) << err;
  for (const std::string& line :
       {"container $_PEMBRO_DRV_IMG at " + flashpack::Hex(drv) + ": area 0x1000, data " +
            flashpack::Hex(core.size()),
        std::string("carried image: ") + flashpack::Hex(core.size()) + " bytes at file offset " +
            flashpack::Hex(coreStart),
        std::string("container $_PEMBRO_BIOSIMG at ") + flashpack::Hex(TagOffset(core, kBios)) +
            ": area 0x400, data 0x300",
        std::string("BVDT at 0x41: model name \"K4N-TEST\", version \"TK4N0103\""),
        std::string("marker DRIVER_VERSION_MARKER at ") +
            flashpack::Hex(TagOffset(core, kDriverMarker)) + ": version \"1.2d\""})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

// Inspect's exit status: 0 for a sound file, 1 when it lists a problem (the
// listing is printed either way).
TEST_F(FlashpackCli, InspectExitsNonZeroWhenItListsProblems) {
  ASSERT_EQ(Run(BuildArgs()), 0) << err;
  EXPECT_EQ(Run({"inspect", Path("out.efi")}), 0) << out;
  Bytes damaged = Read("out.efi");
  Append(damaged, kIni);  // a second settings tag, outside the carried core
  Write("damaged.efi", damaged);
  for (const std::string format : {"", "--json"}) {
    std::vector<std::string> args = {"inspect", Path("damaged.efi")};
    if (!format.empty()) args.push_back(format);
    EXPECT_EQ(Run(args), 1) << out;
    EXPECT_NE(out.find("$_PEMBRO_INI_IMG"), std::string::npos) << out;
  }
}

// Stacked container headers: every header's area runs to the end of the
// file, so every container holds all the later ones. Each is listed once,
// and the work is linear in the file (quadratic work on inputs this size
// takes far longer than the test's time limit).
TEST(FlashpackInspect, StackedHeadersAreListedOnceInLinearTime) {
  struct Case {
    std::string_view tag;
    size_t size;
  };
  for (const Case& c : {Case{kDrv, 64u << 10}, Case{kDrv, 2u << 20}, Case{kBios, 4u << 20}}) {
    SCOPED_TRACE(std::string(c.tag));
    Bytes file;
    file.reserve(c.size);
    const size_t total = c.size + 64;  // a BVDT record behind the last header
    while (file.size() + 24 <= c.size) {
      const uint32_t rest = uint32_t(total - file.size() - 24);
      AppendContainer(file, c.tag, 0);
      Put32(file, file.size() - 8, rest);
      Put32(file, file.size() - 4, rest);
    }
    const size_t headers = file.size() / 24;
    file.resize(total, 0);
    // A BVDT record at the end: every BIOS container finds it.
    std::copy_n(BiosWithBvdt(0x100).begin() + 0x41, 64, file.end() - 64);

    const flashpack::Level level = flashpack::Inspect(file);
    size_t listed = 0;
    std::function<void(const flashpack::Level&)> count = [&](const flashpack::Level& l) {
      for (const auto& r : l.containers) {
        ++listed;
        for (const auto& n : r.nested) count(n);
      }
    };
    count(level);
    EXPECT_EQ(listed, headers);
    EXPECT_TRUE(flashpack::HasProblems(level));
    const std::string text = flashpack::InspectText("f", level);
    size_t lines = 0;
    const std::string line = "container " + std::string(c.tag) + " at ";
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
      ++lines;
    EXPECT_EQ(lines, headers);
    EXPECT_NE(text.find(" times (must occur once)"), std::string::npos);
    const std::string json = flashpack::InspectJson("f", level);
    if (c.size <= 64u << 10) {  // small enough to parse whole
      const nlohmann::json j = nlohmann::json::parse(json);
      size_t inJson = 0;
      std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& l) {
        for (const auto& x : l["containers"]) {
          ++inJson;
          if (x.contains("carried")) walk(x["carried"]);
        }
      };
      walk(j);
      EXPECT_EQ(inJson, headers);
    }
  }
}

// The flash layout of the BIOS image a packaged launcher carries: the
// descriptor regions and the firmware volumes, listed and written as a
// flashrom layout file.
TEST_F(FlashpackCli, InspectListsTheCarriedBiosLayoutAndWritesIt) {
  CoreLayout big;
  big.containers = {
      {kBios, samples::kBiosSize}, {kIni, 0x100}, {kEc, 0}, {kCer, 0x40}, {kCr2, 0x40}};
  Write("core-big.efi", CoreTemplate(big));
  Write("launcher-big.efi", LauncherTemplate(samples::kBiosSize + 0x2000));
  Write("sample.bin", samples::MakeBiosImage());
  ASSERT_EQ(
      Run({"build", "--core", Path("core-big.efi"), "--launcher", Path("launcher-big.efi"),
           "--bios", Path("sample.bin"), "--ini", Path("platform.ini"), "-o", Path("big.efi")}),
      0)
      << err;

  const std::string expected =
      "00000000:00000fff fd\n"
      "00300000:007fffff bios\n"
      "00001000:002fffff me\n"
      "00300000:0033ffff fv0\n"
      "00340000:0053ffff fv1\n"
      "00540000:005bffff fv2\n"
      "00700000:007fffff fv3\n";
  for (const std::string file : {"big.efi", "sample.bin"}) {
    SCOPED_TRACE(file);
    ASSERT_EQ(Run({"inspect", Path(file), "--layout", Path("layout.txt")}), 0) << out << err;
    const Bytes layout = Read("layout.txt");
    EXPECT_EQ(std::string(layout.begin(), layout.end()), expected);
    for (const char* line : {"region me (FLREG2): 0x1000-0x2fffff",
                             "volume fv2 at 0x540000: 0x80000 bytes, FFS version 2 "
                             "{8C8CE578-8A3D-4F1C-9935-896185C32DD3}",
                             "volume fv0 at 0x300000: 0x40000 bytes, NV data"})
      EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    fs::remove(Path("layout.txt"));
  }
  ASSERT_EQ(Run({"inspect", Path("big.efi"), "--json"}), 0) << err;
  const nlohmann::json j = nlohmann::json::parse(out);
  const nlohmann::json* bios = nullptr;
  for (const auto& x : j["containers"][0]["carried"]["containers"])
    if (x["tag"] == std::string(kBios)) bios = &x;
  ASSERT_NE(bios, nullptr);
  EXPECT_EQ((*bios)["flash_layout"]["regions"].size(), 3u);
  EXPECT_EQ((*bios)["flash_layout"]["volumes"].size(), 4u);
  EXPECT_EQ((*bios)["flash_layout"]["volumes"][1]["offset"], samples::kMainVolume.offset);

  // Without a BIOS image there is nothing to write: a refusal, no file.
  EXPECT_EQ(Run({"inspect", Path("launcher.efi"), "--layout", Path("layout.txt")}), 1);
  EXPECT_NE(err.find("no layout to write"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(Path("layout.txt")));
}

// Descriptor faults are listed as problems of the carried BIOS image.
TEST(FlashpackInspect, DescriptorFaultsAreProblems) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
    const char* problem;  // nullptr: none
  };
  const std::vector<Case> cases = {
      {"sound", [](Bytes&) {}, nullptr},
      {"region past the image", [](Bytes& b) { Put32(b, 0x44, 0x0FFF0300); },
       "region bios (0x300000-0xffffff) runs past the end of the image"},
      {"overlapping regions", [](Bytes& b) { Put32(b, 0x48, 0x03FF0001); },
       "regions bios and me overlap"},
      {"region table past the descriptor", [](Bytes& b) { Put32(b, 0x14, 0x04FF0003); },
       "the descriptor's region table at 0xff0 runs past the descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bios = samples::MakeBiosImage();
    c.change(bios);
    const flashpack::Level level = flashpack::Inspect(bios);
    const std::string text = flashpack::InspectText("bios.bin", level);
    if (c.problem == nullptr) {
      EXPECT_FALSE(flashpack::HasProblems(level)) << text;
    } else {
      EXPECT_NE(text.find(std::string("problem: the BIOS image at 0x0: ") + c.problem),
                std::string::npos)
          << text;
    }
  }
}

TEST(FlashpackInspect, ReportsBrokenContainersWithoutFailing) {
  struct Case {
    const char* name;
    Bytes file;
    const char* problem;
  };
  Bytes tagTwice = CoreTemplate();
  Append(tagTwice, kIni);
  Bytes truncated = CoreData({});
  truncated.resize(TagOffset(truncated, kCr2) + 23);
  Bytes pastEnd = CoreData({});
  Put32(pastEnd, TagOffset(pastEnd, kCr2) + 16, 0xFFFFFFFF);
  Bytes dataOver = CoreData({});
  Put32(dataOver, TagOffset(dataOver, kIni) + 20, 0x101);
  Bytes launcherPastEnd = LauncherTemplate();
  Put32(launcherPastEnd, TagOffset(launcherPastEnd, kDrv) + 20, 0x1000);
  Put32(launcherPastEnd, TagOffset(launcherPastEnd, kDrv) + 16, 0xFFFFFF00);
  const std::vector<Case> cases = {
      {"tag twice", tagTwice, "$_PEMBRO_INI_IMG occurs 2 times"},
      {"truncated header", truncated, "header truncated"},
      {"area past end", pastEnd, "area runs past the end of the file"},
      {"data size over area", dataOver, "data size exceeds the area"},
      {"launcher area past end", launcherPastEnd, "area runs past the end of the file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const flashpack::Level level = flashpack::Inspect(c.file);
    const std::string text = flashpack::InspectText("f", level);
    bool reported = false;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
      if (line.find("problem: ") != std::string::npos && line.find(c.problem) != std::string::npos)
        reported = true;
    EXPECT_TRUE(reported) << text;
    const nlohmann::json j = nlohmann::json::parse(flashpack::InspectJson("f", level));
    EXPECT_FALSE(j["problems"].empty());
  }
}

TEST(FlashpackInspect, PlainBiosFileShowsItsBvdt) {
  const Bytes bios = BiosWithBvdt(0x200, "V1", "MODEL-Z");
  const std::string text = flashpack::InspectText("bios.bin", flashpack::Inspect(bios));
  EXPECT_NE(text.find("BVDT at 0x41: model name \"MODEL-Z\", version \"V1\""), std::string::npos)
      << text;
  Bytes noMarker = bios;
  noMarker[0x41 + 38] = 0;
  const nlohmann::json j =
      nlohmann::json::parse(flashpack::InspectJson("bios.bin", flashpack::Inspect(noMarker)));
  EXPECT_EQ(j["bvdt"]["well_formed"], false);
  EXPECT_TRUE(j["bvdt"]["model_name"].is_null());
  EXPECT_EQ(j["bvdt"]["version"], "V1");
}

// The driver version text is read up to its NUL, at most 15 characters, and
// never past the end of the file.
TEST(FlashpackInspect, DriverVersionTextIsBounded) {
  struct Case {
    std::string tail;
    std::string version;
  };
  for (const Case& c : {Case{std::string("1.2d\0zz", 7), "1.2d"},
                        Case{"0123456789ABCDEFGHIJ", "0123456789ABCDE"}, Case{"7.7", "7.7"}}) {
    Bytes file = {0, 1, 2};
    Append(file, kDriverMarker);
    Append(file, c.tail);
    const flashpack::Level level = flashpack::Inspect(file);
    ASSERT_EQ(level.markers.size(), 1u);
    EXPECT_EQ(level.markers[0].version, c.version);
  }
}

// Any prefix of a packaged file inspects without a fault (the sanitizers
// watch the reads): cut at every byte around each header.
TEST(FlashpackInspect, EveryTruncationIsSafe) {
  const Bytes full =
      flashpack::FillLauncher(LauncherTemplate(), flashpack::FillCore(CoreTemplate(), Payloads()));
  std::vector<size_t> cuts;
  for (std::string_view s : kAllSignatures)
    for (size_t at : Occurrences(full, s))
      for (size_t d = 0; d < 40; ++d) cuts.push_back(at + d);
  for (size_t n = 0; n <= full.size(); n += 61) cuts.push_back(n);
  for (size_t n : cuts) {
    if (n > full.size()) continue;
    const Bytes part(full.begin(), full.begin() + std::ptrdiff_t(n));
    const flashpack::Level level = flashpack::Inspect(part);
    EXPECT_EQ(level.size, n);
    // The carried core is listed only while its whole payload is present.
    for (const auto& c : level.containers)
      for (const auto& nested : c.nested) EXPECT_LE(nested.base + nested.size, n);
    EXPECT_FALSE(nlohmann::json::parse(flashpack::InspectJson("f", level)).empty());
  }
  const flashpack::Level whole = flashpack::Inspect(full);
  ASSERT_EQ(whole.containers.size(), 1u);
  ASSERT_EQ(whole.containers[0].nested.size(), 1u);
  EXPECT_EQ(whole.containers[0].nested[0].containers.size(), 5u);
}

}  // namespace
