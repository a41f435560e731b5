// BIOS image identification: the fixed-signature finders, the model name
// and version read from an image's BVDT (directly and through protocol
// slot 2), and the display strings of an FD file with their override from
// the Platform.ini lists against the virtual platform's identity. Images
// live in test-bed pool of exactly their size, so AddressSanitizer stops
// any read past a record at an image's end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/core_services.h"
#include "core/named_entries.h"
#include "core/protocol_table.h"
#include "image/bvdt.h"
#include "settings/functional_switch.h"
#include "settings/settings_loader.h"
#include "smi/interface_status.h"
#include "tests/support/smi_test_fixture.h"
#include "tests/support/test_bytes.h"
#include "tests/support/wide_text.h"
#include "host/samples.h"

namespace {

using testtext::Str;

using smitest::BedBuffer;
using Bytes = std::vector<uint8_t>;

// A BVDT window: "$BVDT$", '$' + version at 13, '$' + model at 38, each
// text NUL-terminated when it leaves room, zeros up to 64 bytes. Longer
// texts run on over the later fields as they would in a record.
Bytes Record(const std::string& version, const std::string& model, char versionMarker = '$',
             char modelMarker = '$') {
  Bytes r(64, 0);
  std::memcpy(r.data(), "$BVDT$", 6);
  r[6] = 0x07;  // not interpreted
  r[13] = static_cast<uint8_t>(versionMarker);
  std::memcpy(r.data() + 14, version.data(), std::min<size_t>(version.size(), 24));
  r[38] = static_cast<uint8_t>(modelMarker);
  std::memcpy(r.data() + 39, model.data(), std::min<size_t>(model.size(), 25));
  return r;
}

// Size bytes of filler (never '$' or NUL) with Piece at Offset.
Bytes ImageWith(size_t size, const Bytes& piece, size_t offset) {
  Bytes image(size);
  for (size_t i = 0; i < size; ++i) image[i] = static_cast<uint8_t>('a' + i % 23);
  std::copy(piece.begin(), piece.begin() + std::min(piece.size(), size - offset),
            image.begin() + offset);
  return image;
}

std::u16string U16(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}

class BvdtTest : public smitest::SmiTest {
 protected:
  // GetPlatformInfoFromImageBuffer over Image with Length characters for
  // both outputs, into buffers of 300 characters prefilled with 0xEEEE.
  struct Lookup {
    EFI_STATUS status;
    std::vector<CHAR16> model;
    std::vector<CHAR16> version;
  };
  Lookup Look(const Bytes& image, UINTN length = 255) {
    BedBuffer buffer(image);
    Lookup r{0, std::vector<CHAR16>(300, 0xEEEE), std::vector<CHAR16>(300, 0xEEEE)};
    r.status = GetPlatformInfoFromImageBuffer(reinterpret_cast<CHAR8*>(buffer.data()),
                                              static_cast<UINT32>(image.size()), r.model.data(),
                                              length, r.version.data(), length);
    return r;
  }

  BOOLEAN SetFd(const Bytes& image) {
    BedBuffer buffer(image);
    return SetBvdtInfo_FD(buffer.data(), static_cast<UINT32>(image.size()));
  }

  // Loads a settings text as the core would (slot 4).
  void LoadSettings(const std::string& text) {
    std::string copy = text;
    UINT32 size = static_cast<UINT32>(copy.size());
    LoadOption(reinterpret_cast<CHAR8*>(copy.data()), &size);
  }

  // The running platform reports Model through function 11h.
  void RunningModel(const std::u16string& model) {
    sim::vfw::PlatformConfig config;
    config.identity.modelName = model;
    UsePlatform(config);
    ASSERT_TRUE(FuncOlmic_11h());
    ClearLog();
  }
};

// The text of Out up to its first NUL, and whether everything from there
// up to and including index Length is zero with the character behind it
// untouched.
std::u16string TextOf(const std::vector<CHAR16>& out) {
  return Str(out.data());
}
bool ZeroFilledTo(const std::vector<CHAR16>& out, size_t length) {
  const size_t text = TextOf(out).size();
  for (size_t i = text; i <= length; ++i)
    if (out[i] != 0) return false;
  return out[length + 1] == 0xEEEE;
}

TEST_F(BvdtTest, FindersReportTheFirstOccurrenceAndThePatternLength) {
  using Finder = BOOLEAN (*)(const VOID*, UINT32, UINT32*, UINT32*);
  struct Case {
    const char* name;
    Finder find;
    std::string data;
    bool found;
    UINT32 offset;
    UINT32 length;
  };
  const Case cases[] = {
      {"BVDT at the start", FindBvdt, "$BVDT$xx", true, 0, 5},
      {"BVDT in the last five bytes", FindBvdt, "abcdefg$BVDT", true, 7, 5},
      {"BVDT: the first of two", FindBvdt, "xx$BVDTyy$BVDT", true, 2, 5},
      {"BVDT cut at the end", FindBvdt, "abcdef$BVD", false, 0xFFFFFFFF, 0},
      {"BVDT: shorter than the pattern", FindBvdt, "$BVD", false, 0xFFFFFFFF, 0},
      {"BVDT: the template's '#' is no match", FindBvdt, "..#BVDT..", false, 0xFFFFFFFF, 0},
      {"image marker", FindImageMarker, "0123pTA$", true, 4, 4},
      {"image marker: first of two", FindImageMarker, "pTA$pTA$", true, 0, 4},
      {"image marker: case matters", FindImageMarker, "pta$PTA$", false, 0xFFFFFFFF, 0},
      {"image marker: '#' is no match", FindImageMarker, "pTA#", false, 0xFFFFFFFF, 0},
      {"driver marker", FindDriverMarker, "..Q#EFI#DRV_1.2d", true, 2, 10},
      {"driver marker: '#' is its own", FindDriverMarker, "Q$EFI$DRV_1.2d", false, 0xFFFFFFFF, 0},
      {"driver marker: the template's '*' is no match", FindDriverMarker, "Q*EFI*DRV_", false,
       0xFFFFFFFF, 0},
      {"driver marker: cut", FindDriverMarker, "xxQ#EFI#DRV", false, 0xFFFFFFFF, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BedBuffer buffer(Bytes(c.data.begin(), c.data.end()));
    UINT32 offset = 1234, length = 1234;
    EXPECT_EQ(c.find(buffer.data(), static_cast<UINT32>(c.data.size()), &offset, &length),
              c.found ? TRUE : FALSE);
    EXPECT_EQ(offset, c.offset);
    EXPECT_EQ(length, c.length);
    // The outputs are optional.
    EXPECT_EQ(c.find(buffer.data(), static_cast<UINT32>(c.data.size()), nullptr, nullptr),
              c.found ? TRUE : FALSE);
  }
  EXPECT_FALSE(FindBvdt(nullptr, 100, nullptr, nullptr));
}

// The patterns are built when searched for: none is stored whole in the
// built core, where the packager and the inspector would take it for the
// real thing (the driver marker itself is there exactly once).
TEST_F(BvdtTest, BuiltCoreStoresNoSearchPattern) {
  const Bytes core = testbytes::ReadFile(FLASH_BUILD_DIR "/FlashCore.efi");
  ASSERT_GT(core.size(), 0u);
  auto count = [&](const std::string& p) {
    size_t n = 0;
    for (auto it = core.begin();
         (it = std::search(it, core.end(), p.begin(), p.end())) != core.end(); ++it)
      ++n;
    return n;
  };
  EXPECT_EQ(count("$BVDT"), 0u);
  EXPECT_EQ(count("pTA$"), 0u);
  EXPECT_EQ(count("Q#EFI#DRV_"), 1u);
}

TEST_F(BvdtTest, PlatformInfoReadsBothFieldsAndLogsThem) {
  const Lookup r = Look(ImageWith(0x10000, Record("TK4N0103", "K4N-QEMU-Q35"), 0x1234));
  ASSERT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(TextOf(r.model), u"K4N-QEMU-Q35");
  EXPECT_EQ(TextOf(r.version), u"TK4N0103");
  EXPECT_TRUE(ZeroFilledTo(r.model, 255));
  EXPECT_TRUE(ZeroFilledTo(r.version, 255));
  const std::string log = Log();
  EXPECT_NE(log.find("===> GetPlatformInfoFromImageBuffer ["), std::string::npos) << log;
  EXPECT_NE(log.find(" BVDT Location : 0x1234\n BIOS Version : TK4N0103\n"
                     "   Model Name : K4N-QEMU-Q35\n<=== GetPlatformInfoFromImageBuffer\n"),
            std::string::npos)
      << log;
}

TEST_F(BvdtTest, PlatformInfoCases) {
  const std::string v300(300, 'V');
  struct Case {
    const char* name;
    Bytes image;
    UINTN length;
    EFI_STATUS status;
    std::u16string model;
    std::u16string version;
    const char* reason;  // trace reason of a failure
  };
  Bytes twoRecords = ImageWith(0x400, Record("FIRST", "ONE"), 0x20);
  const Bytes second = Record("SECOND", "TWO");
  std::copy(second.begin(), second.end(), twoRecords.begin() + 0x200);
  // A version that runs on for 300 characters from offset 14, over the
  // model marker and the model, which then has 275 characters.
  Bytes longVersion = ImageWith(0x1000, Record("", ""), 0x100);
  std::copy(v300.begin(), v300.end(), longVersion.begin() + 0x100 + 14);
  longVersion[0x100 + 38] = '$';
  std::u16string version254(254, u'V');
  version254[24] = u'$';
  // A record whose model text reaches the image's end without a NUL.
  Bytes modelAtEnd = ImageWith(0x100, Record("VER", "MODEL"), 0x100 - 44);
  const Case cases[] = {
      {"no BVDT", ImageWith(0x1000, {}, 0), 255, EFI_UNSUPPORTED, u"", u"", "(can't find BVDT)"},
      {"image shorter than the signature", Bytes{'$', 'B', 'V', 'D'}, 255, EFI_UNSUPPORTED, u"",
       u"", "(can't find BVDT)"},
      {"version marker wrong, model well formed",
       ImageWith(0x200, Record("V1", "M1", 'x', '$'), 0x40), 255, EFI_UNSUPPORTED, u"", u"",
       "(incorrect format)"},
      {"model marker wrong", ImageWith(0x200, Record("V1", "M1", '$', 0), 0x40), 255,
       EFI_UNSUPPORTED, u"", u"", "(incorrect format)"},
      {"the first of two records", twoRecords, 255, EFI_SUCCESS, u"ONE", u"FIRST", nullptr},
      {"version of 300 characters gives 254", longVersion, 255, EFI_SUCCESS,
       std::u16string(254, u'V'), version254, nullptr},
      {"length below the texts cuts them", ImageWith(0x200, Record("TK4N0103", "K4N-Q35"), 0), 4,
       EFI_SUCCESS, u"K4N-", u"TK4N", nullptr},
      {"length 0 gives empty texts", ImageWith(0x200, Record("TK4N0103", "K4N-Q35"), 0), 0,
       EFI_SUCCESS, u"", u"", nullptr},
      {"length past the work buffer gives zeros", ImageWith(0x200, Record("V", "M"), 0), 290,
       EFI_SUCCESS, u"M", u"V", nullptr},
      // Records at the image's end: a marker beyond the end is missing, and
      // a text ends at the end at the latest.
      {"signature in the last five bytes", ImageWith(0x100, Record("V", "M"), 0x100 - 5), 255,
       EFI_UNSUPPORTED, u"", u"", "(incorrect format)"},
      {"record ends on the version marker", ImageWith(0x100, Record("V", "M"), 0x100 - 14), 255,
       EFI_UNSUPPORTED, u"", u"", "(incorrect format)"},
      {"record ends before the model marker", ImageWith(0x100, Record("VER", "M"), 0x100 - 38), 255,
       EFI_UNSUPPORTED, u"", u"", "(incorrect format)"},
      {"model text runs to the image's end", modelAtEnd, 255, EFI_SUCCESS, u"MODEL", u"VER",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLog();
    const Lookup r = Look(c.image, c.length);
    EXPECT_EQ(r.status, c.status);
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(TextOf(r.model), c.model);
      EXPECT_EQ(TextOf(r.version), c.version);
      EXPECT_TRUE(ZeroFilledTo(r.model, c.length));
      EXPECT_TRUE(ZeroFilledTo(r.version, c.length));
    } else {
      // The outputs are not touched.
      EXPECT_TRUE(
          std::all_of(r.model.begin(), r.model.end(), [](CHAR16 ch) { return ch == 0xEEEE; }));
      EXPECT_TRUE(
          std::all_of(r.version.begin(), r.version.end(), [](CHAR16 ch) { return ch == 0xEEEE; }));
      EXPECT_TRUE(LogHas(std::string("<=== GetPlatformInfoFromImageBuffer ") + c.reason + "\n"))
          << Log();
    }
  }
}

// Slot 2 hands the launcher both strings in one 1024-byte block: the model
// name in the first 512 bytes, the version in the second.
TEST_F(BvdtTest, SlotTwoGivesTheSampleBiosModelAndVersion) {
  Bytes bios;
  for (samples::SampleFile& f : samples::MakeSamples())
    if (std::string(f.name) == "BIOS.bin") bios = std::move(f.data);
  ASSERT_FALSE(bios.empty());
  BedBuffer image(bios);
  std::vector<uint8_t> out(1024 + 16, 0xEE);
  ASSERT_EQ(g_sFlashCoreProtocol.GetNewPlatformInfo(image.data(), static_cast<UINT32>(bios.size()),
                                                    out.data()),
            EFI_SUCCESS);
  std::u16string model(256, 0), version(256, 0);
  std::memcpy(model.data(), out.data(), 512);
  std::memcpy(version.data(), out.data() + 512, 512);
  EXPECT_EQ(Str(reinterpret_cast<const CHAR16*>(model.data())),
            U16(std::string(samples::kModelName)));
  EXPECT_EQ(Str(reinterpret_cast<const CHAR16*>(version.data())),
            U16(std::string(samples::kBiosVersion)));
  EXPECT_EQ(model.find_first_not_of(u'\0', samples::kModelName.size()), std::u16string::npos);
  EXPECT_EQ(version.find_first_not_of(u'\0', samples::kBiosVersion.size()), std::u16string::npos);
  for (size_t i = 1024; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << "written past the block";
}

TEST_F(BvdtTest, FdInfoKeepsTheWindowAndSetsTheDisplayStrings) {
  const Bytes record = Record("TK4N0103", "K4N-QEMU-Q35");
  ASSERT_TRUE(SetFd(ImageWith(0x2000, record, 0x777)));
  EXPECT_EQ(Bytes(m_byBvdtInfo, m_byBvdtInfo + 64), record);
  EXPECT_EQ(Str(GetDispPlatformNew()), u"K4N-QEMU-Q35");
  EXPECT_EQ(Str(GetDispVersionNew()), u"TK4N0103");
  EXPECT_EQ(GetDispPlatformNew(), m_wcDispPlatformNew);
  EXPECT_EQ(GetDispVersionNew(), m_wcDispVersionNew);
  const std::string log = Log();
  EXPECT_NE(log.find("===== #BVDT Info ===== \n0000:  24 42 56 44 54 24 07 00-"), std::string::npos)
      << log;
  EXPECT_NE(log.find("===== #BVDT Info ===== \n\nPlatform (K4N-QEMU-Q35)\r\n"
                     "Version  (TK4N0103)\r\n\r\n"),
            std::string::npos)
      << log;
}

TEST_F(BvdtTest, FdInfoCases) {
  struct Case {
    const char* name;
    Bytes image;
    BOOLEAN result;
    std::u16string platform;
    std::u16string version;
    Bytes window;  // expected m_byBvdtInfo
  };
  // Texts without NUL end at the window's end: the model after 25
  // characters, the version (running over the model) after 50.
  Bytes unterminated(64, 'Z');
  std::memcpy(unterminated.data(), "$BVDT", 5);
  // The markers are not tested here.
  const Bytes noMarkers = Record("VVV", "MMM", 'x', 'y');
  // A record in the image's last 20 bytes: the rest of the window is zero.
  const Bytes tail = ImageWith(0x100, Record("VERSION", "MODEL"), 0x100 - 20);
  Bytes tailWindow(tail.end() - 20, tail.end());
  tailWindow.resize(64, 0);
  const Case cases[] = {
      {"unterminated texts", ImageWith(0x100, unterminated, 0x10), TRUE, std::u16string(25, u'Z'),
       std::u16string(50, u'Z'), unterminated},
      {"markers not tested", ImageWith(0x100, noMarkers, 0), TRUE, u"MMM", u"VVV", noMarkers},
      {"record in the last 20 bytes", tail, TRUE, u"", u"VERSIO", tailWindow},
      {"signature only, at the end", ImageWith(0x40, Bytes{'$', 'B', 'V', 'D', 'T'}, 0x3B), TRUE,
       u"", u"",
       [] {
         Bytes w(64, 0);
         std::memcpy(w.data(), "$BVDT", 5);
         return w;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetBvdtState();
    EXPECT_EQ(SetFd(c.image), c.result);
    EXPECT_EQ(Str(m_wcDispPlatformNew), c.platform);
    EXPECT_EQ(Str(m_wcDispVersionNew), c.version);
    EXPECT_EQ(Bytes(m_byBvdtInfo, m_byBvdtInfo + 64), c.window);
  }
}

TEST_F(BvdtTest, FdInfoWithoutBvdtKeepsWhatWasShown) {
  ASSERT_TRUE(SetFd(ImageWith(0x100, Record("OLDVER", "OLDMODEL"), 0)));
  const Bytes window(m_byBvdtInfo, m_byBvdtInfo + 64);
  ClearLog();
  EXPECT_FALSE(SetFd(ImageWith(0x1000, {}, 0)));
  EXPECT_FALSE(SetBvdtInfo_FD(nullptr, 0x1000));
  EXPECT_EQ(Log(),
            "SetBvdtInfo_FD() Signature #BVDT not found.\r\n"
            "SetBvdtInfo_FD() Signature #BVDT not found.\r\n");
  EXPECT_EQ(Str(GetDispPlatformNew()), u"OLDMODEL");
  EXPECT_EQ(Str(GetDispVersionNew()), u"OLDVER");
  EXPECT_EQ(Bytes(m_byBvdtInfo, m_byBvdtInfo + 64), window);
}

// The display strings against the running platform's model name (function
// 11h of the virtual platform) and the Platform.ini lists. Before each
// case an FD file has set "FDMODEL" and "FDVER".
TEST_F(BvdtTest, BvdtInfoTakesTheListEntryOfTheRunningModel) {
  const std::string multi = "[Platform_Check]\r\nFlag=2\r\n";
  struct Case {
    const char* name;
    std::u16string running;
    std::string settings;
    std::u16string platform;
    std::u16string version;
  };
  const Case cases[] = {
      {"multi-model off", u"AA", "[Platform_Check]\r\nFlag=1\r\nPlatformName1=AA\r\n", u"FDMODEL",
       u"FDVER"},
      {"running model first", u"AA", multi + "PlatformName1=AA\r\nPlatformName2=BB\r\n", u"AA",
       u"FDVER"},
      {"no entry matches: the last one", u"CC", multi + "PlatformName1=AA\r\nPlatformName2=BB\r\n",
       u"BB", u"FDVER"},
      {"match stops the scan", u"BB",
       multi + "PlatformName1=AA\r\nPlatformName2=BB\r\nPlatformName3=DD\r\n", u"BB", u"FDVER"},
      {"names compare case-sensitively", u"aa", multi + "PlatformName1=AA\r\nPlatformName2=BB\r\n",
       u"BB", u"FDVER"},
      {"version list with Flag=1", u"AA",
       multi + "PlatformName1=AA\r\nPlatformName2=BB\r\n"
               "[PlatformVersion]\r\nFlag=1\r\nVersion1=V1\r\nVersion2=V2\r\n",
       u"AA", u"V1"},
      {"version of the last entry", u"CC",
       multi + "PlatformName1=AA\r\nPlatformName2=BB\r\n"
               "[PlatformVersion]\r\nFlag=1\r\nVersion1=V1\r\nVersion2=V2\r\n",
       u"BB", u"V2"},
      {"version list with Flag=0 is not taken", u"AA",
       multi + "PlatformName1=AA\r\n[PlatformVersion]\r\nFlag=0\r\nVersion1=V1\r\n", u"AA",
       u"FDVER"},
      {"empty version entry empties the version", u"AA",
       multi + "PlatformName1=AA\r\n[PlatformVersion]\r\nFlag=1\r\n", u"AA", u""},
      {"empty list keeps the FD strings", u"AA", multi, u"FDMODEL", u"FDVER"},
      {"empty entries neither show nor match", u"",
       multi + "PlatformName1=AA\r\nPlatformName5=BB\r\n", u"BB", u"FDVER"},
      {"last of the twenty entries", u"ZZ", multi + "PlatformName1=AA\r\nPlatformName20=TT\r\n",
       u"TT", u"FDVER"},
      {"long entry cut at 63 characters", u"AA",
       multi + "PlatformName1=" + std::string(100, 'L') + "\r\n", std::u16string(63, u'L'),
       u"FDVER"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetModuleStates();
    InitialFunctionalSwitch(TRUE);
    SetEnableDbgLog(4);
    RunningModel(c.running);
    ASSERT_TRUE(SetFd(ImageWith(0x100, Record("FDVER", "FDMODEL"), 0)));
    LoadSettings(c.settings);
    ClearLog();
    CHAR16* platform = nullptr;
    CHAR16* version = nullptr;
    GetBvdtInfo_FD(&platform, &version);
    EXPECT_EQ(platform, m_wcDispPlatformNew);
    EXPECT_EQ(version, m_wcDispVersionNew);
    EXPECT_EQ(Str(platform), c.platform);
    EXPECT_EQ(Str(version), c.version);
    EXPECT_EQ(LogHas("Multi platform compare (disable)\r\n"),
              g_sFunctionalSwitch.MultiModelName != 1);
  }
}

// MultiModelName is on when it is 1, in this reader as in the model check
// and the launcher: 2 (a front-end's value through slot 13) is off.
TEST_F(BvdtTest, BvdtInfoTakesMultiModelNameOnlyAsOne) {
  RunningModel(u"AA");
  ASSERT_TRUE(SetFd(ImageWith(0x100, Record("FDVER", "FDMODEL"), 0)));
  LoadSettings("[Platform_Check]\r\nFlag=2\r\nPlatformName1=AA\r\n");
  g_sFunctionalSwitch.MultiModelName = 2;
  ClearLog();
  CHAR16* platform = nullptr;
  GetBvdtInfo_FD(&platform, nullptr);
  EXPECT_EQ(Str(platform), u"FDMODEL");
  EXPECT_TRUE(LogHas("Multi platform compare (disable)\r\n"));
}

TEST_F(BvdtTest, BvdtInfoScansWithoutOutputs) {
  RunningModel(u"CC");
  LoadSettings("[Platform_Check]\r\nFlag=2\r\nPlatformName1=AA\r\nPlatformName2=BB\r\n");
  ASSERT_EQ(g_sFunctionalSwitch.MultiModelName, 1);
  GetBvdtInfo_FD(nullptr, nullptr);
  EXPECT_EQ(Str(GetDispPlatformNew()), u"BB");
}

// The named entries reach the same operations and state.
TEST_F(BvdtTest, NamedEntriesReachTheDisplayStrings) {
  using SetFdEntry = BOOLEAN(EFIAPI*)(UINT8*, UINT32);
  using GetInfoEntry = VOID(EFIAPI*)(CHAR16**, CHAR16**);
  using DisplayEntry = CHAR16*(EFIAPI*)();
  auto lookup = [](const char16_t* name) {
    return g_sFlashCoreProtocol.GetNamedEntry(
        const_cast<CHAR16*>(reinterpret_cast<const CHAR16*>(name)));
  };
  auto setFd = reinterpret_cast<SetFdEntry>(lookup(u"SetBvdtInfo_FD"));
  auto getInfo = reinterpret_cast<GetInfoEntry>(lookup(u"GetBvdtInfo_FD"));
  auto platform = reinterpret_cast<DisplayEntry>(lookup(u"GetDispPlatformNew"));
  auto version = reinterpret_cast<DisplayEntry>(lookup(u"GetDispVersionNew"));
  ASSERT_NE(setFd, nullptr);
  ASSERT_NE(getInfo, nullptr);
  ASSERT_NE(platform, nullptr);
  ASSERT_NE(version, nullptr);

  BedBuffer image(ImageWith(0x100, Record("NV", "NM"), 0x10));
  ASSERT_TRUE(setFd(image.data(), static_cast<UINT32>(image.size())));
  CHAR16* p = nullptr;
  CHAR16* v = nullptr;
  getInfo(&p, &v);
  EXPECT_EQ(p, platform());
  EXPECT_EQ(v, version());
  EXPECT_EQ(Str(p), u"NM");
  EXPECT_EQ(Str(v), u"NV");
}

}  // namespace
