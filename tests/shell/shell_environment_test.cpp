// What a shell application gets from the UEFI Shell, both sides: the test
// bed's ShellLaunch (the parameters protocol and GetCurDir on an image
// handle while it lives) and the shell tool's reading of them, which
// refuses a command line it cannot use instead of reading through it.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "console/efi_globals.h"
#include "shell/shell_environment.h"
#include "shell_parameters_protocol.h"
#include "sim/uefi/handle_db.h"
#include "sim/uefi/shell_services.h"
#include "tests/support/testbed_fixture.h"
#include "host/utf16_text.h"

namespace {

const EFI_GUID kParametersGuid = SHELL_PARAMETERS_PROTOCOL_GUID;
const EFI_GUID kShellGuid = SHELL_PROTOCOL_GUID;

std::u16string Text(const CHAR16* s) {
  return s == nullptr ? u"(null)" : std::u16string(reinterpret_cast<const char16_t*>(s));
}

class ShellEnvironmentTest : public TestBedTest {};

TEST_F(ShellEnvironmentTest, TheToolReadsWhatTheLaunchInstalls) {
  const EFI_HANDLE image = Bed().HostImageHandle();
  {
    sim::ShellLaunch launch(Bed(), image, {u"FlashShell.efi", u"BIOS.bin", u"-all"},
                            u"FS0:\\EFI\\TOOLS");
    ASSERT_EQ(launch.InstallStatus(), EFI_SUCCESS);
    UINTN argc = 0;
    CHAR16** argv = nullptr;
    ASSERT_TRUE(GetShellArguments(image, &argc, &argv));
    ASSERT_EQ(argc, 3u);
    EXPECT_EQ(Text(argv[0]), u"FlashShell.efi");
    EXPECT_EQ(Text(argv[1]), u"BIOS.bin");
    EXPECT_EQ(Text(argv[2]), u"-all");
    EXPECT_EQ(Text(GetShellCurrentDirectory(image)), u"FS0:\\EFI\\TOOLS");

    // The members beyond GetCurDir are not provided, and say so.
    EXPECT_EQ(RunShellCommandLine(WSTR("FwUpdLcl.efi -f me.bin")), EFI_UNSUPPORTED);
    EXPECT_EQ(TakeErrors().size(), 1u);

    // Only one launch at a time.
    sim::ShellLaunch second(Bed(), image, {u"Other.efi"});
    EXPECT_TRUE(EFI_ERROR(second.InstallStatus()));
    EXPECT_EQ(TakeErrors().size(), 1u);
  }
  // Gone with the launch; the image handle keeps its own protocols.
  EXPECT_EQ(Bed().handles().Find(image, kParametersGuid), nullptr);
  EXPECT_EQ(Bed().handles().Find(image, kShellGuid), nullptr);
  EXPECT_TRUE(Bed().handles().IsHandle(image));
  UINTN argc = 7;
  CHAR16** argv = nullptr;
  EXPECT_FALSE(GetShellArguments(image, &argc, &argv)) << "not started by a shell";
  EXPECT_EQ(argc, 0u);
  EXPECT_EQ(GetShellCurrentDirectory(image), nullptr);
}

TEST_F(ShellEnvironmentTest, ACommandLineTheToolCannotUseIsRefused) {
  std::u16string nameText = u"FlashShell.efi", fileText = u"BIOS.bin";
  CHAR16* name = reinterpret_cast<CHAR16*>(nameText.data());
  CHAR16* file = reinterpret_cast<CHAR16*>(fileText.data());
  CHAR16* withHole[] = {name, nullptr, file};
  CHAR16* good[] = {name, file};
  struct Case {
    const char* name;
    CHAR16** argv;
    UINTN argc;
    bool usable;
  };
  const Case cases[] = {
      {"no Argv", nullptr, 2, false},
      {"Argc 0", good, 0, false},
      {"a NULL entry among the first Argc", withHole, 3, false},
      {"the NULL entry beyond Argc is not read", withHole, 1, true},
      {"a whole command line", good, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SHELL_PARAMETERS_PROTOCOL parameters = {c.argv, c.argc, nullptr, nullptr, nullptr};
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(Bed().handles().InstallProtocolInterface(&handle, &kParametersGuid,
                                                       EFI_NATIVE_INTERFACE, &parameters),
              EFI_SUCCESS);
    UINTN argc = 99;
    CHAR16** argv = nullptr;
    EXPECT_EQ(GetShellArguments(handle, &argc, &argv) == TRUE, c.usable);
    EXPECT_EQ(argc, c.usable ? c.argc : 0u);
    EXPECT_EQ(argv, c.usable ? c.argv : nullptr);
    Bed().handles().UninstallProtocolInterface(handle, &kParametersGuid, &parameters);
  }
}

TEST(ShellUtf16, ConvertsUtf8AndRefusesWhatIsNot) {
  EXPECT_EQ(host::Utf16FromUtf8("BIOS.bin"), u"BIOS.bin");
  EXPECT_EQ(host::Utf16FromUtf8("\xC3\xA9\xE2\x82\xAC"), u"\u00E9\u20AC");
  EXPECT_EQ(host::Utf16FromUtf8("\xF0\x9F\x98\x80"), std::u16string(u"\xD83D\xDE00"));
  for (const std::string bad : {"\xC3", "\xFF", "\xC3\x28", "\xE2\x82"})
    EXPECT_THROW(host::Utf16FromUtf8(bad), std::invalid_argument) << bad;
}

}  // namespace
