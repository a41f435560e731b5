// Multi-image selection on a virtual board with PCI functions and I/O
// ports: which files the [MULTI_FD] entries choose, the entry syntax and its
// limits, the statuses of each condition, the log lines, and hostile
// entries that must never read or write outside their buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "console/log.h"
#include "core/core_services.h"
#include "core/protocol_table.h"
#include "image/multi_image.h"
#include "settings/functional_switch.h"
#include "settings/ini_settings.h"
#include "settings/settings_loader.h"
#include "sim/vfw/vfw_platform.h"
#include "smi/interface_status.h"
#include "tests/support/driver_state_fixture.h"
#include "tests/support/wide_text.h"

namespace {

using testtext::Wide;

using BoardRead = sim::vfw::BoardIo::Read;

constexpr const char* kLogName = "TarvexFlash.Log";
constexpr const char* kModel = "BOARD-X";

// A board told apart by PCI registers and I/O ports. 00:1F.0 offset 08h
// holds 00007007h, 02:00.3 offset 2Ch 00017007h; port 72h holds 5Ah, ports
// 80h-81h 0112h and ports 400h-403h 100400D3h. Everything else reads as all
// ones.
constexpr const char* kBoard = R"({
  "pci": [
    {"bus": 0, "device": "0x1F", "function": 0,
     "registers": [{"offset": 0, "value": "0xA3048086"}, {"offset": 8, "value": "0x7007"}]},
    {"bus": 2, "device": 0, "function": 3,
     "registers": [{"offset": "0x2C", "value": "0x17007"}]}
  ],
  "ioPorts": [
    {"port": "0x72", "value": "0x5A"},
    {"port": "0x80", "width": 2, "value": "0x0112"},
    {"port": "0x400", "width": 4, "value": "0x100400D3"}
  ]
})";

using testtext::Narrow;

// A text field of the packed switch record, read bytewise (it need not be
// aligned).
std::string SwitchName(const CHAR16 (&field)[64]) {
  std::vector<CHAR16> copy(65, 0);
  std::memcpy(copy.data(), &field, sizeof(field));
  return Narrow(copy.data());
}

// Fields handed to the condition functions, each in its own buffer.
class FieldList {
 public:
  explicit FieldList(const std::vector<std::string>& fields) {
    for (const std::string& f : fields) texts_.push_back(Wide(f));
    for (auto& t : texts_) pointers_.push_back(t.data());
  }
  CHAR16** data() { return pointers_.data(); }
  UINT32 size() const { return static_cast<UINT32>(pointers_.size()); }

 private:
  std::vector<std::vector<CHAR16>> texts_;
  std::vector<CHAR16*> pointers_;
};

// Three file buffers as the switch holds them, pre-filled with a sentinel
// name so that a write is visible.
struct Files {
  CHAR16 fd[kMultiFdFileChars];
  CHAR16 me[kMultiFdFileChars];
  CHAR16 ini[kMultiFdFileChars];
  Files() {
    for (CHAR16* f : {fd, me, ini}) {
      std::memset(f, 0, sizeof(fd));
      for (size_t i = 0; i < 3; ++i) f[i] = static_cast<CHAR16>("old"[i]);
    }
  }
};

class MultiImageTest : public DriverStateTest {
 protected:
  void SetUp() override {
    DriverStateTest::SetUp();
    InitialFunctionalSwitch(TRUE);
    ResetIniSettings();
    SetModel(kModel);
  }

  // The board's protocols in the test bed, and the debug log on at level 4.
  void InstallBoard() {
    platform_ =
        std::make_unique<sim::vfw::VirtualPlatform>(sim::vfw::VirtualPlatform::FromJson(kBoard));
    platform_->Install(Bed());
    SetEnableDbgLog(4);
  }
  sim::vfw::BoardIo& Board() { return platform_->Board(); }

  void SetModel(const std::string& model) {
    std::vector<CHAR16> name(256, 0);
    for (size_t i = 0; i < model.size(); ++i) name[i] = static_cast<CHAR16>(model[i]);
    std::memcpy(&g_sPlatformIdentity.ModelName, name.data(), sizeof(g_sPlatformIdentity.ModelName));
  }

  // Loads a settings text, as slot 4 does before it selects the image.
  void LoadIni(const std::string& text) {
    std::vector<CHAR8> bytes(text.begin(), text.end());
    UINT32 size = static_cast<UINT32>(bytes.size());
    LoadOption(bytes.data(), &size);
  }

  EFI_STATUS Compare(const std::string& entry, Files& files, const char* model = kModel) {
    std::vector<CHAR16> text = Wide(entry);
    std::vector<CHAR16> current = Wide(model);
    return MultiFdCmp(text.data(), current.data(), files.fd, files.me, files.ini);
  }

  std::string Log() { return Exists(kLogName) ? Read(kLogName) : ""; }
  bool LogHas(const std::string& piece) { return Log().find(piece) != std::string::npos; }

  std::unique_ptr<sim::vfw::VirtualPlatform> platform_;
};

// The entries of one settings text against the board: the result, the
// files chosen and the position reported.
struct SelectionCase {
  const char* name;
  std::vector<std::pair<int, std::string>> entries;  // FD#nn and its value
  bool matched;
  std::string fd, me, ini;
  int position;  // 1-based, as logged
  // The matching entry that failed the selection for a long name (1-based).
  uint32_t refused = 0;
};

TEST_F(MultiImageTest, EntriesAgainstTheBoardChooseTheFiles) {
  const std::vector<SelectionCase> cases = {
      {"model name, files missing after the FD", {{0, "ID,BOARD-X,A.fd"}}, true, "A.fd", "", "", 1},
      {"model name is case-sensitive", {{0, "ID,board-x,A.fd"}}, false, "", "", "", 0},
      {"PCI dword equal under a full mask",
       {{0, "PCI,0,1F,0,08,FFFFFFFF,00007007,P.fd,P.me,P.ini"}},
       true,
       "P.fd",
       "P.me",
       "P.ini",
       1},
      {"PCI dword with another high word fails a full mask",
       {{0, "PCI,2,0,3,2C,FFFFFFFF,00007007,P.fd"}},
       false,
       "",
       "",
       "",
       0},
      {"PCI dword under a low-word mask",
       {{0, "PCI,2,0,3,2C,0000FFFF,00007007,Q.fd"}},
       true,
       "Q.fd",
       "",
       "",
       1},
      {"PCI of an absent function reads all ones",
       {{0, "PCI,5,0,0,0,FFFF,8086,X.fd"}, {1, "PCI,5,0,0,0,FFFFFFFF,FFFFFFFF,Y.fd"}},
       true,
       "Y.fd",
       "",
       "",
       2},
      {"PCI numbers in lower case",
       {{0, "PCI,0,1f,0,8,ffffffff,7007,L.fd"}},
       true,
       "L.fd",
       "",
       "",
       1},
      {"IO byte port", {{0, "IO,72,FF,5A,I.fd,I.me"}}, true, "I.fd", "I.me", "", 1},
      {"IO mask of four digits reads two ports",
       {{0, "IO,80,0100,0100,W.fd"}},
       true,
       "W.fd",
       "",
       "",
       1},
      {"IO mask of three digits reads one port",
       {{0, "IO,80,100,100,B.fd"}, {1, "IO,80,0FF,12,C.fd"}},
       true,
       "C.fd",
       "",
       "",
       2},
      {"IO mask of eight digits reads four ports",
       {{0, "IO,400,100400D3,100400D3,D.fd"}},
       true,
       "D.fd",
       "",
       "",
       1},
      {"IO mask of nine digits keeps its last eight",
       {{0, "IO,400,0100400D3,100400D3,N.fd"}},
       true,
       "N.fd",
       "",
       "",
       1},
      {"IO mask of six digits is no width", {{0, "IO,400,0000D3,D3,S.fd"}}, false, "", "", "", 0},
      {"IO port never given reads all ones", {{0, "IO,73,FF,FF,F.fd"}}, true, "F.fd", "", "", 1},
      {"a 0x prefix makes the value 0",
       {{0, "IO,72,FF,0x5A,Z.fd"}, {1, "IO,72,00,0x5A,Y.fd"}},
       true,
       "Y.fd",
       "",
       "",
       2},
      {"MPCIIO: the second condition holds, files after the conditions",
       {{0, "MPCIIO,2,IO-72-FF-00,PCI-0-1F-0-08-FFFFFFFF-00007007,M.fd,M.me,M.ini"}},
       true,
       "M.fd",
       "M.me",
       "M.ini",
       1},
      {"MPCIIO: the first condition holds, the second fails",
       {{0, "MPCIIO,2,IO-72-FF-5A,IO-72-FF-00,H.fd"}},
       true,
       "H.fd",
       "",
       "",
       1},
      {"MPCIIO: no condition holds",
       {{0, "MPCIIO,2,IO-72-FF-00,PCI-0-1F-0-08-FFFF-0000,M.fd"}},
       false,
       "",
       "",
       "",
       0},
      {"MPCIIO: a condition of unknown type is skipped",
       {{0, "MPCIIO,2,XX-1-2,IO-72-FF-5A,U.fd"}},
       true,
       "U.fd",
       "",
       "",
       1},
      {"MPCIIO: a mask of the condition sets the width",
       {{0, "MPCIIO,1,IO-80-0100-0100,V.fd"}},
       true,
       "V.fd",
       "",
       "",
       1},
      {"the lower position wins",
       {{1, "IO,72,FF,5A,early.fd"}, {3, "ID,BOARD-X,late.fd"}},
       true,
       "early.fd",
       "",
       "",
       2},
      {"the last key is read", {{99, "ID,BOARD-X,last.fd"}}, true, "last.fd", "", "", 100},
      {"spaces around fields are stripped",
       {{0, "  ID ,  BOARD-X ,   A.fd  , A.me "}},
       true,
       "A.fd",
       "A.me",
       "",
       1},
      {"nothing between two commas is no field",
       {{0, "ID,,BOARD-X,,A.fd,,,A.me"}},
       true,
       "A.fd",
       "A.me",
       "",
       1},
      {"a field of spaces is an empty name", {{0, "ID,BOARD-X, ,B.me"}}, true, "", "B.me", "", 1},
      {"type names are case-sensitive", {{0, "Pci,0,1F,0,08,0,0,P.fd"}}, false, "", "", "", 0},
      {"a PCI entry short of its value", {{0, "PCI,0,1F,0,08,FFFFFFFF"}}, false, "", "", "", 0},
      {"unknown type", {{0, "USB,1,A.fd"}}, false, "", "", "", 0},
      // The first entry that holds decides: a later one names another
      // board's image.
      {"a matching entry with a file name over 63 characters fails the selection",
       {{0, "ID,OTHER,A.fd"}, {3, "ID,BOARD-X," + std::string(64, 'n')}, {4, "ID,BOARD-X,B.fd"}},
       false,
       "",
       "",
       "",
       0,
       4},
      {"a long name in an entry that does not hold changes nothing",
       {{0, "ID,OTHER," + std::string(64, 'n')}, {1, "ID,BOARD-X,B.fd"}},
       true,
       "B.fd",
       "",
       "",
       2},
  };
  InstallBoard();
  for (const SelectionCase& c : cases) {
    SCOPED_TRACE(c.name);
    ResetIniSettings();
    std::memset(g_sFunctionalSwitch.MFDFileBios, 0, sizeof(g_sFunctionalSwitch.MFDFileBios));
    std::memset(g_sFunctionalSwitch.MFDFileMe, 0, sizeof(g_sFunctionalSwitch.MFDFileMe));
    std::memset(g_sFunctionalSwitch.MFDFileIni, 0, sizeof(g_sFunctionalSwitch.MFDFileIni));
    std::string ini = "[MULTI_FD]\r\nFlag=1\r\n";
    for (const auto& [key, value] : c.entries) {
      char name[8];
      std::snprintf(name, sizeof name, "FD#%02d", key);
      ini += std::string(name) + "=" + value + "\r\n";
    }
    LoadIni(ini);
    Write(kLogName, "");

    EXPECT_EQ(ProcessMultiFd(&g_sFunctionalSwitch), c.matched ? TRUE : FALSE);
    EXPECT_EQ(MultiFdRefusedEntry(), c.refused);
    EXPECT_EQ(SwitchName(g_sFunctionalSwitch.MFDFileBios), c.fd);
    EXPECT_EQ(SwitchName(g_sFunctionalSwitch.MFDFileMe), c.me);
    EXPECT_EQ(SwitchName(g_sFunctionalSwitch.MFDFileIni), c.ini);
    if (c.matched) {
      EXPECT_TRUE(LogHas("FD Match at " + std::to_string(c.position) + ".\r\n")) << Log();
    } else {
      EXPECT_FALSE(LogHas("FD Match at")) << Log();
    }
  }
}

TEST_F(MultiImageTest, PortWidthIsReadAsThatManyBytePorts) {
  InstallBoard();
  const struct {
    const char* entry;
    uint64_t port;
    uint64_t count;
  } cases[] = {
      {"IO,72,FF,5A", 0x72, 1},
      {"IO,80,0100,0100", 0x80, 2},
      {"IO,400,100400D3,100400D3", 0x400, 4},
      {"MPCIIO,1,IO-400-10040-0040,A.fd", 0x400, 2},
      {"MPCIIO,2,IO-72-FF-5A,IO-80-FF-12,A.fd", 0x72, 1},  // the first that holds ends it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    Board().ClearReads();
    Files files;
    EXPECT_EQ(Compare(c.entry, files), kMultiFdMatch);
    ASSERT_EQ(Board().Reads().size(), 1u);
    const BoardRead& r = Board().Reads()[0];
    EXPECT_EQ(r.kind, BoardRead::kIoPort);
    EXPECT_EQ(r.width, 0u) << "single-byte accesses";
    EXPECT_EQ(r.address, c.port);
    EXPECT_EQ(r.count, c.count);
  }

  Board().ClearReads();
  Files files;
  EXPECT_EQ(Compare("PCI,2,0,3,2C,FFFFFFFF,00017007,A.fd", files), kMultiFdMatch);
  ASSERT_EQ(Board().Reads().size(), 1u);
  const BoardRead& r = Board().Reads()[0];
  EXPECT_EQ(r.kind, BoardRead::kPciConfig);
  EXPECT_EQ(r.width, 2u) << "one 32-bit configuration read";
  EXPECT_EQ(r.count, 1u);
  EXPECT_EQ(r.address, 0x0200032Cu) << "bus << 24 | device << 16 | function << 8 | offset";
}

TEST_F(MultiImageTest, OffSelectsNothingAndNoMatchKeepsTheNames) {
  InstallBoard();
  LoadIni("[MULTI_FD]\r\nFlag=0\r\nFD#00=ID,BOARD-X,A.fd\r\n");
  const CHAR16 kept[2] = {'K', 0};
  std::memcpy(&g_sFunctionalSwitch.MFDFileBios, kept, sizeof(kept));
  EXPECT_FALSE(ProcessMultiFd(&g_sFunctionalSwitch));
  EXPECT_EQ(SwitchName(g_sFunctionalSwitch.MFDFileBios), "K");
  EXPECT_FALSE(LogHas("Current Platform")) << "no entry is evaluated";

  LoadIni("[MULTI_FD]\r\nFlag=1\r\nFD#00=ID,OTHER,A.fd\r\nFD#01=IO,72,FF,00,B.fd\r\n");
  Board().ClearReads();
  EXPECT_FALSE(ProcessMultiFd(&g_sFunctionalSwitch));
  EXPECT_EQ(SwitchName(g_sFunctionalSwitch.MFDFileBios), "K");
  EXPECT_EQ(Board().Reads().size(), 1u) << "both entries were evaluated";
  EXPECT_TRUE(LogHas("[BOARD-X] - [OTHER] NOT MATCH\r\n")) << Log();
}

// Slot 4 loads the settings and then selects the image.
TEST_F(MultiImageTest, SettingsSlotSelectsTheImage) {
  InstallBoard();
  std::string text = "[MULTI_FD]\r\nFlag=1\r\nFD#00=PCI,0,1F,0,0,FFFF,8086,intel.fd,me.bin\r\n";
  std::vector<CHAR8> bytes(text.begin(), text.end());
  UINT32 size = static_cast<UINT32>(bytes.size());
  EXPECT_EQ(g_sFlashCoreProtocol.LoadSettings(bytes.data(), &size), EFI_SUCCESS);
  EXPECT_EQ(SwitchName(g_sFunctionalSwitch.MFDFileBios), "intel.fd");
  EXPECT_EQ(SwitchName(g_sFunctionalSwitch.MFDFileMe), "me.bin");
  EXPECT_EQ(SwitchName(g_sFunctionalSwitch.MFDFileIni), "");
}

TEST_F(MultiImageTest, StatusOfEachMalformedOrFailingEntry) {
  InstallBoard();
  const std::string longName(kMultiFdFileChars, 'n');
  const struct {
    std::string entry;
    EFI_STATUS status;
  } cases[] = {
      {"", kMultiFdEmptyEntry},
      {",,,", kMultiFdEmptyEntry},
      {"PCI,0,1F,0,08,FFFFFFFF", kMultiFdPciFields},
      {"IO,72,FF", kMultiFdIoFields},
      {"ID", kMultiFdIdFields},
      {"MPCIIO", kMultiFdMixFields},
      {"MPCIIO,0,IO-72-FF-5A,A.fd", kMultiFdMixFields},
      {"MPCIIO,2,IO-72-FF-5A,A.fd", kMultiFdMixFields},  // N + 3 fields needed
      {"MPCIIO,1, ,A.fd", kMultiFdMixFields},            // an empty condition
      {"MPCIIO,1,---,A.fd", kMultiFdMixFields},          // a condition of no part
      // N near 2^32: N + 3 wraps to a small number in 32 bits.
      {"MPCIIO,FFFFFFFF,IO-72-FF-5A,A.fd", kMultiFdMixFields},
      {"MPCIIO,FFFFFFFD,IO-72-FF-5A,A.fd", kMultiFdMixFields},
      {"MPCIIO,1,PCI-0-1F,A.fd", kMultiFdPciFields},  // the last failure
      {"MPCIIO,1,IO-72,A.fd", kMultiFdIoFields},
      {"MPCIIO,1,XX-72-FF-5A,A.fd", kMultiFdNotMatch},
      {"MPCIIO,2,PCI-0-1F,XX,A.fd", kMultiFdPciFields},
      {"XYZ,1,2", kMultiFdNotMatch},
      {"PCI,0,1F,0,02,FFFFFFFF,0,A.fd", kMultiFdPciReadFail},  // an unaligned dword
      {"IO,FFFF,FFFF,FFFF,A.fd", kMultiFdNotMatch},            // a failed read is false
      {"IO,72,F,5,A.fd", kMultiFdNotMatch},                    // width 0
      {"ID,BOARD-X," + longName, kMultiFdNameTooLong},
      {"ID,BOARD-X,A.fd,B.me," + longName, kMultiFdNameTooLong},
      {"ID,BOARD-X,A.fd," + longName.substr(1), kMultiFdMatch},
      {"IO,72,FF,5A", kMultiFdMatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    Files files;
    EXPECT_EQ(Compare(c.entry, files), c.status);
    if (c.status != kMultiFdMatch) {
      for (const CHAR16* f : {files.fd, files.me, files.ini})
        EXPECT_EQ(Narrow(f), "old") << "outputs are written on a match only";
    }
  }
}

TEST_F(MultiImageTest, ReadFailuresAndTheirStatuses) {
  UINT32 data = 0x55;
  // No protocols in the test bed yet.
  EXPECT_EQ(PciIoRead(0, 0x1F, 0, 8, &data), kMultiFdNoProtocol);
  EXPECT_EQ(CpuIoRead(1, 0x72, &data), kMultiFdNoProtocol);
  FieldList pci({"PCI", "0", "1F", "0", "08", "FFFFFFFF", "7007"});
  EXPECT_EQ(IsMatchPci(pci.data(), pci.size()), kMultiFdNoProtocol)
      << "a read error is returned unchanged";
  FieldList io({"IO", "72", "FF", "5A"});
  EXPECT_EQ(IsMatchIo(io.data(), io.size()), kMultiFdNotMatch)
      << "a failed read is a false condition";
  EXPECT_EQ(data, 0x55u);

  InstallBoard();
  EXPECT_EQ(PciIoRead(0, 0x1F, 0, 8, &data), kMultiFdMatch);
  EXPECT_EQ(data, 0x7007u);
  EXPECT_EQ(PciIoRead(0, 0x1F, 0, 0, &data), kMultiFdMatch);
  EXPECT_EQ(data, 0xA3048086u);
  EXPECT_EQ(PciIoRead(0, 0x20, 0, 0, &data), kMultiFdPciReadFail) << "device 32 does not exist";
  EXPECT_EQ(CpuIoRead(4, 0x400, &data), kMultiFdMatch);
  EXPECT_EQ(data, 0x100400D3u);
  EXPECT_EQ(CpuIoRead(2, 0x80, &data), kMultiFdMatch);
  EXPECT_EQ(data, 0x0112u);
  EXPECT_EQ(CpuIoRead(1, 0x81, &data), kMultiFdMatch);
  EXPECT_EQ(data, 0x01u);
  data = 0x55;
  const UINT8 widths[] = {0, 3, 5, 8, 255};
  for (UINT8 width : widths) {
    EXPECT_EQ(CpuIoRead(width, 0x72, &data), kMultiFdBadWidth) << int{width};
  }
  EXPECT_EQ(CpuIoRead(2, 0xFFFF, &data), kMultiFdIoReadFail) << "past the last port";
  EXPECT_EQ(data, 0x55u) << "nothing stored on a failure";
  EXPECT_EQ(CpuIoRead(1, 0x72, nullptr), kMultiFdIoReadFail);
  EXPECT_EQ(PciIoRead(0, 0, 0, 0, nullptr), kMultiFdPciReadFail);
  EXPECT_TRUE(LogHas("<=== CpuIoRead (Invalid width)\n")) << Log();
  EXPECT_TRUE(LogHas("<=== PciIoRead (Read fail)\n")) << Log();
}

TEST_F(MultiImageTest, ConditionCountIsN) {
  InstallBoard();
  FieldList fields({"MPCIIO", "3", "IO-72-FF-5A", "XX", "XX", "A.fd"});
  UINT32 count = 0;
  EXPECT_EQ(IsMatchPciIo(fields.data(), fields.size(), &count), kMultiFdMatch);
  EXPECT_EQ(count, 3u);
  FieldList unknown({"MPCIIO", "2", "XX", "YY", "A.fd"});
  EXPECT_EQ(IsMatchPciIo(unknown.data(), unknown.size(), &count), kMultiFdNotMatch);
  EXPECT_EQ(count, 2u);
}

// The log of one selection, line by line in the order written.
TEST_F(MultiImageTest, LogLinesOfASelection) {
  InstallBoard();
  SetModel("BOARD-Y");
  // 0112h AND 0100h is 0100h, not 0: the first entry fails, the second holds.
  LoadIni(
      "[MULTI_FD]\r\nFlag=1\r\nFD#00=IO,80,0100,0000,W.fd\r\n"
      "FD#01=MPCIIO,1,PCI-0-1F-0-08-FFFFFFFF-00007007,P.fd,P.me,P.ini\r\n");
  Write(kLogName, "");
  ASSERT_TRUE(ProcessMultiFd(&g_sFunctionalSwitch));
  const std::vector<std::string> lines = {
      "===> ProcessMultiFd [",
      "Current Platform - [BOARD-Y]\r\n",
      "===> MultiFdCmp [",
      "FD## - IO,80,0100,0000,W.fd\r\n",
      "[00] - IO\r\n",
      "[01] - 80\r\n",
      "[02] - 0100\r\n",
      "[03] - 0000\r\n",
      "[04] - W.fd\r\n",
      "dwMask -     100\r\n",
      "dwValue -    0\r\n",
      "===> CpuIoRead [",
      "byWidth -    2\r\n",
      "wAddr -      0080\r\n",
      "dwIoData -   112\r\n",
      "<=== CpuIoRead\n",
      "<=== MultiFdCmp\n",
      "FD## - MPCIIO,1,PCI-0-1F-0-08-FFFFFFFF-00007007,P.fd,P.me,P.ini\r\n",
      "[02] - PCI-0-1F-0-08-FFFFFFFF-00007007\r\n",
      "[Mix 00] - PCI\r\n",
      "[Mix 01] - 0\r\n",
      "[Mix 02] - 1F\r\n",
      "[Mix 06] - 00007007\r\n",
      "===> PciIoRead [",
      "byBus -      0\r\n",
      "byDevice -   1f\r\n",
      "byFunc -     0\r\n",
      "byOffset -   8\r\n",
      "PciAddress - 1F0008\r\n",
      "dwIoData -   7007\r\n",
      "<=== PciIoRead\n",
      "dwMask -     ffffffff\r\n",
      "dwValue -    7007\r\n",
      "<=== MultiFdCmp\n",
      "FD Match at 2.\r\n",
      "FD  - P.fd(4)\r\n",
      "ME  - P.me(4)\r\n",
      "INI - P.ini(5)\r\n",
      "<=== ProcessMultiFd\n",
  };
  const std::string log = Log();
  size_t at = 0;
  for (const std::string& line : lines) {
    const size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": " << line << "\n"
                                        << log;
    at = found + line.size();
  }
}

// Limits: 255 characters of an entry, 100 fields, 20 parts of a condition.
TEST_F(MultiImageTest, LimitsOfTheEntrySyntax) {
  InstallBoard();
  Files files;

  // Only the first 255 characters count: the file name that starts at
  // character 250 is cut to 5 characters.
  std::string entry = "ID,BOARD-X," + std::string(200, ' ') + "A.fd,";
  entry.resize(250, ' ');
  entry += "ABCDEFGHIJ";
  ASSERT_EQ(entry.size(), 260u);
  EXPECT_EQ(Compare(entry, files), kMultiFdMatch);
  EXPECT_EQ(Narrow(files.fd), "A.fd");
  EXPECT_EQ(Narrow(files.me), "ABCDE");

  // 120 fields: the 101st on are not read, so the MPCIIO entry whose file
  // fields lie past field 99 has too few fields.
  std::string many = "ID,BOARD-X,F.fd,M.me,I.ini";
  for (int i = 0; i < 115; ++i) many += ",x";
  Write(kLogName, "");
  EXPECT_EQ(Compare(many, files), kMultiFdMatch);
  EXPECT_TRUE(LogHas("[99] - x\r\n"));
  EXPECT_FALSE(LogHas("[100] - ")) << "at most 100 fields";

  std::string mix = "MPCIIO,62";
  for (int i = 0; i < 0x62; ++i) mix += ",X";
  EXPECT_EQ(Compare(mix + ",A.fd", files), kMultiFdMixFields) << "field 100 is not there";
  EXPECT_EQ(Compare("MPCIIO,61" + mix.substr(9, 2 * 0x61) + ",IO-72-FF-5A", files),
            kMultiFdNotMatch)
      << "the conditions are fields 2 to 98; field 99 is the FD file";

  // A condition of 30 parts: parts past the 20th are dropped; the PCI
  // condition reads parts 1 to 6 only.
  std::string parts = "MPCIIO,1,PCI-0-1F-0-08-FFFFFFFF-00007007";
  for (int i = 0; i < 23; ++i) parts.append("-").append(std::to_string(i));
  Write(kLogName, "");
  EXPECT_EQ(Compare(parts + ",P.fd", files), kMultiFdMatch);
  EXPECT_EQ(Narrow(files.fd), "P.fd");
  EXPECT_TRUE(LogHas("[Mix 19] - 12\r\n")) << Log();
  EXPECT_FALSE(LogHas("[Mix 20]")) << "at most 20 parts";
}

// Random entries made of the characters that mean something to the
// syntax, each in a buffer of exactly its length, against the board: every
// status is one of the documented ones, and a match leaves terminated
// names that are fields of the entry. AddressSanitizer catches any access
// outside the entry, the fields or the name buffers.
TEST_F(MultiImageTest, HostileEntriesStayInsideTheirBuffers) {
  platform_ =
      std::make_unique<sim::vfw::VirtualPlatform>(sim::vfw::VirtualPlatform::FromJson(kBoard));
  platform_->Install(Bed());
  const std::set<EFI_STATUS> known = {kMultiFdMatch,      kMultiFdPciReadFail, kMultiFdNotMatch,
                                      kMultiFdEmptyEntry, kMultiFdPciFields,   kMultiFdIoFields,
                                      kMultiFdMixFields,  kMultiFdIdFields,    kMultiFdNameTooLong};
  const std::vector<std::string> words = {"PCI",  "IO",  "MPCIIO",   "ID",  "BOARD-X", "FFFFFFFF",
                                          "0",    "1F",  "72",       "5A",  "FF",      "0100",
                                          "A.fd", "-",   ",",        " ",   "0x1F",    "FFFFFFFD",
                                          "63",   "400", "100400D3", "7007"};
  std::mt19937 random(20260304);
  for (int round = 0; round < 3000; ++round) {
    std::string entry;
    const size_t pieces = random() % 120;
    for (size_t i = 0; i < pieces; ++i) {
      entry += words[random() % words.size()];
      if (random() % 3 != 0) entry += random() % 4 == 0 ? "-" : ",";
    }
    if (round % 7 == 0) entry = "MPCIIO," + std::to_string(random() % 200) + "," + entry;
    SCOPED_TRACE(entry);
    std::vector<CHAR16> text = Wide(entry);
    std::vector<CHAR16> model = Wide(kModel);
    std::vector<CHAR16> fd(kMultiFdFileChars, 'z'), me(kMultiFdFileChars, 'z'),
        ini(kMultiFdFileChars, 'z');
    const EFI_STATUS status =
        MultiFdCmp(text.data(), model.data(), fd.data(), me.data(), ini.data());
    ASSERT_TRUE(known.count(status)) << std::hex << status;
    if (status == kMultiFdMatch) {
      for (const auto* name : {&fd, &me, &ini}) {
        const std::string n = Narrow(name->data());
        EXPECT_LT(n.size(), kMultiFdFileChars);
        EXPECT_TRUE(n.empty() || entry.find(n) != std::string::npos) << n;
      }
    } else {
      EXPECT_EQ(fd[0], 'z');
    }
  }
}

}  // namespace
