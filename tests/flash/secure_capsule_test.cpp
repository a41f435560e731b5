// Flashing by the firmware on the test bed with the virtual firmware: the
// secure capsule hand-over and its completion action, the OEM secure flash
// with its validation, fallback and failures, the refusal of images that
// need more than one page of descriptors, and the hooks before the
// confirmation prompt and around the flash.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "flash/secure_capsule.h"
#include "settings/functional_switch.h"
#include "smi/completion.h"
#include "smi/oem_calls.h"
#include "tests/support/smi_test_fixture.h"

namespace {

using sim::vfw::PlatformConfig;
using smitest::BedBuffer;

constexpr uint32_t kRom = 0x100000;  // two pieces of 512 KiB
constexpr uint64_t k4GiB = uint64_t{1} << 32;
constexpr uint64_t k16MiB = 0x1000000;
constexpr uint32_t kTooLarge = 255u * 0x80000 + 1;  // 256 descriptors

const char kTooLargeLine[] =
    "The image is too large for the secure flash interface: it needs 256 blocks of 512 KiB, at "
    "most 255 fit.\r\n";
const char kInterfaceError[] = "Some error occur during calling secure flash interface.\r\n";
const char kPleaseWait[] = "Update will take several minutes. Please wait...\r\n";
const char kFlashComplete[] = "\r\n                        Flash complete!\r\n";
const char kBadSignature[] = "ROM file digital signature failed authentication.\r\n";
const char kSecureFailed[] = "Secure update failed!\r\n";

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> v(size);
  for (size_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>((i * 13 + seed) ^ (i >> 9));
  return v;
}

class SecureCapsuleTest : public smitest::SmiTest {
 protected:
  PlatformConfig Config() {
    PlatformConfig c;
    c.flash.size = kRom;
    c.flash.fill = 0xFF;
    return c;
  }
  bool ConsoleHas(const std::string& text) { return Console().find(text) != std::string::npos; }
  bool LeaveLogged(const std::string& reason) { return LogHas("<=== " + reason + "\n"); }
  // Every 48h/4Ch call handed its descriptor page below 16 MiB and its
  // pieces below 4 GiB.
  void ExpectLowAddresses(uint8_t function) {
    for (const sim::vfw::CallRecord& call : Platform().Calls()) {
      if (call.function != function) continue;
      EXPECT_LT(call.rsi + 0x1000, k16MiB);
    }
    for (const sim::vfw::ImageHandOver& h : Platform().HandOvers()) {
      for (const auto& [length, address] : h.pieces) EXPECT_LE(address + length, k4GiB);
    }
  }
};

// ---------------------------------------------------------------------------
// Secure capsule.

// The image (in pool above 4 GiB) reaches the firmware whole, as pieces of
// a copy below 4 GiB; the firmware writes it and its follow-up action
// becomes the completion.
TEST_F(SecureCapsuleTest, ACapsuleOnASecurePlatformIsFlashedAndItsActionSent) {
  PlatformConfig c = Config();
  c.capsule = sim::vfw::CapsuleConfig{0x00, kSecureActionShutdown, true};
  auto& platform = UsePlatform(c);
  BedBuffer image(Pattern(kRom, 0x21));
  ASSERT_GE(reinterpret_cast<uintptr_t>(image.data()), k4GiB) << "the fixture's premise";

  UINT8 action = 0xAA;
  ASSERT_TRUE(SMI_SecureCapsuleFlash(image.data(), kRom, &action));
  EXPECT_EQ(action, kSecureActionShutdown);
  EXPECT_EQ(platform.CallCount(0x48), 1u);
  EXPECT_EQ(platform.Rom(), image.bytes());
  ASSERT_EQ(platform.HandOvers().size(), 1u);
  const auto& h = platform.HandOvers()[0];
  ASSERT_EQ(h.pieces.size(), 2u);
  EXPECT_EQ(h.pieces[0].first, 0x80000u);
  EXPECT_EQ(h.pieces[1].first, 0x80000u);
  EXPECT_EQ(h.pieces[1].second, h.pieces[0].second + 0x80000);
  ExpectLowAddresses(0x48);
  EXPECT_TRUE(LeaveLogged("SMI_SecureCapsuleFlash")) << Log();
  EXPECT_EQ(platform.CompletionCount(), 0u) << "the hand-over itself ends nothing";

  SecureFlashShutDown(action);
  ASSERT_TRUE(platform.LastCompletion().has_value());
  EXPECT_EQ(platform.LastCompletion()->action, kCompletionActionShutdown);
  EXPECT_EQ(platform.LastCompletion()->clearCmos, 0);
  EXPECT_EQ(platform.LastCompletion()->completeStatus, 0);
  EXPECT_EQ(Console(), "") << "the capsule path prints nothing of its own on success";
}

TEST_F(SecureCapsuleTest, EveryCapsuleFailureIsReportedAndWritesNothing) {
  struct Case {
    const char* name;
    uint32_t size;
    std::function<void(sim::vfw::VirtualPlatform&)> setUp;
    uint64_t calls;
    uint8_t action;  // what *Action holds afterwards
    const char* reason;
    const char* console;
  };
  const Case cases[] = {
      {"refused by the firmware", kRom, [](auto& p) { p.InjectFaultAlways(0x48, 0x05); }, 1, 0,
       "SMI_SecureCapsuleFlash (byBiosReturn != OLMIC_SUCCESS)", ""},
      {"not supported", kRom, [](auto& p) { p.SetUnsupported(0x48); }, 1, 0,
       "SMI_SecureCapsuleFlash (byBiosReturn != OLMIC_SUCCESS)", ""},
      {"no page", kRom, [&](auto&) { FailPages(); }, 0, 0,
       "SMI_SecureCapsuleFlash (CallDriver SMI_OEM_CAPSULE_FLASH fail)", ""},
      {"no port", kRom, [](auto&) { g_wSmiPort = 0; }, 0, 0,
       "SMI_SecureCapsuleFlash (CallDriver SMI_OEM_CAPSULE_FLASH fail)", ""},
      {"more than a page of descriptors", kTooLarge, [](auto&) {}, 0, 0,
       "SMI_SecureCapsuleFlash (Image needs more than one page of descriptors)", kTooLargeLine},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    PlatformConfig config = Config();
    config.capsule = sim::vfw::CapsuleConfig{0x00, kSecureActionReboot, true};
    auto& platform = UsePlatform(config);
    Bed().conOut().ClearTranscript();
    // The image pointer only: no call may read the oversized one.
    BedBuffer image(Pattern(kRom, 0x5A));
    k.setUp(platform);
    UINT8 action = 0xAA;
    EXPECT_FALSE(SMI_SecureCapsuleFlash(image.data(), k.size, &action));
    RestoreAllocations();
    g_wSmiPort = smitest::kPort;
    EXPECT_EQ(action, k.action);
    EXPECT_EQ(platform.CallCount(0x48), k.calls);
    EXPECT_EQ(platform.Rom(), std::vector<uint8_t>(kRom, 0xFF));
    EXPECT_TRUE(LeaveLogged(k.reason)) << Log();
    EXPECT_EQ(Console(), k.console);
  }
}

// The switch's overrides replace the firmware's code in their order; the
// code then maps onto the completion action.
TEST_F(SecureCapsuleTest, TheFollowUpActionMapsOntoTheCompletionActionAfterTheOverrides) {
  struct Case {
    const char* name;
    UINT8 code;
    bool s3, reboot, shutdown, doNothing;
    UINT8 sent;
  };
  const Case cases[] = {
      {"S3", kSecureActionS3, false, false, false, false, kCompletionActionReboot},
      {"reboot", kSecureActionReboot, false, false, false, false, kCompletionActionReboot},
      {"shutdown", kSecureActionShutdown, false, false, false, false, kCompletionActionShutdown},
      {"do nothing", kSecureActionDoNothing, false, false, false, false, kCompletionActionNone},
      {"unknown code", 0x7E, false, false, false, false, kCompletionActionReboot},
      {"do nothing over reboot", kSecureActionReboot, false, false, false, true,
       kCompletionActionNone},
      {"shutdown over do nothing", kSecureActionDoNothing, false, false, true, false,
       kCompletionActionShutdown},
      {"S3 before shutdown", kSecureActionDoNothing, true, false, true, true,
       kCompletionActionReboot},
      {"reboot before shutdown", kSecureActionDoNothing, false, true, true, true,
       kCompletionActionReboot},
      {"shutdown before do nothing", kSecureActionReboot, false, false, true, true,
       kCompletionActionShutdown},
  };
  auto& platform = UsePlatform(Config());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    g_sFunctionalSwitch.OverrideS3 = k.s3;
    g_sFunctionalSwitch.OverrideReboot = k.reboot;
    g_sFunctionalSwitch.OverrideShutdown = k.shutdown;
    g_sFunctionalSwitch.OverrideDoNothing = k.doNothing;
    const uint64_t before = platform.CompletionCount();
    SecureFlashShutDown(k.code);
    EXPECT_EQ(platform.CompletionCount(), before + 1);
    ASSERT_TRUE(platform.LastCompletion().has_value());
    EXPECT_EQ(platform.LastCompletion()->action, k.sent);
    EXPECT_EQ(platform.LastCompletion()->clearCmos, 0);
    EXPECT_EQ(platform.LastCompletion()->completeStatus, 0);
  }
  EXPECT_TRUE(LeaveLogged("SecureFlashShutDown")) << Log();
}

// ---------------------------------------------------------------------------
// OEM secure flash.

TEST_F(SecureCapsuleTest, AnOemSecureFlashValidatesFlashesAndSendsTheAction) {
  PlatformConfig c = Config();
  sim::vfw::OemSecureFlashConfig oem;
  oem.action = kSecureActionShutdown;
  oem.writeToRom = true;
  c.oemSecureFlash = oem;
  auto& platform = UsePlatform(c);
  BedBuffer image(Pattern(kRom, 0x77));
  Bed().conOut().ClearTranscript();
  const uint64_t start = Now();

  BOOLEAN resume = TRUE;
  ASSERT_TRUE(RunOemSecureFlash(image.data(), kRom, &resume));
  EXPECT_FALSE(resume);
  EXPECT_EQ(platform.Rom(), image.bytes());
  ASSERT_EQ(platform.HandOvers().size(), 2u);
  EXPECT_EQ(platform.HandOvers()[0].mode, 1u) << "validation first";
  EXPECT_EQ(platform.HandOvers()[1].mode, 0u);
  EXPECT_EQ(platform.HandOvers()[1].image, image.bytes());
  ExpectLowAddresses(0x4C);
  EXPECT_EQ(Console(), std::string(kPleaseWait) + kFlashComplete);
  EXPECT_GE(Now() - start, 200u) << "the wait before the completion";
  ASSERT_TRUE(platform.LastCompletion().has_value());
  EXPECT_EQ(platform.LastCompletion()->action, kCompletionActionShutdown);
  EXPECT_TRUE(LeaveLogged("RunSecureCapsuleFlash")) << Log();
}

// A failed validation may let the caller fall back to a flash of its own
// when the firmware says so; every failure prints its line, writes nothing
// and sends no completion.
TEST_F(SecureCapsuleTest, EveryOemSecureFlashFailureIsReportedAndWritesNothing) {
  struct Case {
    const char* name;
    uint32_t size;
    std::function<void(sim::vfw::OemSecureFlashConfig&)> configure;
    std::function<void(sim::vfw::VirtualPlatform&)> setUp;
    uint64_t calls;
    bool resume;
    const char* reason;
    std::string console;
  };
  const auto none = [](auto&) {};
  const Case cases[] = {
      {"invalid signature, fallback allowed", kRom,
       [](auto& o) {
         o.signatureValid = false;
         o.continueOnFail = true;
       },
       none, 1, true, "RunSecureCapsuleFlash (Invalid image, can't run secure flash)",
       kBadSignature},
      {"invalid signature, no fallback", kRom, [](auto& o) { o.signatureValid = false; }, none, 1,
       false, "RunSecureCapsuleFlash (Invalid image, can't run secure flash)", kBadSignature},
      {"validation refused", kRom, none, [](auto& p) { p.InjectFault(0x4C, 0x05, 1, 1); }, 1, false,
       "RunSecureCapsuleFlash (Can't run secure flash)", kInterfaceError},
      {"validation without a page", kRom, none, [&](auto&) { FailPages(); }, 0, false,
       "RunSecureCapsuleFlash (Can't run secure flash)", kInterfaceError},
      {"flash call refused", kRom, none, [](auto& p) { p.InjectFault(0x4C, 0x05, 2); }, 2, false,
       "RunSecureCapsuleFlash (Call secure flash interface failed)",
       std::string(kPleaseWait) + kInterfaceError},
      {"flash not done", kRom, [](auto& o) { o.flashDone = false; }, none, 2, false,
       "RunSecureCapsuleFlash (Secure flash result failed)",
       std::string(kPleaseWait) + kSecureFailed},
      {"more than a page of descriptors", kTooLarge, none, none, 0, false,
       "RunSecureCapsuleFlash (Image needs more than one page of descriptors)", kTooLargeLine},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    PlatformConfig config = Config();
    sim::vfw::OemSecureFlashConfig oem;
    oem.writeToRom = true;
    k.configure(oem);
    config.oemSecureFlash = oem;
    auto& platform = UsePlatform(config);
    Bed().conOut().ClearTranscript();
    BedBuffer image(Pattern(kRom, 0x3D));
    k.setUp(platform);
    BOOLEAN resume = k.resume ? FALSE : TRUE;
    EXPECT_FALSE(RunOemSecureFlash(image.data(), k.size, &resume));
    RestoreAllocations();
    EXPECT_EQ(resume, k.resume ? TRUE : FALSE);
    EXPECT_EQ(platform.CallCount(0x4C), k.calls);
    EXPECT_EQ(platform.Rom(), std::vector<uint8_t>(kRom, 0xFF));
    EXPECT_EQ(platform.CompletionCount(), 0u);
    EXPECT_TRUE(LeaveLogged(k.reason)) << Log();
    EXPECT_EQ(Console(), k.console);
  }
}

// ---------------------------------------------------------------------------
// Hooks.

// A page allocator that hands out physical page 0 and records what is
// given back.
class PageZeroAllocator {
 public:
  PageZeroAllocator() {
    savedAllocate_ = gBS->AllocatePages;
    savedFree_ = gBS->FreePages;
    freed_ = 0;
    gBS->AllocatePages = Allocate;
    gBS->FreePages = Free;
  }
  ~PageZeroAllocator() {
    gBS->AllocatePages = savedAllocate_;
    gBS->FreePages = savedFree_;
  }
  PageZeroAllocator(const PageZeroAllocator&) = delete;
  PageZeroAllocator& operator=(const PageZeroAllocator&) = delete;
  static int Freed() { return freed_; }

 private:
  static EFI_STATUS EFIAPI Allocate(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN,
                                    EFI_PHYSICAL_ADDRESS* memory) {
    *memory = 0;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Free(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
    if (memory == 0 && pages == 1) ++freed_;
    return EFI_SUCCESS;
  }
  static inline EFI_ALLOCATE_PAGES savedAllocate_ = nullptr;
  static inline EFI_FREE_PAGES savedFree_ = nullptr;
  static inline int freed_ = 0;
};

TEST_F(SecureCapsuleTest, TheHookBeforeConfirmationRetriesAndPassesWithoutTheHook) {
  struct Case {
    const char* name;
    UINT8 retries;
    std::function<void(sim::vfw::VirtualPlatform&)> setUp;
    uint64_t calls;
    bool result;
    const char* reason;
  };
  const auto none = [](auto&) {};
  const Case cases[] = {
      {"answered at once", 5, none, 1, true, "SMI_FlashBeforeConfirm"},
      {"answered at the third attempt", 5, [](auto& p) { p.InjectFault(0x19, 0x01, 1, 2); }, 3,
       true, "SMI_FlashBeforeConfirm"},
      {"refused every time", 5, [](auto& p) { p.InjectFaultAlways(0x19, 0x01); }, 5, false,
       "SMI_FlashBeforeConfirm (BIOS return error code)"},
      {"no hook", 3, [](auto& p) { p.SetUnsupported(0x19); }, 3, true, "SMI_FlashBeforeConfirm"},
      {"refused, then no hook", 2,
       [](auto& p) {
         p.InjectFault(0x19, 0x01, 1, 1);
         p.InjectFault(0x19, 0xEF, 2);
       },
       2, true, "SMI_FlashBeforeConfirm"},
      {"no hook, then refused", 2,
       [](auto& p) {
         p.InjectFault(0x19, 0xEF, 1, 1);
         p.InjectFault(0x19, 0x01, 2);
       },
       2, false, "SMI_FlashBeforeConfirm (BIOS return error code)"},
      {"retry count 0", 0, none, 0, false, "SMI_FlashBeforeConfirm (BIOS return error code)"},
      {"no page", 5, [&](auto&) { FailPages(); }, 0, false,
       "SMI_FlashBeforeConfirm (Allocate memory fail)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto& platform = UsePlatform(Config());
    g_sFunctionalSwitch.SMIErrorRetryCount = k.retries;
    k.setUp(platform);
    EXPECT_EQ(SMI_FlashBeforeConfirm(), k.result ? TRUE : FALSE);
    RestoreAllocations();
    EXPECT_EQ(platform.CallCount(0x19), k.calls);
    EXPECT_TRUE(LeaveLogged(k.reason)) << Log();
  }

  // What the firmware received: the request in a page below 16 MiB, CL 1.
  auto& platform = UsePlatform(Config());
  g_sFunctionalSwitch.SMIErrorRetryCount = 5;
  ASSERT_TRUE(SMI_FlashBeforeConfirm());
  ASSERT_EQ(platform.Hooks().size(), 1u);
  std::vector<uint8_t> request(100, 0);
  request[1] = 0xFF;
  EXPECT_EQ(platform.Hooks()[0].request, request);
  EXPECT_EQ(platform.Hooks()[0].cl, 1);
  EXPECT_LT(platform.Calls().back().rdi + 0x1000, k16MiB);
}

TEST_F(SecureCapsuleTest, TheHookBeforeConfirmationNeverHandsOverPageZero) {
  auto& platform = UsePlatform(Config());
  {
    PageZeroAllocator zero;
    EXPECT_FALSE(SMI_FlashBeforeConfirm());
    EXPECT_EQ(PageZeroAllocator::Freed(), 1) << "the page is given back";
  }
  EXPECT_EQ(platform.CallCount(0x19), 0u);
  EXPECT_TRUE(LeaveLogged("SMI_FlashBeforeConfirm (Buffer is NULL)")) << Log();
}

TEST_F(SecureCapsuleTest, TheOemHookIsCalledOnceAndPassesWithoutTheHook) {
  struct Case {
    const char* name;
    UINT8 phase, result;
    std::function<void(sim::vfw::VirtualPlatform&)> setUp;
    uint64_t calls;
    bool ok;
    bool recorded;  // the firmware took the notice
    const char* reason;
  };
  const auto none = [](auto&) {};
  const Case cases[] = {
      {"before", kFlashPhaseBefore, kFlashResultNone, none, 1, true, true, "Olmic 1Ah"},
      {"after a success", kFlashPhaseAfter, kFlashResultSuccess, none, 1, true, true, "Olmic 1Ah"},
      {"after a failure", kFlashPhaseAfter, kFlashResultFailure, none, 1, true, true, "Olmic 1Ah"},
      {"no hook", kFlashPhaseBefore, kFlashResultNone, [](auto& p) { p.SetUnsupported(0x1A); }, 1,
       true, false, "Olmic 1Ah"},
      {"refused, not retried", kFlashPhaseBefore, kFlashResultNone,
       [](auto& p) { p.InjectFaultAlways(0x1A, 0x01); }, 1, false, false,
       "Olmic 1Ah (BIOS return error code)"},
      {"no port", kFlashPhaseBefore, kFlashResultNone, [](auto&) { g_wSmiPort = 0; }, 0, false,
       false, "Olmic 1Ah (BIOS return error code)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto& platform = UsePlatform(Config());
    k.setUp(platform);
    EXPECT_EQ(SMI_OemOdmCustom2(k.phase, k.result), k.ok ? TRUE : FALSE);
    g_wSmiPort = smitest::kPort;
    EXPECT_EQ(platform.CallCount(0x1A), k.calls);
    ASSERT_EQ(platform.Hooks().size(), k.recorded ? 1u : 0u);
    if (k.recorded) {
      EXPECT_EQ(platform.Hooks()[0].cl, k.phase);
      EXPECT_EQ(platform.Hooks()[0].ch, k.result);
    }
    EXPECT_TRUE(LeaveLogged(k.reason)) << Log();
  }
}

}  // namespace
