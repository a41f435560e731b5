// The UEFI Shell as a shell application sees it, for one image the test bed
// starts: the shell parameters protocol (Argv[0] the image's file name,
// then its arguments) and the shell protocol, whose GetCurDir answers the
// current directory, both on the image's handle while a ShellLaunch lives.
// The shell protocol's other members report themselves as not provided.
// One ShellLaunch is live at a time.
#pragma once

#include <string>
#include <vector>

#include "shell_parameters_protocol.h"
#include "uefi.h"

namespace sim {

class TestBed;

class ShellLaunch {
 public:
  // argv[0] is the image's file name. currentDirectory is what GetCurDir
  // answers, for example u"FS0:\\" (the root of the test bed's volume).
  ShellLaunch(TestBed& bed, EFI_HANDLE image, std::vector<std::u16string> argv,
              std::u16string currentDirectory = u"FS0:\\");
  ~ShellLaunch();
  ShellLaunch(const ShellLaunch&) = delete;
  ShellLaunch& operator=(const ShellLaunch&) = delete;

  // Whether both protocols went onto the handle.
  EFI_STATUS InstallStatus() const { return installStatus_; }
  const std::u16string& CurrentDirectory() const { return currentDirectory_; }
  // Whether the image looked up its shell parameters (its command line).
  bool ParametersAsked() const;

 private:
  TestBed& bed_;
  EFI_HANDLE image_;
  std::vector<std::u16string> argv_;
  std::vector<CHAR16*> argvPointers_;
  std::u16string currentDirectory_;
  SHELL_PARAMETERS_PROTOCOL parameters_{};
  SHELL_PROTOCOL_HEAD shell_{};
  EFI_STATUS installStatus_ = EFI_NOT_STARTED;
};

}  // namespace sim
