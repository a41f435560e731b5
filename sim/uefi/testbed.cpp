#include "sim/uefi/testbed.h"

#include <cstdio>
#include <utility>

#include "console/efi_globals.h"
#include "sim/uefi/boot_services.h"
#include "sim/uefi/clock.h"
#include "sim/uefi/console_in.h"
#include "sim/uefi/console_out.h"
#include "sim/uefi/file_system.h"
#include "sim/uefi/handle_db.h"
#include "sim/uefi/image_loader.h"
#include "sim/uefi/io_trap.h"
#include "sim/uefi/memory.h"
#include "sim/uefi/platform_tables.h"
#include "sim/uefi/runtime_services.h"
#include "sim/uefi/variable_store.h"

namespace sim {
namespace {

TestBed* g_current = nullptr;

char16_t g_firmwareVendor[] = u"Flash Toolkit Test Bed";

void SetHeader(EFI_TABLE_HEADER& hdr, UINT64 signature, UINT32 size) {
  hdr.Signature = signature;
  hdr.Revision = kUefiTableRevision;
  hdr.HeaderSize = size;
  hdr.CRC32 = 0;
  hdr.Reserved = 0;
}

}  // namespace

TestBed* TestBed::Current() {
  return g_current;
}

// A component that throws (a file-system root that is no directory) ends
// the construction; the members are destroyed by then, and no dangling
// Current() may remain.
TestBed::TestBed(const TestBedOptions& options) try {
  if (g_current != nullptr) {
    ReportError("a TestBed was made while another one is live; the newer one is current now");
  }
  g_current = this;  // the components report through Current()

  memory_ = std::make_unique<Memory>(*this);
  clock_ = std::make_unique<Clock>();
  handles_ = std::make_unique<HandleDb>(*this);
  images_ = std::make_unique<ImageLoader>(*this);
  platform_ = std::make_unique<PlatformTables>(*this);

  FillBootServices(bootServices_);
  FillRuntimeServices(runtimeServices_);
  if (runtimeServices_.Hdr.Signature == 0)
    SetHeader(runtimeServices_.Hdr, EFI_RUNTIME_SERVICES_SIGNATURE, sizeof(EFI_RUNTIME_SERVICES));
  SetHeader(systemTable_.Hdr, EFI_SYSTEM_TABLE_SIGNATURE, sizeof(EFI_SYSTEM_TABLE));
  systemTable_.FirmwareVendor = reinterpret_cast<CHAR16*>(g_firmwareVendor);
  systemTable_.FirmwareRevision = 0x00010000;
  systemTable_.BootServices = &bootServices_;
  systemTable_.RuntimeServices = &runtimeServices_;

  conOut_ = std::make_unique<ConsoleOut>(*this);
  conIn_ = std::make_unique<ConsoleIn>(*this);
  fs_ = std::make_unique<FileSystem>(*this, options.fsRoot);
  variables_ = std::make_unique<VariableStore>(*this);

  EFI_GUID textOut = EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID;
  EFI_GUID textIn = EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID;
  EFI_GUID simpleFs = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
  handles_->InstallProtocolInterface(&conOutHandle_, &textOut, EFI_NATIVE_INTERFACE,
                                     conOut_->Protocol());
  handles_->InstallProtocolInterface(&conInHandle_, &textIn, EFI_NATIVE_INTERFACE,
                                     conIn_->Protocol());
  handles_->InstallProtocolInterface(&fsHandle_, &simpleFs, EFI_NATIVE_INTERFACE, fs_->Protocol());
  systemTable_.ConsoleOutHandle = conOutHandle_;
  systemTable_.ConOut = conOut_->Protocol();
  systemTable_.StandardErrorHandle = conOutHandle_;
  systemTable_.StdErr = conOut_->Protocol();
  systemTable_.ConsoleInHandle = conInHandle_;
  systemTable_.ConIn = conIn_->Protocol();

  hostImage_ = images_->CreateHostImage(fsHandle_);
  platform_->Publish(&systemTable_);

  InstallIoTrap();
  SetIoHandler(nullptr);  // nothing from an earlier test bed answers I/O
  InitEfiGlobals(hostImage_, &systemTable_);
} catch (...) {
  if (g_current == this) g_current = nullptr;
}

TestBed::~TestBed() {
  if (gST == &systemTable_) InitEfiGlobals(nullptr, nullptr);
  SetIoHandler(nullptr);
  // The devices first, the memory that everything lives in last.
  variables_.reset();
  fs_.reset();
  conIn_.reset();
  conOut_.reset();
  platform_.reset();
  images_.reset();
  handles_.reset();
  clock_.reset();
  memory_.reset();
  if (g_current == this) g_current = nullptr;
}

void TestBed::ReportError(const std::string& what) {
  std::fprintf(stderr, "testbed error: %s\n", what.c_str());
  errors_.push_back(what);
}

std::vector<std::string> TestBed::TakeErrors() {
  return std::exchange(errors_, {});
}

TestBed* LiveTestBed(const char* service) {
  TestBed* bed = TestBed::Current();
  if (bed == nullptr) std::fprintf(stderr, "test bed: %s called with no test bed alive\n", service);
  return bed;
}

EFI_STATUS ServiceNotProvided(const char* service, const std::string& what) {
  if (TestBed* bed = LiveTestBed(service))
    bed->ReportError(what + " is not provided by the test bed");
  return EFI_UNSUPPORTED;
}

}  // namespace sim
