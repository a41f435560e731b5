// The test bed's Simple File System over a host directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/uefi/file_system.h"
#include "sim/uefi/testbed.h"
#include "tests/support/testbed_fixture.h"
#include "tests/support/wide_text.h"
#include "tests/support/temp_dir.h"

namespace {

using testtext::Wide;

constexpr UINT64 kRead = EFI_FILE_MODE_READ;
constexpr UINT64 kReadWrite = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
constexpr UINT64 kCreate = kReadWrite | EFI_FILE_MODE_CREATE;
constexpr UINT64 kEnd = 0xFFFFFFFFFFFFFFFFULL;

std::u16string NameOf(const std::vector<uint8_t>& info) {
  std::u16string name;
  for (size_t at = SIZE_OF_EFI_FILE_INFO; at + 1 < info.size(); at += 2) {
    char16_t ch;
    std::memcpy(&ch, info.data() + at, 2);
    if (ch == 0) break;
    name.push_back(ch);
  }
  return name;
}

EFI_FILE_INFO HeadOf(const std::vector<uint8_t>& info) {
  EFI_FILE_INFO head{};
  std::memcpy(&head, info.data(), std::min(info.size(), size_t(SIZE_OF_EFI_FILE_INFO)));
  return head;
}

class FileSystemTest : public TestBedTest {
 protected:
  void SetUp() override {
    TestBedTest::SetUp();
    ASSERT_EQ(Fs().Protocol()->OpenVolume(Fs().Protocol(), &root_), EFI_SUCCESS);
  }
  void TearDown() override {
    if (root_ != nullptr) {
      EXPECT_EQ(root_->Close(root_), EFI_SUCCESS);
    }
    EXPECT_EQ(Fs().OpenFileCount(), 0u) << "a file handle was left open";
    TestBedTest::TearDown();
  }

  sim::FileSystem& Fs() { return Bed().fs(); }
  std::string Host(const std::string& relative) { return Fs().Root() + "/" + relative; }

  EFI_STATUS Open(EFI_FILE_PROTOCOL* from, const std::u16string& name, UINT64 mode,
                  EFI_FILE_PROTOCOL** file, UINT64 attributes = 0) {
    std::vector<CHAR16> wide = Wide(name);
    *file = nullptr;
    return from->Open(from, file, wide.data(), mode, attributes);
  }
  EFI_FILE_PROTOCOL* MustOpen(const std::u16string& name, UINT64 mode, UINT64 attributes = 0,
                              EFI_FILE_PROTOCOL* from = nullptr) {
    EFI_FILE_PROTOCOL* file = nullptr;
    EXPECT_EQ(Open(from ? from : root_, name, mode, &file, attributes), EFI_SUCCESS);
    return file;
  }
  static EFI_STATUS Write(EFI_FILE_PROTOCOL* file, const std::string& bytes) {
    std::vector<char> copy(bytes.begin(), bytes.end());
    UINTN size = copy.size();
    EFI_STATUS status = file->Write(file, &size, copy.data());
    if (status == EFI_SUCCESS) {
      EXPECT_EQ(size, bytes.size());
    }
    return status;
  }
  static std::string ReadAll(EFI_FILE_PROTOCOL* file, UINTN chunk = 7) {
    std::string all;
    for (;;) {
      std::vector<char> buffer(chunk);
      UINTN size = buffer.size();
      EXPECT_EQ(file->Read(file, &size, buffer.data()), EFI_SUCCESS);
      if (size == 0) return all;
      all.append(buffer.data(), size);
    }
  }
  static std::vector<uint8_t> Info(EFI_FILE_PROTOCOL* file) {
    EFI_GUID id = EFI_FILE_INFO_ID;
    UINTN size = 0;
    EXPECT_EQ(file->GetInfo(file, &id, &size, nullptr), EFI_BUFFER_TOO_SMALL);
    std::vector<uint8_t> info(size);
    EXPECT_EQ(file->GetInfo(file, &id, &size, info.data()), EFI_SUCCESS);
    EXPECT_EQ(size, info.size());
    return info;
  }

  EFI_FILE_PROTOCOL* root_ = nullptr;
};

TEST_F(FileSystemTest, CreateWriteCloseAndReadBack) {
  EFI_FILE_PROTOCOL* file = MustOpen(u"new.bin", kCreate);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(Fs().OpenFileCount(), 2u);  // the root and the file
  ASSERT_EQ(Write(file, "hello, world"), EFI_SUCCESS);
  UINT64 position = 0;
  ASSERT_EQ(file->GetPosition(file, &position), EFI_SUCCESS);
  EXPECT_EQ(position, 12u);
  ASSERT_EQ(file->Flush(file), EFI_SUCCESS);
  ASSERT_EQ(file->Close(file), EFI_SUCCESS);
  EXPECT_EQ(Fs().OpenFileCount(), 1u);
  EXPECT_EQ(Fs().ReadHostFile("new.bin"), "hello, world");

  file = MustOpen(u"new.bin", kRead);
  EXPECT_EQ(ReadAll(file), "hello, world");
  // At and after the end a read gives nothing.
  char byte = 0;
  UINTN size = 1;
  ASSERT_EQ(file->Read(file, &size, &byte), EFI_SUCCESS);
  EXPECT_EQ(size, 0u);
  ASSERT_EQ(file->SetPosition(file, 100), EFI_SUCCESS);
  size = 1;
  ASSERT_EQ(file->Read(file, &size, &byte), EFI_SUCCESS);
  EXPECT_EQ(size, 0u);
  // A big buffer gets the bytes there are.
  ASSERT_EQ(file->SetPosition(file, 7), EFI_SUCCESS);
  std::vector<char> big(4096, '#');
  size = big.size();
  ASSERT_EQ(file->Read(file, &size, big.data()), EFI_SUCCESS);
  EXPECT_EQ(std::string(big.data(), size), "world");
  ASSERT_EQ(file->Close(file), EFI_SUCCESS);
}

TEST_F(FileSystemTest, WriteAtZeroKeepsTheTailOfALongerFile) {
  Fs().WriteHostFile("data.bin", std::string(100, 'o'));
  EFI_FILE_PROTOCOL* file = MustOpen(u"data.bin", kCreate);  // CREATE opens what exists
  ASSERT_EQ(Write(file, "0123456789"), EFI_SUCCESS);
  ASSERT_EQ(file->Close(file), EFI_SUCCESS);
  EXPECT_EQ(Fs().ReadHostFile("data.bin"), "0123456789" + std::string(90, 'o'));
}

TEST_F(FileSystemTest, SetPositionToTheEndAppends) {
  Fs().WriteHostFile("log.txt", "line 1\n");
  EFI_FILE_PROTOCOL* file = MustOpen(u"log.txt", kReadWrite);
  ASSERT_EQ(file->SetPosition(file, kEnd), EFI_SUCCESS);
  UINT64 position = 0;
  ASSERT_EQ(file->GetPosition(file, &position), EFI_SUCCESS);
  EXPECT_EQ(position, 7u);
  ASSERT_EQ(Write(file, "line 2\n"), EFI_SUCCESS);
  ASSERT_EQ(file->Close(file), EFI_SUCCESS);
  EXPECT_EQ(Fs().ReadHostFile("log.txt"), "line 1\nline 2\n");

  // A write after the end fills the gap with zeros.
  file = MustOpen(u"log.txt", kReadWrite);
  ASSERT_EQ(file->SetPosition(file, 16), EFI_SUCCESS);
  ASSERT_EQ(Write(file, "!"), EFI_SUCCESS);
  ASSERT_EQ(file->Close(file), EFI_SUCCESS);
  EXPECT_EQ(Fs().ReadHostFile("log.txt"), std::string("line 1\nline 2\n\0\0!", 17));
}

TEST_F(FileSystemTest, AReadOnlyHandleCannotWrite) {
  Fs().WriteHostFile("keep.bin", "original");
  EFI_FILE_PROTOCOL* file = MustOpen(u"keep.bin", kRead);
  std::string bytes = "changed";
  UINTN size = bytes.size();
  EXPECT_EQ(file->Write(file, &size, bytes.data()), EFI_ACCESS_DENIED);
  EXPECT_EQ(file->Flush(file), EFI_ACCESS_DENIED);
  ASSERT_EQ(file->Close(file), EFI_SUCCESS);
  EXPECT_EQ(Fs().ReadHostFile("keep.bin"), "original");

  // A host file without write permission stands for a read-only FAT file.
  ASSERT_EQ(chmod(Host("keep.bin").c_str(), 0444), 0);
  EFI_FILE_PROTOCOL* denied = nullptr;
  EXPECT_EQ(Open(root_, u"keep.bin", kReadWrite, &denied), EFI_ACCESS_DENIED);
  EXPECT_EQ(denied, nullptr);
  EFI_FILE_PROTOCOL* reader = MustOpen(u"keep.bin", kRead);
  EXPECT_NE(HeadOf(Info(reader)).Attribute & EFI_FILE_READ_ONLY, 0u);
  ASSERT_EQ(reader->Close(reader), EFI_SUCCESS);
}

TEST_F(FileSystemTest, OpenModesAndMissingFiles) {
  Fs().WriteHostFile("there.bin", "x");
  struct Case {
    const char* what;
    std::u16string name;
    UINT64 mode;
    UINT64 attributes;
    EFI_STATUS expected;
  };
  const Case cases[] = {
      {"write without read", u"there.bin", EFI_FILE_MODE_WRITE, 0, EFI_INVALID_PARAMETER},
      {"create without write", u"there.bin", EFI_FILE_MODE_READ | EFI_FILE_MODE_CREATE, 0,
       EFI_INVALID_PARAMETER},
      {"create alone", u"new.bin", EFI_FILE_MODE_CREATE, 0, EFI_INVALID_PARAMETER},
      {"no mode", u"there.bin", 0, 0, EFI_INVALID_PARAMETER},
      {"unknown mode bit", u"there.bin", kRead | 0x4, 0, EFI_INVALID_PARAMETER},
      {"unknown attribute", u"new.bin", kCreate, 0x100, EFI_INVALID_PARAMETER},
      {"missing file for reading", u"missing.bin", kRead, 0, EFI_NOT_FOUND},
      {"missing file for writing", u"missing.bin", kReadWrite, 0, EFI_NOT_FOUND},
      {"missing directory on the way", u"\\nodir\\new.bin", kCreate, 0, EFI_NOT_FOUND},
      {"a file used as a directory", u"there.bin\\new.bin", kCreate, 0, EFI_NOT_FOUND},
      {"an unpaired surrogate", u"new\xD800.bin", kCreate, 0, EFI_INVALID_PARAMETER},
      {"a name longer than FAT allows", std::u16string(256, u'n'), kCreate, 0,
       EFI_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    EFI_FILE_PROTOCOL* file = nullptr;
    EXPECT_EQ(Open(root_, c.name, c.mode, &file, c.attributes), c.expected) << c.what;
    EXPECT_EQ(file, nullptr) << c.what;
  }
  EXPECT_FALSE(Fs().HostFileExists("new.bin"));
  EXPECT_FALSE(Fs().HostFileExists("missing.bin"));
  EXPECT_FALSE(Fs().HostFileExists("nodir"));
  EXPECT_EQ(Fs().OpenFileCount(), 1u);

  EFI_FILE_PROTOCOL* file = nullptr;
  EXPECT_EQ(root_->Open(root_, nullptr, Wide(u"there.bin").data(), kRead, 0),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(root_->Open(root_, &file, nullptr, kRead, 0), EFI_INVALID_PARAMETER);
}

TEST_F(FileSystemTest, PathsResolveBackslashesDotsAndCase) {
  Fs().WriteHostFile("EFI/TOOLS/a.bin", "tool");
  Fs().WriteHostFile("EFI/other.bin", "other");
  EFI_FILE_PROTOCOL* tools = MustOpen(u"\\EFI\\TOOLS", kRead);
  EFI_FILE_PROTOCOL* efi = MustOpen(u"EFI", kRead);
  EFI_FILE_PROTOCOL* aBin = MustOpen(u"\\EFI\\TOOLS\\a.bin", kRead);
  struct Case {
    const char* what;
    EFI_FILE_PROTOCOL* from;
    std::u16string name;
    std::string content;
  };
  const Case cases[] = {
      {"absolute", root_, u"\\EFI\\TOOLS\\a.bin", "tool"},
      {"relative to the root", root_, u"EFI\\TOOLS\\a.bin", "tool"},
      {"relative to a directory", efi, u"TOOLS\\a.bin", "tool"},
      {"absolute from a subdirectory", tools, u"\\EFI\\other.bin", "other"},
      {"dot-dot", tools, u"..\\other.bin", "other"},
      {"dots in the middle", root_, u"\\EFI\\.\\TOOLS\\..\\TOOLS\\.\\a.bin", "tool"},
      {"doubled separators", root_, u"\\\\EFI\\\\TOOLS\\a.bin", "tool"},
      {"other case", root_, u"\\efi\\Tools\\A.BIN", "tool"},
      {"relative to a file: its directory", aBin, u"..\\other.bin", "other"},
  };
  for (const Case& c : cases) {
    EFI_FILE_PROTOCOL* file = nullptr;
    ASSERT_EQ(Open(c.from, c.name, kRead, &file), EFI_SUCCESS) << c.what;
    EXPECT_EQ(ReadAll(file), c.content) << c.what;
    EXPECT_EQ(file->Close(file), EFI_SUCCESS);
  }
  // A name created through another case finds the existing file.
  EFI_FILE_PROTOCOL* file = MustOpen(u"\\EFI\\OTHER.BIN", kCreate);
  ASSERT_EQ(Write(file, "OTHER"), EFI_SUCCESS);
  ASSERT_EQ(file->Close(file), EFI_SUCCESS);
  EXPECT_EQ(Fs().ReadHostFile("EFI/other.bin"), "OTHER");
  EXPECT_FALSE(Fs().HostFileExists("EFI/OTHER.BIN"));

  for (EFI_FILE_PROTOCOL* handle : {tools, efi, aBin})
    ASSERT_EQ(handle->Close(handle), EFI_SUCCESS);
}

TEST_F(FileSystemTest, NoNameLeadsOutOfTheRoot) {
  namespace stdfs = std::filesystem;
  // A directory next to the root that a way out would reach.
  const stdfs::path outside = stdfs::path(Fs().Root()).parent_path() /
                              ("outside-" + stdfs::path(Fs().Root()).filename().string());
  stdfs::create_directory(outside);
  {
    std::FILE* f = std::fopen((outside / "secret.txt").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("secret", f);
    std::fclose(f);
  }
  const std::string outsideName = outside.filename().string();
  const std::u16string outside16(outsideName.begin(), outsideName.end());
  Fs().WriteHostFile("EFI/x.bin", "x");
  stdfs::create_directory_symlink(outside, Host("link-out"));
  stdfs::create_symlink(Host("EFI/x.bin"), Host("link-in"));

  struct Case {
    const char* what;
    std::u16string name;
    UINT64 mode;
    EFI_STATUS expected;
  };
  const Case cases[] = {
      {"dot-dot from the root", u"..\\" + outside16 + u"\\secret.txt", kRead, EFI_NOT_FOUND},
      {"absolute dot-dot", u"\\..\\" + outside16 + u"\\secret.txt", kRead, EFI_NOT_FOUND},
      {"dot-dot at the root is not the root", u"..\\EFI\\x.bin", kRead, EFI_NOT_FOUND},
      {"dot-dot below the root", u"\\EFI\\..\\..\\" + outside16 + u"\\secret.txt", kRead,
       EFI_NOT_FOUND},
      {"create through dot-dot", u"..\\" + outside16 + u"\\evil.txt", kCreate, EFI_NOT_FOUND},
      {"host separator", u"EFI/../../" + outside16 + u"/secret.txt", kRead, EFI_INVALID_PARAMETER},
      {"drive-like name", u"c:\\secret.txt", kRead, EFI_INVALID_PARAMETER},
      {"wildcard", u"*.txt", kRead, EFI_INVALID_PARAMETER},
      {"link to outside", u"link-out\\secret.txt", kRead, EFI_ACCESS_DENIED},
      {"create in a link to outside", u"link-out\\evil.txt", kCreate, EFI_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    EFI_FILE_PROTOCOL* file = nullptr;
    EXPECT_EQ(Open(root_, c.name, c.mode, &file), c.expected) << c.what;
    EXPECT_EQ(file, nullptr) << c.what;
  }
  EXPECT_FALSE(stdfs::exists(outside / "evil.txt"));
  // A link that stays inside the root is an ordinary name.
  EFI_FILE_PROTOCOL* inside = MustOpen(u"link-in", kRead);
  EXPECT_EQ(ReadAll(inside), "x");
  ASSERT_EQ(inside->Close(inside), EFI_SUCCESS);
  stdfs::remove_all(outside);
}

TEST_F(FileSystemTest, CreateDirectoryAndListIt) {
  EFI_FILE_PROTOCOL* dir = MustOpen(u"\\EFI", kCreate, EFI_FILE_DIRECTORY);
  ASSERT_NE(dir, nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(Host("EFI")));
  EXPECT_NE(HeadOf(Info(dir)).Attribute & EFI_FILE_DIRECTORY, 0u);
  Fs().WriteHostFile("EFI/b.bin", "bbb");
  Fs().WriteHostFile("EFI/a.txt", "aaaaa");
  std::filesystem::create_directory(Host("EFI/sub"));

  struct Entry {
    std::u16string name;
    uint64_t size;
    bool directory;
  };
  const Entry expected[] = {{u"a.txt", 5, false}, {u"b.bin", 3, false}, {u"sub", 0, true}};
  for (int pass = 0; pass < 2; ++pass) {
    for (const Entry& e : expected) {
      // Too small first: the needed size comes back and the entry is kept.
      UINTN size = 10;
      std::vector<uint8_t> info(10);
      ASSERT_EQ(dir->Read(dir, &size, info.data()), EFI_BUFFER_TOO_SMALL);
      EXPECT_EQ(size, SIZE_OF_EFI_FILE_INFO + (e.name.size() + 1) * 2);
      info.resize(size);
      ASSERT_EQ(dir->Read(dir, &size, info.data()), EFI_SUCCESS);
      EXPECT_EQ(NameOf(info), e.name);
      EXPECT_EQ(HeadOf(info).Size, info.size());
      EXPECT_EQ(HeadOf(info).FileSize, e.size);
      EXPECT_EQ((HeadOf(info).Attribute & EFI_FILE_DIRECTORY) != 0, e.directory);
    }
    UINTN size = 200;
    std::vector<uint8_t> info(size);
    ASSERT_EQ(dir->Read(dir, &size, info.data()), EFI_SUCCESS);
    EXPECT_EQ(size, 0u) << "no entry after the last";
    ASSERT_EQ(dir->SetPosition(dir, 0), EFI_SUCCESS);  // and again from the start
  }
  UINT64 position = 0;
  EXPECT_EQ(dir->SetPosition(dir, 1), EFI_UNSUPPORTED);
  EXPECT_EQ(dir->GetPosition(dir, &position), EFI_UNSUPPORTED);
  EXPECT_EQ(Write(dir, "x"), EFI_UNSUPPORTED);
  ASSERT_EQ(dir->Close(dir), EFI_SUCCESS);
}

TEST_F(FileSystemTest, GetInfoOfFilesAndTheVolume) {
  Fs().WriteHostFile("Info.Bin", std::string(1234, 'i'));
  EFI_FILE_PROTOCOL* file = MustOpen(u"info.bin", kRead);
  const std::vector<uint8_t> info = Info(file);
  EXPECT_EQ(info.size(), SIZE_OF_EFI_FILE_INFO + sizeof(u"Info.Bin"));
  EXPECT_EQ(HeadOf(info).FileSize, 1234u);
  EXPECT_GE(HeadOf(info).PhysicalSize, 1234u);
  EXPECT_EQ(HeadOf(info).Attribute & EFI_FILE_DIRECTORY, 0u);
  EXPECT_EQ(NameOf(info), u"Info.Bin");  // the name as the volume has it
  EXPECT_GE(HeadOf(info).ModificationTime.Year, 2000);

  EXPECT_NE(HeadOf(Info(root_)).Attribute & EFI_FILE_DIRECTORY, 0u);

  EFI_GUID fsId = EFI_FILE_SYSTEM_INFO_ID;
  UINTN size = 0;
  ASSERT_EQ(file->GetInfo(file, &fsId, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  std::vector<uint8_t> fsInfo(size);
  ASSERT_EQ(file->GetInfo(file, &fsId, &size, fsInfo.data()), EFI_SUCCESS);
  EFI_FILE_SYSTEM_INFO head{};
  std::memcpy(&head, fsInfo.data(), SIZE_OF_EFI_FILE_SYSTEM_INFO);
  EXPECT_EQ(head.Size, size);
  EXPECT_FALSE(head.ReadOnly);
  EXPECT_GT(head.VolumeSize, 0u);

  EFI_GUID unknown = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
  size = 1000;
  std::vector<uint8_t> buffer(size);
  EXPECT_EQ(file->GetInfo(file, &unknown, &size, buffer.data()), EFI_UNSUPPORTED);
  ASSERT_EQ(file->Close(file), EFI_SUCCESS);
}

TEST_F(FileSystemTest, NonAsciiNamesAreUtf8OnTheHost) {
  EFI_FILE_PROTOCOL* file = MustOpen(u"\u00DCber-\u20AC.bin", kCreate);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(Write(file, "u"), EFI_SUCCESS);
  EXPECT_EQ(NameOf(Info(file)), u"\u00DCber-\u20AC.bin");
  ASSERT_EQ(file->Close(file), EFI_SUCCESS);
  EXPECT_EQ(Fs().ReadHostFile("\xC3\x9C"
                              "ber-\xE2\x82\xAC.bin"),
            "u");
}

TEST_F(FileSystemTest, SetInfoChangesTheFileSize) {
  Fs().WriteHostFile("cut.bin", "0123456789");
  EFI_FILE_PROTOCOL* file = MustOpen(u"cut.bin", kReadWrite);
  std::vector<uint8_t> info = Info(file);
  EFI_FILE_INFO head = HeadOf(info);
  head.FileSize = 4;
  std::memcpy(info.data(), &head, SIZE_OF_EFI_FILE_INFO);
  EFI_GUID id = EFI_FILE_INFO_ID;
  ASSERT_EQ(file->SetInfo(file, &id, info.size(), info.data()), EFI_SUCCESS);
  EXPECT_EQ(Fs().ReadHostFile("cut.bin"), "0123");
  // A record that claims more than the buffer holds is refused.
  head.Size = info.size() + 2;
  std::memcpy(info.data(), &head, SIZE_OF_EFI_FILE_INFO);
  EXPECT_EQ(file->SetInfo(file, &id, info.size(), info.data()), EFI_BAD_BUFFER_SIZE);
  ASSERT_EQ(file->Close(file), EFI_SUCCESS);
}

TEST_F(FileSystemTest, DeleteClosesTheHandleAndRemovesWhatItMay) {
  Fs().WriteHostFile("gone.bin", "x");
  Fs().WriteHostFile("stays.bin", "x");
  Fs().WriteHostFile("full/inner.bin", "x");
  struct Case {
    const char* what;
    std::u16string name;
    UINT64 mode;
    EFI_STATUS expected;
    std::string hostPath;
    bool remains;
  };
  const Case cases[] = {
      {"a file opened for writing", u"gone.bin", kReadWrite, EFI_SUCCESS, "gone.bin", false},
      {"a file opened for reading", u"stays.bin", kRead, EFI_WARN_DELETE_FAILURE, "stays.bin",
       true},
      {"a directory that is not empty", u"full", kReadWrite, EFI_WARN_DELETE_FAILURE, "full", true},
      {"the file inside it", u"full\\inner.bin", kReadWrite, EFI_SUCCESS, "full/inner.bin", false},
      {"the directory once empty", u"full", kReadWrite, EFI_SUCCESS, "full", false},
  };
  for (const Case& c : cases) {
    EFI_FILE_PROTOCOL* file = MustOpen(c.name, c.mode);
    ASSERT_NE(file, nullptr) << c.what;
    EXPECT_EQ(file->Delete(file), c.expected) << c.what;
    EXPECT_EQ(Fs().HostFileExists(c.hostPath), c.remains) << c.what;
    EXPECT_EQ(Fs().OpenFileCount(), 1u) << c.what << ": the handle must be closed";
  }
  // The root itself cannot go.
  EFI_FILE_PROTOCOL* root = MustOpen(u"\\", kReadWrite);
  EXPECT_EQ(root->Delete(root), EFI_WARN_DELETE_FAILURE);
  EXPECT_TRUE(std::filesystem::is_directory(Fs().Root()));
}

TEST_F(FileSystemTest, AWriteProtectedVolumeRefusesChanges) {
  Fs().WriteHostFile("ro.bin", "data");
  EFI_FILE_PROTOCOL* before = MustOpen(u"ro.bin", kReadWrite);
  Fs().SetWriteProtected(true);
  EFI_FILE_PROTOCOL* file = nullptr;
  EXPECT_EQ(Open(root_, u"ro.bin", kReadWrite, &file), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Open(root_, u"new.bin", kCreate, &file), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Write(before, "XX"), EFI_WRITE_PROTECTED);
  EXPECT_EQ(before->Delete(before), EFI_WARN_DELETE_FAILURE);
  EXPECT_EQ(Fs().ReadHostFile("ro.bin"), "data");
  EXPECT_FALSE(Fs().HostFileExists("new.bin"));
  file = MustOpen(u"ro.bin", kRead);
  EXPECT_EQ(ReadAll(file), "data");
  ASSERT_EQ(file->Close(file), EFI_SUCCESS);
}

TEST_F(FileSystemTest, HandlesAreCountedUntilClosed) {
  EFI_FILE_PROTOCOL* second = nullptr;
  ASSERT_EQ(Fs().Protocol()->OpenVolume(Fs().Protocol(), &second), EFI_SUCCESS);
  EXPECT_NE(second, root_);
  std::vector<EFI_FILE_PROTOCOL*> files;
  for (const char16_t* name : {u"one", u"two", u"three"})
    files.push_back(MustOpen(name, kCreate, 0, second));
  EXPECT_EQ(Fs().OpenFileCount(), 5u);
  for (EFI_FILE_PROTOCOL* file : files) ASSERT_EQ(file->Close(file), EFI_SUCCESS);
  ASSERT_EQ(second->Close(second), EFI_SUCCESS);
  EXPECT_EQ(Fs().OpenFileCount(), 1u);
}

TEST_F(FileSystemTest, AClosedHandleIsReportedNotUsed) {
  EFI_FILE_PROTOCOL* file = MustOpen(u"f.bin", kCreate);
  const auto write = file->Write;  // kept from the live handle, as a stale caller would
  ASSERT_EQ(file->Close(file), EFI_SUCCESS);
  char byte = 'x';
  UINTN size = 1;
  EXPECT_EQ(write(file, &size, &byte), EFI_INVALID_PARAMETER);
  EXPECT_EQ(root_->Close(reinterpret_cast<EFI_FILE_PROTOCOL*>(&byte)), EFI_INVALID_PARAMETER);
  EXPECT_EQ(TakeErrors().size(), 2u);
  EXPECT_EQ(Fs().ReadHostFile("f.bin"), "");
}

// These make and destroy test beds of their own.
TEST(FileSystemLifetime, ATemporaryRootGoesWithTheTestBedAGivenOneStays) {
  namespace stdfs = std::filesystem;
  std::string temporary;
  {
    sim::TestBed bed;
    temporary = bed.fs().Root();
    bed.fs().WriteHostFile("sub/file.bin", "x");
    EXPECT_TRUE(stdfs::is_directory(temporary));
  }
  EXPECT_FALSE(stdfs::exists(temporary));

  const testfs::TempDir givenDir("testbed_given_root");
  const stdfs::path& given = givenDir.Path();
  {
    sim::TestBedOptions options;
    options.fsRoot = given.string();
    sim::TestBed bed(options);
    EXPECT_EQ(bed.fs().Root(), stdfs::canonical(given).string());
    bed.fs().WriteHostFile("kept.bin", "x");
  }
  EXPECT_TRUE(stdfs::exists(given / "kept.bin"));

  sim::TestBed bed;
  EXPECT_THROW(sim::FileSystem(bed, "/nonexistent/flash-testbed-root"), std::runtime_error);
}

}  // namespace
