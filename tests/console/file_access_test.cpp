// The file services: the shell's current directory, paths, reading,
// writing, appending and deleting files on the first file system.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/file_access.h"
#include "console/log.h"
#include "console/efi_globals.h"
#include "sim/uefi/file_system.h"
#include "sim/uefi/memory.h"
#include "tests/support/driver_state_fixture.h"
#include "tests/support/wide_text.h"

namespace {

using testtext::Str;
using testtext::Wide;

class FileAccessTest : public DriverStateTest {
 protected:
  // The debug log at level 4 under a name outside the files a test uses.
  void LogOn() {
    SetLogFileName(WSTR("test.log"));
    SetEnableDbgLog(4);
  }
  std::string Log() { return Exists("test.log") ? Read("test.log") : ""; }
};

TEST_F(FileAccessTest, SetShellCurDirTakesTheDirectoryPart) {
  const std::u16string dir127 = u"\\" + std::u16string(126, u'd');
  const std::u16string dir128 = u"\\" + std::u16string(127, u'd');
  struct Case {
    const char16_t* path;  // nullptr: a NULL argument
    std::u16string expected;
  };
  const std::vector<Case> cases = {
      {nullptr, u"\\OLD"},
      {u"fs0:", u"\\OLD"},
      {u"", u"\\OLD"},
      {u"fs0:\\", u"\\OLD"},
      {u"\\", u"\\OLD"},
      {u"\\EFI", u"\\EFI"},
      {u"fs0:\\EFI\\TOOLS", u"\\EFI\\TOOLS"},
      {u"FS12:\\a\\b\\c", u"\\a\\b\\c"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i));
    SetShellCurDir(WSTR("\\OLD"));
    std::vector<CHAR16> path = Wide(c.path != nullptr ? c.path : u"");
    SetShellCurDir(c.path != nullptr ? path.data() : nullptr);
    EXPECT_EQ(Str(m_wcShellCurDir), c.expected);
  }

  // 127 characters fit; 128 are refused, the old directory stays and the
  // refusal is logged (into the log of the current directory).
  Write("OLD/.keep", "");
  SetShellCurDir(WSTR("\\OLD"));
  LogOn();
  std::vector<CHAR16> fits = Wide(u"fs0:" + dir127);
  SetShellCurDir(fits.data());
  EXPECT_EQ(Str(m_wcShellCurDir), dir127);
  SetShellCurDir(WSTR("\\OLD"));
  std::vector<CHAR16> tooLong = Wide(u"fs0:" + dir128);
  SetShellCurDir(tooLong.data());
  EXPECT_EQ(Str(m_wcShellCurDir), u"\\OLD");
  EXPECT_EQ(Read("OLD/test.log"),
            "SetShellCurDir: directory longer than 127 characters, kept [\\OLD]\r\n");
}

TEST_F(FileAccessTest, FilesAreAddressedInTheCurrentDirectory) {
  const UINT8 data[3] = {'a', 'b', 'c'};
  ASSERT_TRUE(BufferToFile(WSTR("x.bin"), data, 3));
  EXPECT_EQ(Read("x.bin"), "abc");

  Write("EFI/TOOLS/.keep", "");
  SetShellCurDir(WSTR("fs0:\\EFI\\TOOLS"));
  ASSERT_TRUE(BufferToFile(WSTR("a.bin"), data, 2));
  EXPECT_EQ(Read("EFI/TOOLS/a.bin"), "ab");
  EXPECT_FALSE(Exists("a.bin"));

  UINT8* buffer = nullptr;
  UINT32 size = 0;
  EXPECT_FALSE(LoadFileToBuffer(WSTR("x.bin"), &buffer, &size));  // not in this directory
  EXPECT_EQ(buffer, nullptr);
}

TEST_F(FileAccessTest, LoadFileToBufferReadsTheWholeFile) {
  Write("data.bin", std::string("\x00\x01\xFEtext", 7));
  UINT8* buffer = nullptr;
  UINT32 size = 0;
  ASSERT_TRUE(LoadFileToBuffer(WSTR("data.bin"), &buffer, &size));
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), size), std::string("\x00\x01\xFEtext", 7));
  EXPECT_EQ(buffer[size], 0);  // a zero follows the content
  EXPECT_EQ(Bed().memory().PoolType(buffer), std::optional<EFI_MEMORY_TYPE>(EfiBootServicesData));
  EXPECT_EQ(gBS->FreePool(buffer), EFI_SUCCESS);

  // Only the size, only the buffer, or only whether it opens.
  size = 0;
  ASSERT_TRUE(LoadFileToBuffer(WSTR("data.bin"), nullptr, &size));
  EXPECT_EQ(size, 7u);
  buffer = nullptr;
  ASSERT_TRUE(LoadFileToBuffer(WSTR("data.bin"), &buffer, nullptr));
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer[6], 't');
  gBS->FreePool(buffer);
  EXPECT_TRUE(LoadFileToBuffer(WSTR("data.bin"), nullptr, nullptr));

  // An empty file: size 0 and a buffer holding just the zero.
  Write("empty.bin", "");
  buffer = nullptr;
  size = 99;
  ASSERT_TRUE(LoadFileToBuffer(WSTR("empty.bin"), &buffer, &size));
  EXPECT_EQ(size, 0u);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer[0], 0);
  gBS->FreePool(buffer);
}

TEST_F(FileAccessTest, LoadFileToBufferOfAMissingFileIsLogged) {
  LogOn();
  UINT8* buffer = reinterpret_cast<UINT8*>(1);
  UINT32 size = 1234;
  EXPECT_FALSE(LoadFileToBuffer(WSTR("x.bin"), &buffer, &size));
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(size, 1234u);
  EXPECT_FALSE(LoadFileToBuffer(nullptr, nullptr, nullptr));
  EXPECT_EQ(Log(), "Open file [\\x.bin] fail - Not Found\n");
}

// The path "<dir>\<name>" holds at most 511 characters: one more is refused
// before the volume is asked, instead of opening a cut path.
TEST_F(FileAccessTest, PathLongerThanTheBufferIsRefused) {
  const std::string dirName(126, 'd');
  std::u16string dir(1, u'\\');
  dir.append(dirName.begin(), dirName.end());  // 127 characters
  Write(dirName + "/.keep", "");
  std::vector<CHAR16> path = Wide(u"fs0:" + dir);
  SetShellCurDir(path.data());
  LogOn();                                                        // the log lies in that directory
  std::vector<CHAR16> fits = Wide(std::u16string(383, u'n'));     // 127 + 1 + 383 = 511
  std::vector<CHAR16> tooLong = Wide(std::u16string(384, u'n'));  // 512

  // 511 characters go to the volume (which refuses so long a name).
  EXPECT_FALSE(LoadFileToBuffer(fits.data(), nullptr, nullptr));
  const std::string log = Read(dirName + "/test.log");
  EXPECT_EQ(log.rfind("Open file [\\" + dirName + "\\" + std::string(383, 'n') + "] fail - ", 0),
            0u);
  EXPECT_FALSE(LoadFileToBuffer(tooLong.data(), nullptr, nullptr));
  EXPECT_EQ(Read(dirName + "/test.log").substr(log.size()),
            "Open file [" + std::string(384, 'n') + "] fail - path too long\n");

  // The writes fail before the volume is even opened.
  const UINT8 byte = 1;
  ResetFileAccessState();
  SetShellCurDir(path.data());
  EXPECT_FALSE(BufferToFile(tooLong.data(), &byte, 1));
  EXPECT_FALSE(AppendBufferToFile(tooLong.data(), &byte, 1));
  EXPECT_FALSE(DeleteFileByName(tooLong.data()));
  EXPECT_EQ(m_pRootDirectory, nullptr);
}

TEST_F(FileAccessTest, BufferToFileOverALongerFileKeepsItsTail) {
  std::string old(100, 'o');
  for (size_t i = 0; i < old.size(); ++i) old[i] = static_cast<char>('A' + i % 26);
  Write("x.bin", old);
  const UINT8 data[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  ASSERT_TRUE(BufferToFile(WSTR("x.bin"), data, sizeof(data)));
  EXPECT_EQ(Read("x.bin"), "0123456789" + old.substr(10));
}

TEST_F(FileAccessTest, AppendBufferToFileCreatesAndAppends) {
  const UINT8 a[2] = {'a', 'b'};
  const UINT8 c[1] = {'c'};
  ASSERT_TRUE(AppendBufferToFile(WSTR("log.txt"), a, 2));
  ASSERT_TRUE(AppendBufferToFile(WSTR("log.txt"), c, 1));
  ASSERT_TRUE(AppendBufferToFile(WSTR("log.txt"), nullptr, 0));
  EXPECT_EQ(Read("log.txt"), "abc");
}

TEST_F(FileAccessTest, WritesFailCleanly) {
  // No data for a non-zero size: nothing is created.
  EXPECT_FALSE(BufferToFile(WSTR("none.bin"), nullptr, 4));
  EXPECT_FALSE(AppendBufferToFile(WSTR("none.bin"), nullptr, 4));
  EXPECT_FALSE(Exists("none.bin"));
  // A name that is a directory, a missing directory, a write-protected volume.
  Write("dir/inner", "");
  const UINT8 byte = 'x';
  EXPECT_FALSE(BufferToFile(WSTR("dir"), &byte, 1));
  EXPECT_FALSE(BufferToFile(WSTR("missing\\x.bin"), &byte, 1));
  Write("x.bin", "old");
  Bed().fs().SetWriteProtected(true);
  EXPECT_FALSE(BufferToFile(WSTR("x.bin"), &byte, 1));
  EXPECT_FALSE(AppendBufferToFile(WSTR("x.bin"), &byte, 1));
  Bed().fs().SetWriteProtected(false);
  EXPECT_EQ(Read("x.bin"), "old");
}

TEST_F(FileAccessTest, DeleteFileByName) {
  Write("x.bin", "data");
  EXPECT_TRUE(DeleteFileByName(WSTR("x.bin")));
  EXPECT_FALSE(Exists("x.bin"));
  EXPECT_TRUE(DeleteFileByName(WSTR("x.bin")));  // missing counts as deleted
  EXPECT_TRUE(DeleteFileByName(WSTR("nodir\\x.bin")));

  // A file that exists but cannot be deleted is not reported as deleted.
  Write("keep.bin", "data");
  Bed().fs().SetWriteProtected(true);
  EXPECT_FALSE(DeleteFileByName(WSTR("keep.bin")));
  Bed().fs().SetWriteProtected(false);
  EXPECT_TRUE(Exists("keep.bin"));
  EXPECT_FALSE(DeleteFileByName(nullptr));
}

// Without a file system every operation fails (and a missing volume is not
// "deleted"); once one appears, the next operation opens it.
TEST_F(FileAccessTest, NoFileSystemFailsAndIsRetried) {
  EFI_GUID guid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  ASSERT_EQ(gBS->LocateHandleBuffer(ByProtocol, &guid, nullptr, &count, &handles), EFI_SUCCESS);
  ASSERT_EQ(count, 1u);
  EFI_HANDLE volume = handles[0];
  gBS->FreePool(handles);
  ASSERT_EQ(gBS->UninstallProtocolInterface(volume, &guid, Bed().fs().Protocol()), EFI_SUCCESS);

  Write("x.bin", "data");
  const UINT8 byte = 'x';
  EXPECT_FALSE(LoadFileToBuffer(WSTR("x.bin"), nullptr, nullptr));
  EXPECT_FALSE(BufferToFile(WSTR("y.bin"), &byte, 1));
  EXPECT_FALSE(AppendBufferToFile(WSTR("y.bin"), &byte, 1));
  EXPECT_FALSE(DeleteFileByName(WSTR("x.bin")));
  EXPECT_EQ(m_pRootDirectory, nullptr);

  // The handle went away with its last protocol: the volume comes back on a new one.
  EFI_HANDLE again = nullptr;
  ASSERT_EQ(
      gBS->InstallProtocolInterface(&again, &guid, EFI_NATIVE_INTERFACE, Bed().fs().Protocol()),
      EFI_SUCCESS);
  EXPECT_TRUE(LoadFileToBuffer(WSTR("x.bin"), nullptr, nullptr));
  EXPECT_NE(m_pRootDirectory, nullptr);
  EXPECT_EQ(Bed().fs().OpenFileCount(), 1u);  // only the root stays open
}

TEST_F(FileAccessTest, PlainFileNames) {
  struct Case {
    const char* name;
    bool plain;
  };
  const Case cases[] = {
      {"me.bin", true},      {"FwUpdLcl.efi", true}, {".hidden", true},   {"name.", true},
      {"", false},           {"a\\b", false},        {"\\me.bin", false}, {"a/b", false},
      {"fs0:me.bin", false}, {"..", false},          {"a..b", false},     {"..\\x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsPlainFileNameA(reinterpret_cast<const CHAR8*>(c.name)) == TRUE, c.plain);
    std::vector<CHAR16> wide(c.name, c.name + std::char_traits<char>::length(c.name));
    wide.push_back(0);
    EXPECT_EQ(IsPlainFileName(wide.data()) == TRUE, c.plain);
  }
  EXPECT_FALSE(IsPlainFileName(nullptr));
  EXPECT_FALSE(IsPlainFileNameA(nullptr));
}

}  // namespace
