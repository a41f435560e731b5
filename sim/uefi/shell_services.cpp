#include "sim/uefi/shell_services.h"

#include <stdexcept>

#include "sim/uefi/handle_db.h"
#include "sim/uefi/testbed.h"

namespace sim {
namespace {

ShellLaunch* g_live = nullptr;
const CHAR16* g_currentDirectory = nullptr;

const EFI_GUID kParametersGuid = SHELL_PARAMETERS_PROTOCOL_GUID;
const EFI_GUID kShellGuid = SHELL_PROTOCOL_GUID;

// The members an image may call beyond GetCurDir: each one is reported.
EFI_STATUS NotProvided(const char* member) {
  return ServiceNotProvided("Shell", std::string("the shell protocol's ") + member);
}

// The test bed runs no shell command: the request is reported with its
// command line, and the caller gets EFI_UNSUPPORTED.
EFI_STATUS EFIAPI Execute(EFI_HANDLE*, CHAR16* CommandLine, CHAR16**, EFI_STATUS*) {
  std::string line;
  for (size_t i = 0; CommandLine != nullptr && CommandLine[i] != 0 && i < 1024; ++i)
    line.push_back(CommandLine[i] < 0x80 ? static_cast<char>(CommandLine[i]) : '?');
  return NotProvided(("Execute (\"" + line + "\")").c_str());
}
const CHAR16* EFIAPI GetEnv(const CHAR16*) {
  NotProvided("GetEnv");
  return nullptr;
}
EFI_STATUS EFIAPI SetEnv(const CHAR16*, const CHAR16*, BOOLEAN) {
  return NotProvided("SetEnv");
}
const CHAR16* EFIAPI GetAlias(const CHAR16*, BOOLEAN*) {
  NotProvided("GetAlias");
  return nullptr;
}
EFI_STATUS EFIAPI SetAlias(const CHAR16*, const CHAR16*, BOOLEAN, BOOLEAN) {
  return NotProvided("SetAlias");
}
EFI_STATUS EFIAPI GetHelpText(const CHAR16*, const CHAR16*, CHAR16**) {
  return NotProvided("GetHelpText");
}
const EFI_DEVICE_PATH* EFIAPI GetDevicePathFromMap(const CHAR16*) {
  NotProvided("GetDevicePathFromMap");
  return nullptr;
}
const CHAR16* EFIAPI GetMapFromDevicePath(EFI_DEVICE_PATH**) {
  NotProvided("GetMapFromDevicePath");
  return nullptr;
}
EFI_DEVICE_PATH* EFIAPI GetDevicePathFromFilePath(const CHAR16*) {
  NotProvided("GetDevicePathFromFilePath");
  return nullptr;
}
CHAR16* EFIAPI GetFilePathFromDevicePath(const EFI_DEVICE_PATH*) {
  NotProvided("GetFilePathFromDevicePath");
  return nullptr;
}
EFI_STATUS EFIAPI SetMap(const EFI_DEVICE_PATH*, const CHAR16*) {
  return NotProvided("SetMap");
}
// The test bed serves one volume: the current directory of any mapping is
// the one directory it knows.
const CHAR16* EFIAPI GetCurDir(const CHAR16*) {
  return g_live != nullptr ? g_currentDirectory : nullptr;
}

}  // namespace

ShellLaunch::ShellLaunch(TestBed& bed, EFI_HANDLE image, std::vector<std::u16string> argv,
                         std::u16string currentDirectory)
    : bed_(bed),
      image_(image),
      argv_(std::move(argv)),
      currentDirectory_(std::move(currentDirectory)) {
  if (g_live != nullptr) {
    bed_.ReportError("a second ShellLaunch while one is live");
    installStatus_ = EFI_ALREADY_STARTED;
    return;
  }
  for (std::u16string& arg : argv_) argvPointers_.push_back(reinterpret_cast<CHAR16*>(arg.data()));
  argvPointers_.push_back(nullptr);  // as a C argv, though Argc bounds it
  parameters_.Argv = argvPointers_.data();
  parameters_.Argc = argv_.size();
  shell_ = {Execute,
            GetEnv,
            SetEnv,
            GetAlias,
            SetAlias,
            GetHelpText,
            GetDevicePathFromMap,
            GetMapFromDevicePath,
            GetDevicePathFromFilePath,
            GetFilePathFromDevicePath,
            SetMap,
            GetCurDir};
  installStatus_ = bed_.handles().InstallMultiple(
      &image_, {{&kParametersGuid, &parameters_}, {&kShellGuid, &shell_}});
  if (EFI_ERROR(installStatus_)) return;
  bed_.handles().Watch(&parameters_);
  g_live = this;
  g_currentDirectory = reinterpret_cast<const CHAR16*>(currentDirectory_.c_str());
}

bool ShellLaunch::ParametersAsked() const {
  return bed_.handles().HandedOut(&parameters_) > 0;
}

ShellLaunch::~ShellLaunch() {
  if (g_live != this) return;
  // An application's handle may be gone with the image; what is left of
  // ours goes now.
  if (bed_.handles().IsHandle(image_)) {
    if (bed_.handles().Find(image_, kParametersGuid) == &parameters_)
      bed_.handles().UninstallProtocolInterface(image_, &kParametersGuid, &parameters_);
    if (bed_.handles().Find(image_, kShellGuid) == &shell_)
      bed_.handles().UninstallProtocolInterface(image_, &kShellGuid, &shell_);
  }
  g_live = nullptr;
  g_currentDirectory = nullptr;
}

}  // namespace sim
