// Settings from the one-shot variable "FlashINISettings": reading it into
// a buffer that grows when needed, loading and deleting it, the cases in
// which it is not used, and protocol slot 4 falling back to the
// front-end's text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "console/file_access.h"
#include "console/log.h"
#include "core/module_state.h"
#include "core/protocol_table.h"
#include "console/efi_globals.h"
#include "settings/platform_policy.h"
#include "settings/filter_block.h"
#include "settings/functional_switch.h"
#include "settings/ini_reader.h"
#include "settings/ini_settings.h"
#include "settings/settings_loader.h"
#include "settings/settings_variable.h"
#include "sim/uefi/file_system.h"
#include "sim/uefi/memory.h"
#include "sim/uefi/variable_store.h"
#include "tests/support/testbed_fixture.h"

namespace {

const std::u16string kName = u"FlashINISettings";
constexpr UINT32 kAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

EFI_ALLOCATE_POOL g_realAllocatePool = nullptr;
UINTN g_failAbove = 0;  // pool requests larger than this fail

EFI_STATUS EFIAPI FailLargePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID** Buffer) {
  if (Size > g_failAbove) return EFI_OUT_OF_RESOURCES;
  return g_realAllocatePool(Type, Size, Buffer);
}

std::vector<uint8_t> Bytes(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

// A settings text of exactly Size bytes whose last key is BatteryBound=42.
std::string TextOfSize(size_t size) {
  const std::string head = "[Region]\r\nBIOS=1\r\n";
  const std::string tail = "[AC_Adapter]\r\nBatteryBound=42\r\n";
  std::string text = head;
  while (text.size() + tail.size() + 12 < size) text += "; filler...\r\n";
  text += std::string(size - text.size() - tail.size() - 2, 'f') + "\r\n";
  return text + tail;
}

class SettingsVariableTest : public TestBedTest {
 protected:
  void SetUp() override {
    TestBedTest::SetUp();
    ResetModules();
    poolBefore_ = Bed().memory().LivePoolBlocks();
    InitialFunctionalSwitch(TRUE);
    ResetIniSettings();
    SetEnableDbgLog(4);
  }
  void TearDown() override {
    if (g_realAllocatePool != nullptr) Bed().BootServices()->AllocatePool = g_realAllocatePool;
    g_realAllocatePool = nullptr;
    ResetModules();
    EXPECT_EQ(Bed().memory().LivePoolBlocks(), poolBefore_) << "pool left allocated";
    TestBedTest::TearDown();
  }
  void ResetModules() { ResetModuleStates(); }

  void FailPoolAbove(UINTN size) {
    if (g_realAllocatePool == nullptr) g_realAllocatePool = Bed().BootServices()->AllocatePool;
    g_failAbove = size;
    Bed().BootServices()->AllocatePool = FailLargePool;
  }

  void Put(const std::string& text, UINT32 attributes = kAttributes) {
    Bed().variables().Put(kName, kFlashIniSettingsGuid, attributes, Bytes(text));
  }
  bool VariableExists() { return Bed().variables().Exists(kName, kFlashIniSettingsGuid); }

  std::string Log() {
    return Bed().fs().HostFileExists("TarvexFlash.Log") ? Bed().fs().ReadHostFile("TarvexFlash.Log")
                                                        : "";
  }
  bool LogHas(const std::string& piece) { return Log().find(piece) != std::string::npos; }

  // The variable calls so far, as "get 4096", "set 7 0", ...
  std::vector<std::string> Calls() {
    std::vector<std::string> calls;
    for (const sim::VariableCall& c : Bed().variables().Calls()) {
      if (c.name != kName) continue;
      if (c.op == sim::VariableOp::kGet) calls.push_back("get " + std::to_string(c.dataSize));
      if (c.op == sim::VariableOp::kSet) {
        calls.push_back("set " + std::to_string(c.attributes) + " " + std::to_string(c.dataSize));
      }
    }
    return calls;
  }

  // Slot 4 with a carried text of its own.
  void LoadSettings(const std::string& carried) {
    std::vector<CHAR8> text(carried.begin(), carried.end());
    UINT32 size = static_cast<UINT32>(text.size());
    EXPECT_EQ(g_sFlashCoreProtocol.LoadSettings(text.data(), &size), EFI_SUCCESS);
  }

 private:
  size_t poolBefore_ = 0;
};

TEST_F(SettingsVariableTest, WithoutTheVariableTheCarriedTextIsLoaded) {
  EXPECT_FALSE(LoadOptionFromVariable());
  EXPECT_TRUE(LogHas("Error: Not Found\n<=== LoadOptionFromVariable (Error occur)\n")) << Log();
  EXPECT_EQ(g_pbyIniBuffer, nullptr) << "nothing was loaded";

  LoadSettings("[Region]\nGbE=1\n");
  EXPECT_EQ(g_sFunctionalSwitch.GbE, 1);
}

// 6000 bytes: the first read into 4096 bytes is too small, the second into
// a buffer of the reported size succeeds, and the whole text counts.
TEST_F(SettingsVariableTest, LargeVariableIsReadIntoALargerBuffer) {
  const std::string text = TextOfSize(6000);
  ASSERT_EQ(text.size(), 6000u);
  Put(text);
  EXPECT_TRUE(LoadOptionFromVariable());
  EXPECT_EQ(g_sFunctionalSwitch.Bios, 1);
  EXPECT_EQ(g_sIniSettings.dwBatteryBound, 42u) << "the end of the text was read";
  EXPECT_EQ(Calls(), (std::vector<std::string>{"get 4096", "get 6000",
                                               "set " + std::to_string(kAttributes) + " 0"}));
  EXPECT_FALSE(VariableExists());
}

// The variable governs one run: the next slot-4 call uses the carried text.
TEST_F(SettingsVariableTest, VariableIsUsedOnce) {
  Put("[Region]\nME=1\n", EFI_VARIABLE_BOOTSERVICE_ACCESS);
  LoadSettings("[Region]\nME=0\nDESC=1\n");
  EXPECT_EQ(g_sFunctionalSwitch.ME, 1);
  EXPECT_EQ(g_sFunctionalSwitch.DESC, 0) << "the carried text was not loaded";
  EXPECT_EQ(Calls(),
            (std::vector<std::string>{
                "get 4096", "set " + std::to_string(EFI_VARIABLE_BOOTSERVICE_ACCESS) + " 0"}));
  EXPECT_FALSE(VariableExists());
  EXPECT_TRUE(LogHas("<=== LoadOptionFromVariable\n"));

  LoadSettings("[Region]\nME=0\nDESC=1\n");
  EXPECT_EQ(g_sFunctionalSwitch.ME, 0);
  EXPECT_EQ(g_sFunctionalSwitch.DESC, 1);
}

TEST_F(SettingsVariableTest, EmptyVariableStaysAndIsNotUsed) {
  Put("");
  LoadSettings("[Region]\nBIOS=1\n");
  EXPECT_EQ(g_sFunctionalSwitch.Bios, 1);
  EXPECT_TRUE(VariableExists());
  EXPECT_EQ(Calls(), std::vector<std::string>{"get 4096"});
}

TEST_F(SettingsVariableTest, FailedDeletionStillCounts) {
  Put("[Region]\nPlatform_Data=1\n");
  Bed().variables().SetFaultHook(
      [](sim::VariableOp op, const std::u16string&, const EFI_GUID&) -> EFI_STATUS {
        return op == sim::VariableOp::kSet ? EFI_WRITE_PROTECTED : EFI_SUCCESS;
      });
  EXPECT_TRUE(LoadOptionFromVariable());
  EXPECT_EQ(g_sFunctionalSwitch.PlatformData, 1);
  EXPECT_TRUE(VariableExists());
  EXPECT_TRUE(LogHas("<=== LoadOptionFromVariable (Clear variable failed)\n"));
}

TEST_F(SettingsVariableTest, ReadFailures) {
  struct Case {
    const char* name;
    EFI_STATUS status;
    const char* log;
  };
  const Case cases[] = {
      {"device error", EFI_DEVICE_ERROR, "Error: Device Error\n"},
      // A firmware that reports the buffer too small without a larger
      // size is not asked again and again.
      {"too small forever", EFI_BUFFER_TOO_SMALL, "Error: Buffer Too Small\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put("[Region]\nBIOS=1\n");
    const EFI_STATUS status = c.status;
    Bed().variables().SetFaultHook(
        [status](sim::VariableOp op, const std::u16string&, const EFI_GUID&) -> EFI_STATUS {
          return op == sim::VariableOp::kGet ? status : EFI_SUCCESS;
        });
    Bed().variables().ClearCalls();
    EXPECT_FALSE(LoadOptionFromVariable());
    EXPECT_TRUE(LogHas(std::string(c.log) + "<=== LoadOptionFromVariable (Error occur)\n"));
    EXPECT_LE(Calls().size(), 4u);
    EXPECT_TRUE(VariableExists());
    EXPECT_EQ(g_sFunctionalSwitch.Bios, 0);
  }
}

TEST_F(SettingsVariableTest, NoBufferMeansNoVariable) {
  Put(TextOfSize(6000));
  FailPoolAbove(4096);  // the first buffer is had, the larger one is not
  EXPECT_FALSE(LoadOptionFromVariable());
  EXPECT_TRUE(
      LogHas("Enlarge variable data buffer failed! Out of Resources\n"
             "<=== LoadOptionFromVariable (Enlarge memory failed)\n"));
  EXPECT_TRUE(VariableExists());

  FailPoolAbove(4095);  // not even the first one
  EXPECT_FALSE(LoadOptionFromVariable());
  EXPECT_TRUE(
      LogHas("Allocate variable data memory failed! Out of Resources\n"
             "<=== LoadOptionFromVariable (Allocate memory failed)\n"));
  EXPECT_TRUE(VariableExists());
  EXPECT_EQ(g_sFunctionalSwitch.Bios, 0);
}

// The variable's text passes the same loader: binary content and a text
// without a final line end are handled within their DataSize bytes.
TEST_F(SettingsVariableTest, ContentIsHandledWithinItsSize) {
  std::string binary = "[Region]\nBIOS=1\n";
  binary += std::string("\0\xff\r\x01=[", 6);
  binary += "[AC_Adapter]\nBatteryBound=7";  // no LF: dropped by normalization
  Put(binary);
  EXPECT_TRUE(LoadOptionFromVariable());
  EXPECT_EQ(g_sFunctionalSwitch.Bios, 1);
  EXPECT_EQ(g_sIniSettings.dwBatteryBound, 255u);
}

}  // namespace
