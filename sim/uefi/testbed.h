// The hosted UEFI test bed: a system table with the boot and runtime
// services, console, file system, variables and platform tables that the
// images use, all on the host. Real built PE images run in it natively, and
// host-built sources call the same tables through gST/gBS/gRT.
//
// One TestBed is live at a time (the services are plain function pointers
// and find it through TestBed::Current()).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "uefi.h"

namespace sim {

class Memory;          // pool and pages below 4 GiB, guard zones (memory.h)
class HandleDb;        // handles and protocol interfaces (handle_db.h)
class ImageLoader;     // PE32+ images: LoadImage, StartImage, UnloadImage (image_loader.h)
class PlatformTables;  // ACPI RSDP/RSDT/FADT and the legacy BIOS area (platform_tables.h)
class ConsoleOut;      // 80 x 25 text screen with transcript (console_out.h)
class ConsoleIn;       // key script (console_in.h)
class FileSystem;      // Simple File System over a host directory (file_system.h)
class VariableStore;   // UEFI variables (variable_store.h)
class Clock;           // virtual clock: Stall and GetTime (clock.h)

struct ResetRecord {
  bool happened = false;
  EFI_RESET_TYPE type = EfiResetCold;
  EFI_STATUS status = EFI_SUCCESS;
  bool byFirmware = false;  // the firmware's completion action, not ResetSystem
};

struct TestBedOptions {
  // Host directory served as the first Simple File System; empty makes a
  // fresh temporary directory that is removed with the test bed.
  std::string fsRoot;
};

class TestBed {
 public:
  explicit TestBed(const TestBedOptions& options = {});
  ~TestBed();
  TestBed(const TestBed&) = delete;
  TestBed& operator=(const TestBed&) = delete;

  static TestBed* Current();

  EFI_SYSTEM_TABLE* SystemTable() { return &systemTable_; }
  EFI_BOOT_SERVICES* BootServices() { return &bootServices_; }
  EFI_RUNTIME_SERVICES* RuntimeServices() { return &runtimeServices_; }
  // The handle of the host code under test, with a loaded-image protocol
  // whose DeviceHandle is the file system's handle.
  EFI_HANDLE HostImageHandle() const { return hostImage_; }
  // The handles of the Simple File System and of the consoles.
  EFI_HANDLE FileSystemHandle() const { return fsHandle_; }
  EFI_HANDLE ConsoleOutHandle() const { return conOutHandle_; }
  EFI_HANDLE ConsoleInHandle() const { return conInHandle_; }

  Memory& memory() { return *memory_; }
  HandleDb& handles() { return *handles_; }
  ImageLoader& images() { return *images_; }
  PlatformTables& platform() { return *platform_; }
  ConsoleOut& conOut() { return *conOut_; }
  ConsoleIn& conIn() { return *conIn_; }
  FileSystem& fs() { return *fs_; }
  VariableStore& variables() { return *variables_; }
  Clock& clock() { return *clock_; }
  ResetRecord& reset() { return reset_; }
  // Records the first reset (from ResetSystem, or the firmware's own);
  // false, with the first one kept, when one was recorded already.
  bool RecordReset(EFI_RESET_TYPE type, EFI_STATUS status, bool byFirmware) {
    if (reset_.happened) return false;
    reset_ = {true, type, status, byFirmware};
    return true;
  }
  // Called by ResetSystem after it recorded the first reset. A machine does
  // not come back from a reset: the dry run's handler ends the run there.
  // Without one, ResetSystem returns EFI_SUCCESS.
  void SetResetHandler(std::function<void()> handler) { resetHandler_ = std::move(handler); }
  void OnReset() {
    if (resetHandler_) resetHandler_();
  }

  // Misuse of the services that a firmware would not survive (a FreePool of
  // a pointer the pool never gave out, a read past the key script, ...).
  // Each component reports here; fixtures fail a test that leaves any.
  void ReportError(const std::string& what);
  const std::vector<std::string>& Errors() const { return errors_; }
  // Hands the errors so far to a test that provoked them on purpose.
  std::vector<std::string> TakeErrors();

 private:
  EFI_SYSTEM_TABLE systemTable_{};
  EFI_BOOT_SERVICES bootServices_{};
  EFI_RUNTIME_SERVICES runtimeServices_{};
  EFI_HANDLE hostImage_ = nullptr;
  EFI_HANDLE fsHandle_ = nullptr;
  EFI_HANDLE conOutHandle_ = nullptr;
  EFI_HANDLE conInHandle_ = nullptr;
  std::unique_ptr<Memory> memory_;
  std::unique_ptr<Clock> clock_;
  std::unique_ptr<HandleDb> handles_;
  std::unique_ptr<ImageLoader> images_;
  std::unique_ptr<PlatformTables> platform_;
  std::unique_ptr<ConsoleOut> conOut_;
  std::unique_ptr<ConsoleIn> conIn_;
  std::unique_ptr<FileSystem> fs_;
  std::unique_ptr<VariableStore> variables_;
  ResetRecord reset_;
  std::function<void()> resetHandler_;
  std::vector<std::string> errors_;
};

// For the service thunks: the live test bed, or nullptr (after a message on
// stderr) when a table is used after its test bed has gone.
TestBed* LiveTestBed(const char* service);
// Reports a call of a service the test bed does not provide (What names it)
// and answers EFI_UNSUPPORTED.
EFI_STATUS ServiceNotProvided(const char* service, const std::string& what);

}  // namespace sim
