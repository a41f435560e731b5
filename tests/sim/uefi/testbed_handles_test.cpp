// The handle and protocol database through the boot services, the system
// table the test bed composes, and the small services around them (Stall,
// CopyMem, SetMem, CalculateCrc32, the ones deliberately not provided).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "console/efi_globals.h"
#include "sim/uefi/boot_services.h"
#include "sim/uefi/clock.h"
#include "sim/uefi/console_in.h"
#include "sim/uefi/console_out.h"
#include "sim/uefi/file_system.h"
#include "sim/uefi/handle_db.h"
#include "sim/uefi/memory.h"
#include "tests/support/testbed_fixture.h"

namespace {

EFI_GUID kAlpha = {0xA1A1A1A1, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
EFI_GUID kBeta = {0xB2B2B2B2, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};
EFI_GUID kMissing = {0xDEADDEAD, 0x1, 0x2, {1, 2, 3, 4, 5, 6, 7, 8}};

class HandlesTest : public TestBedTest {
 protected:
  EFI_HANDLE Install(EFI_GUID& guid, void* iface, EFI_HANDLE on = nullptr) {
    EXPECT_EQ(gBS->InstallProtocolInterface(&on, &guid, EFI_NATIVE_INTERFACE, iface), EFI_SUCCESS);
    return on;
  }
  void* Located(EFI_GUID& guid) {
    VOID* p = reinterpret_cast<VOID*>(1);
    const EFI_STATUS s = gBS->LocateProtocol(&guid, nullptr, &p);
    if (EFI_ERROR(s)) {
      EXPECT_EQ(p, nullptr) << "a failed LocateProtocol must clear the result";
      return nullptr;
    }
    return p;
  }
  std::vector<EFI_HANDLE> HandlesWith(EFI_GUID& guid) {
    UINTN size = 0;
    EFI_STATUS s = gBS->LocateHandle(ByProtocol, &guid, nullptr, &size, nullptr);
    if (s == EFI_NOT_FOUND) return {};
    EXPECT_EQ(s, EFI_BUFFER_TOO_SMALL);
    std::vector<EFI_HANDLE> handles(size / sizeof(EFI_HANDLE));
    EXPECT_EQ(gBS->LocateHandle(ByProtocol, &guid, nullptr, &size, handles.data()), EFI_SUCCESS);
    return handles;
  }
  int a_ = 0, b_ = 0, c_ = 0;
};

TEST_F(HandlesTest, InstallLocateAndUninstall) {
  const EFI_HANDLE h = Install(kAlpha, &a_);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(Bed().handles().IsHandle(h));
  VOID* p = nullptr;
  EXPECT_EQ(gBS->HandleProtocol(h, &kAlpha, &p), EFI_SUCCESS);
  EXPECT_EQ(p, &a_);
  EXPECT_EQ(Located(kAlpha), &a_);

  EXPECT_EQ(gBS->UninstallProtocolInterface(h, &kAlpha, &b_), EFI_NOT_FOUND)
      << "the interface must match";
  EXPECT_EQ(gBS->UninstallProtocolInterface(h, &kBeta, &a_), EFI_NOT_FOUND);
  EXPECT_EQ(gBS->UninstallProtocolInterface(h, &kAlpha, &a_), EFI_SUCCESS);
  // The handle had nothing else, so it is gone.
  EXPECT_FALSE(Bed().handles().IsHandle(h));
  EXPECT_EQ(gBS->HandleProtocol(h, &kAlpha, &p), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Located(kAlpha), nullptr);
  // A new handle never takes the place of the old one.
  EXPECT_NE(Install(kAlpha, &a_), h);
}

TEST_F(HandlesTest, InstallRefusesDuplicatesAndBadArguments) {
  const EFI_HANDLE h = Install(kAlpha, &a_);
  EXPECT_EQ(Install(kBeta, &b_, h), h) << "a second protocol on the same handle";
  EFI_HANDLE same = h;
  EXPECT_EQ(gBS->InstallProtocolInterface(&same, &kAlpha, EFI_NATIVE_INTERFACE, &c_),
            EFI_INVALID_PARAMETER);
  EFI_HANDLE bogus = reinterpret_cast<EFI_HANDLE>(&c_);
  EXPECT_EQ(gBS->InstallProtocolInterface(&bogus, &kAlpha, EFI_NATIVE_INTERFACE, &c_),
            EFI_INVALID_PARAMETER);
  EFI_HANDLE fresh = nullptr;
  EXPECT_EQ(gBS->InstallProtocolInterface(&fresh, nullptr, EFI_NATIVE_INTERFACE, &c_),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(gBS->InstallProtocolInterface(&fresh, &kAlpha, EFI_PCODE_INTERFACE, &c_),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(gBS->InstallProtocolInterface(nullptr, &kAlpha, EFI_NATIVE_INTERFACE, &c_),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(fresh, nullptr);
  VOID* p = nullptr;
  EXPECT_EQ(gBS->HandleProtocol(h, &kAlpha, &p), EFI_SUCCESS);
  EXPECT_EQ(p, &a_) << "a refused install changed the interface";
}

TEST_F(HandlesTest, TwoHandlesWithTheSameProtocolAreFoundInInstallOrder) {
  const EFI_HANDLE h1 = Install(kAlpha, &a_);
  const EFI_HANDLE h2 = Install(kAlpha, &b_);
  ASSERT_NE(h1, h2);
  EXPECT_EQ(Located(kAlpha), &a_);
  EXPECT_EQ(HandlesWith(kAlpha), (std::vector<EFI_HANDLE>{h1, h2}));

  UINTN size = sizeof(EFI_HANDLE);  // room for one of two
  EFI_HANDLE one[1] = {nullptr};
  EXPECT_EQ(gBS->LocateHandle(ByProtocol, &kAlpha, nullptr, &size, one), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
  EXPECT_EQ(one[0], nullptr) << "nothing is written into a buffer that is too small";

  UINTN count = 0;
  EFI_HANDLE* buffer = nullptr;
  const size_t poolBefore = Bed().memory().LivePoolBlocks();
  ASSERT_EQ(gBS->LocateHandleBuffer(ByProtocol, &kAlpha, nullptr, &count, &buffer), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(buffer[0], h1);
  EXPECT_EQ(buffer[1], h2);
  EXPECT_EQ(Bed().memory().PoolType(buffer), EfiBootServicesData);
  EXPECT_EQ(gBS->FreePool(buffer), EFI_SUCCESS);
  EXPECT_EQ(Bed().memory().LivePoolBlocks(), poolBefore);

  ASSERT_EQ(gBS->UninstallProtocolInterface(h1, &kAlpha, &a_), EFI_SUCCESS);
  EXPECT_EQ(Located(kAlpha), &b_);
  EXPECT_EQ(HandlesWith(kAlpha), (std::vector<EFI_HANDLE>{h2}));
}

TEST_F(HandlesTest, SearchesForWhatIsNotThere) {
  const EFI_HANDLE h = Install(kAlpha, &a_);
  VOID* p = &a_;
  EXPECT_EQ(gBS->HandleProtocol(h, &kMissing, &p), EFI_UNSUPPORTED);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(gBS->HandleProtocol(nullptr, &kAlpha, &p), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gBS->HandleProtocol(h, &kAlpha, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Located(kMissing), nullptr);
  EXPECT_TRUE(HandlesWith(kMissing).empty());
  UINTN count = 7;
  EFI_HANDLE* buffer = reinterpret_cast<EFI_HANDLE*>(&a_);
  EXPECT_EQ(gBS->LocateHandleBuffer(ByProtocol, &kMissing, nullptr, &count, &buffer),
            EFI_NOT_FOUND);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(buffer, nullptr);
  UINTN size = 0;
  EXPECT_EQ(gBS->LocateHandle(ByProtocol, nullptr, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gBS->LocateHandle(ByProtocol, &kAlpha, nullptr, nullptr, nullptr),
            EFI_INVALID_PARAMETER);
}

TEST_F(HandlesTest, AllHandlesListsTheTestBedsOwnHandles) {
  UINTN count = 0;
  EFI_HANDLE* buffer = nullptr;
  ASSERT_EQ(gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &buffer), EFI_SUCCESS);
  const std::vector<EFI_HANDLE> all(buffer, buffer + count);
  EXPECT_EQ(gBS->FreePool(buffer), EFI_SUCCESS);
  for (EFI_HANDLE h : {Bed().HostImageHandle(), Bed().FileSystemHandle(), Bed().ConsoleOutHandle(),
                       Bed().ConsoleInHandle()}) {
    EXPECT_NE(std::find(all.begin(), all.end(), h), all.end());
  }
  EXPECT_EQ(all, Bed().handles().Handles());
}

TEST_F(HandlesTest, ReinstallReplacesOnlyTheGivenInterface) {
  const EFI_HANDLE h = Install(kAlpha, &a_);
  EXPECT_EQ(gBS->ReinstallProtocolInterface(h, &kAlpha, &b_, &c_), EFI_NOT_FOUND);
  EXPECT_EQ(gBS->ReinstallProtocolInterface(h, &kAlpha, &a_, &b_), EFI_SUCCESS);
  EXPECT_EQ(Located(kAlpha), &b_);
  EXPECT_EQ(gBS->ReinstallProtocolInterface(nullptr, &kAlpha, &b_, &c_), EFI_INVALID_PARAMETER);
}

TEST_F(HandlesTest, OpenAndCloseInTheSimpleForms) {
  const EFI_HANDLE h = Install(kAlpha, &a_);
  const EFI_HANDLE agent = Bed().HostImageHandle();
  VOID* p = nullptr;
  EXPECT_EQ(gBS->OpenProtocol(h, &kAlpha, &p, agent, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_SUCCESS);
  EXPECT_EQ(p, &a_);
  p = nullptr;
  EXPECT_EQ(gBS->OpenProtocol(h, &kAlpha, &p, agent, nullptr, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL),
            EFI_SUCCESS);
  EXPECT_EQ(p, &a_);
  EXPECT_EQ(Bed().handles().OpenCount(h, kAlpha), 2u);
  EXPECT_EQ(gBS->OpenProtocol(h, &kAlpha, nullptr, agent, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL),
            EFI_SUCCESS);
  EXPECT_EQ(
      gBS->OpenProtocol(h, &kMissing, nullptr, agent, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL),
      EFI_UNSUPPORTED);
  p = &b_;
  EXPECT_EQ(gBS->OpenProtocol(h, &kMissing, &p, agent, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_UNSUPPORTED);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(gBS->OpenProtocol(h, &kAlpha, nullptr, agent, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_INVALID_PARAMETER);

  EXPECT_EQ(gBS->CloseProtocol(h, &kAlpha, agent, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Bed().handles().OpenCount(h, kAlpha), 0u);
  EXPECT_EQ(gBS->CloseProtocol(h, &kAlpha, agent, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(gBS->CloseProtocol(h, &kMissing, agent, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(gBS->CloseProtocol(h, &kAlpha, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(TakeErrors().empty());

  // The driver-model forms are outside the test bed, and say so.
  EXPECT_EQ(gBS->OpenProtocol(h, &kAlpha, &p, agent, h, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_UNSUPPORTED);
  EXPECT_EQ(TakeErrors().size(), 1u);
}

TEST_F(HandlesTest, MultipleInterfacesGoOnAndOffTogether) {
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&h, &kAlpha, &a_, &kBeta, &b_, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(Bed().handles().Protocols(h).size(), 2u);
  EXPECT_EQ(Located(kBeta), &b_);

  // A clash anywhere in the list installs nothing.
  EFI_HANDLE same = h;
  EXPECT_EQ(gBS->InstallMultipleProtocolInterfaces(&same, &kMissing, &c_, &kAlpha, &c_, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Located(kMissing), nullptr);
  EFI_HANDLE fresh = nullptr;
  EXPECT_EQ(gBS->InstallMultipleProtocolInterfaces(&fresh, &kMissing, &c_, &kMissing, &c_, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(fresh, nullptr);

  // A wrong interface anywhere removes nothing.
  EXPECT_EQ(gBS->UninstallMultipleProtocolInterfaces(h, &kAlpha, &a_, &kBeta, &c_, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bed().handles().Protocols(h).size(), 2u);
  EXPECT_EQ(gBS->UninstallMultipleProtocolInterfaces(h, &kAlpha, &a_, &kBeta, &b_, nullptr),
            EFI_SUCCESS);
  EXPECT_FALSE(Bed().handles().IsHandle(h));
}

// --- The system table the test bed composes ---

TEST_F(HandlesTest, TheSystemTableIsCompleteAndPublished) {
  EFI_SYSTEM_TABLE* st = Bed().SystemTable();
  EXPECT_EQ(gST, st);
  EXPECT_EQ(gBS, Bed().BootServices());
  EXPECT_EQ(gRT, Bed().RuntimeServices());
  EXPECT_EQ(gImageHandle, Bed().HostImageHandle());
  EXPECT_EQ(st->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  EXPECT_EQ(st->Hdr.HeaderSize, sizeof(EFI_SYSTEM_TABLE));
  EXPECT_EQ(st->Hdr.Revision >> 16, 2u);
  EXPECT_EQ(st->BootServices->Hdr.Signature, EFI_BOOT_SERVICES_SIGNATURE);
  EXPECT_EQ(st->BootServices->Hdr.HeaderSize, sizeof(EFI_BOOT_SERVICES));
  EXPECT_EQ(st->RuntimeServices->Hdr.Signature, EFI_RUNTIME_SERVICES_SIGNATURE);
  ASSERT_NE(st->FirmwareVendor, nullptr);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(st->FirmwareVendor)),
            u"Flash Toolkit Test Bed");

  EFI_GUID textOut = EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID;
  EFI_GUID textIn = EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID;
  EFI_GUID simpleFs = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
  EFI_GUID loadedImage = EFI_LOADED_IMAGE_PROTOCOL_GUID;
  EXPECT_EQ(st->ConOut, Bed().conOut().Protocol());
  EXPECT_EQ(st->StdErr, Bed().conOut().Protocol());
  EXPECT_EQ(st->ConIn, Bed().conIn().Protocol());
  EXPECT_EQ(Bed().handles().Find(st->ConsoleOutHandle, textOut), st->ConOut);
  EXPECT_EQ(Bed().handles().Find(st->StandardErrorHandle, textOut), st->StdErr);
  EXPECT_EQ(Bed().handles().Find(st->ConsoleInHandle, textIn), st->ConIn);
  EXPECT_EQ(Located(simpleFs), Bed().fs().Protocol());
  EXPECT_EQ(Bed().handles().Find(Bed().FileSystemHandle(), simpleFs), Bed().fs().Protocol());

  VOID* p = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(gImageHandle, &loadedImage, &p), EFI_SUCCESS);
  auto* li = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(p);
  EXPECT_EQ(li->SystemTable, st);
  EXPECT_EQ(li->DeviceHandle, Bed().FileSystemHandle());
  EXPECT_EQ(li->ParentHandle, nullptr);
  EXPECT_EQ(li->ImageCodeType, EfiLoaderCode);
}

TEST(TestBedComposition, AFailedConstructionLeavesNoTestBedBehind) {
  sim::TestBedOptions options;
  options.fsRoot = "/nonexistent/flash-testbed-root";
  EXPECT_ANY_THROW(sim::TestBed bed(options));
  EXPECT_EQ(sim::TestBed::Current(), nullptr);
  EXPECT_EQ(gST, nullptr);
  sim::TestBed next;
  EXPECT_TRUE(next.Errors().empty()) << next.Errors().front();
  EXPECT_EQ(sim::TestBed::Current(), &next);
}

// --- Small services ---

TEST_F(HandlesTest, StallAdvancesTheVirtualClockWithoutSleeping) {
  const uint64_t before = Bed().clock().NowMicroseconds();
  const auto wall = std::chrono::steady_clock::now();
  EXPECT_EQ(gBS->Stall(5'000'000), EFI_SUCCESS);
  EXPECT_EQ(gBS->Stall(100), EFI_SUCCESS);
  EXPECT_EQ(Bed().clock().NowMicroseconds() - before, 5'000'100u);
  EXPECT_LT(std::chrono::steady_clock::now() - wall, std::chrono::seconds(2));
}

TEST_F(HandlesTest, CopyMemHandlesOverlapAndSetMemFills) {
  char text[] = "abcdefghij";
  gBS->CopyMem(text + 2, text, 6);  // forwards overlap
  EXPECT_STREQ(text, "ababcdefij");
  gBS->CopyMem(text, text + 2, 6);  // backwards overlap
  EXPECT_STREQ(text, "abcdefefij");
  gBS->SetMem(text + 1, 3, 'z');
  EXPECT_STREQ(text, "azzzefefij");
  gBS->CopyMem(nullptr, nullptr, 0);  // nothing to do, nothing touched
  gBS->SetMem(nullptr, 0, 0);
}

TEST_F(HandlesTest, CalculateCrc32IsTheStandardCrc) {
  char digits[] = "123456789";
  UINT32 crc = 0;
  EXPECT_EQ(gBS->CalculateCrc32(digits, 9, &crc), EFI_SUCCESS);
  EXPECT_EQ(crc, 0xCBF43926u);
  EXPECT_EQ(gBS->CalculateCrc32(digits, 0, &crc), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gBS->CalculateCrc32(nullptr, 9, &crc), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gBS->CalculateCrc32(digits, 9, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(HandlesTest, ServicesNotProvidedSaySo) {
  struct Case {
    const char* name;
    EFI_STATUS (*call)();
  };
  const Case cases[] = {
      {"CreateEvent",
       [] {
         EFI_EVENT e;
         return gBS->CreateEvent(0, TPL_CALLBACK, nullptr, nullptr, &e);
       }},
      {"SetWatchdogTimer", [] { return gBS->SetWatchdogTimer(0, 0, 0, nullptr); }},
      {"GetMemoryMap",
       [] {
         UINTN size = 0, key, descriptor;
         UINT32 version;
         return gBS->GetMemoryMap(&size, nullptr, &key, &descriptor, &version);
       }},
      {"WaitForEvent",
       [] {
         UINTN i;
         return gBS->WaitForEvent(0, nullptr, &i);
       }},
      {"ExitBootServices", [] { return gBS->ExitBootServices(gImageHandle, 0); }},
      {"ConnectController",
       [] { return gBS->ConnectController(gImageHandle, nullptr, nullptr, FALSE); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), EFI_UNSUPPORTED);
    const std::vector<std::string> errors = TakeErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(c.name), std::string::npos) << errors[0];
  }
  gBS->RestoreTPL(gBS->RaiseTPL(TPL_NOTIFY));
  EXPECT_EQ(TakeErrors().size(), 2u);
}

}  // namespace
