// The launcher's walk over firmware volumes and FFS files: synthetic volumes
// built here (with correct checksums unless a case breaks one) for every
// rule and edge, and the volumes of Debian's OVMF images, which nobody here
// wrote, read at test time.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "launcher/volume_walk.h"
#include "tests/support/test_bytes.h"
#include "tests/support/volume_builder.h"

namespace {

using testbytes::Bytes;
using testbytes::Concat;
using testbytes::Get16;
using testbytes::Get32;
using testbytes::Get64;
using testbytes::Put16;
using testbytes::Put32;
using testbytes::Put64;
using testvolume::FfsFile;
using testvolume::FixFileChecksum;
using testvolume::FixVolumeChecksum;
using testvolume::kBlankName;
using testvolume::kNvDataFs;
using testvolume::kOrdinaryFs;
using testvolume::MakeFile;
using testvolume::Name;
using testvolume::VolumeBuilder;

Name OtherName(uint8_t n) {
  Name name{};
  for (size_t i = 0; i < name.size(); ++i) name[i] = static_cast<uint8_t>(0x40 + n + i);
  return name;
}
Name Filled(uint8_t value) {
  Name name;
  name.fill(value);
  return name;
}

Bytes Junk(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

struct WalkResult {
  bool found = false;
  uint32_t offset = 0;
  uint32_t length = 0;
};

// Runs the walk on an exactly sized heap copy, so that AddressSanitizer
// reports any read past the data.
WalkResult Walk(const Bytes& data) {
  std::unique_ptr<uint8_t[]> exact(new uint8_t[data.size() ? data.size() : 1]);
  std::copy(data.begin(), data.end(), exact.get());
  WalkResult r;
  r.offset = 0xDEADBEEF;
  r.length = 0xDEADBEEF;
  r.found = FindVolumeWithFile(exact.get(), static_cast<UINT32>(data.size()), &gBlankVolumeFileGuid,
                               &r.offset, &r.length) != FALSE;
  return r;
}

FfsFile Named(Name n, uint32_t body = 40) {
  return FfsFile{n, 0x07, body};
}

TEST(BlankVolumeGuid, HasTheDocumentedBytes) {
  EXPECT_EQ(std::memcmp(&gBlankVolumeFileGuid, kBlankName.data(), 16), 0);
  EXPECT_EQ(std::memcmp(&gNvDataVolumeGuid, kNvDataFs.data(), 16), 0);
}

struct WalkCase {
  const char* what;
  std::function<Bytes()> data;
  bool found;
  uint32_t offset = 0;
  uint32_t length = 0;
};

void PrintTo(const WalkCase& c, std::ostream* os) {
  *os << c.what;
}

class WalkTest : public ::testing::TestWithParam<WalkCase> {};

TEST_P(WalkTest, FindsTheVolumeOrNot) {
  const WalkCase& c = GetParam();
  const WalkResult r = Walk(c.data());
  ASSERT_EQ(r.found, c.found) << c.what;
  if (c.found) {
    EXPECT_EQ(r.offset, c.offset) << c.what;
    EXPECT_EQ(r.length, c.length) << c.what;
  } else {
    EXPECT_EQ(r.offset, 0xDEADBEEFu) << c.what << ": outputs written without a find";
  }
}

// A volume whose first (and only) file carries the name.
Bytes Plain(uint32_t length = 0x200) {
  return VolumeBuilder(length).File(Named(OtherName(1))).File(Named(kBlankName)).Build();
}

INSTANTIATE_TEST_SUITE_P(
    Synthetic, WalkTest,
    ::testing::Values(
        WalkCase{"the named file is the first file",
                 [] { return VolumeBuilder(0x200).File(Named(kBlankName)).Build(); }, true, 0,
                 0x200},
        WalkCase{"the named file follows another", [] { return Plain(); }, true, 0, 0x200},
        WalkCase{"the volume follows data that is no volume",
                 [] {
                   return Concat({Junk(0x30), Plain()});
                 },
                 true, 0x30, 0x200},
        WalkCase{"data that is no volume is stepped over 16 bytes at a time",
                 [] {
                   return Concat({Junk(0x28), Plain()});
                 },
                 false},
        WalkCase{"a volume without the file is skipped by its length (a volume nested in "
                 "its file is not looked at)",
                 [] {
                   Bytes nested = Plain(0x100);
                   Bytes outer = VolumeBuilder(0x400)
                                     .File(FfsFile{OtherName(2), 0x0B, 0x100 - 24 - 72 + 0x100})
                                     .Build();
                   // The nested volume at 0x100 lies inside the outer one's file body.
                   std::copy(nested.begin(), nested.end(), outer.begin() + 0x100);
                   return Concat({outer, Plain()});
                 },
                 true, 0x400, 0x200},
        WalkCase{"a volume with a second block-map entry (HeaderLength 80) is no volume",
                 [] { return VolumeBuilder(0x200).Header80().File(Named(kBlankName)).Build(); },
                 false},
        WalkCase{"a HeaderLength-80 volume is stepped over 16 bytes at a time, not by its "
                 "length",
                 [] {
                   Bytes outer = VolumeBuilder(0x400).Header80().Build();
                   Bytes nested = Plain(0x100);
                   std::copy(nested.begin(), nested.end(), outer.begin() + 0x100);
                   return outer;
                 },
                 true, 0x100, 0x100},
        WalkCase{"the NV-data volume never holds the file",
                 [] { return VolumeBuilder(0x200, kNvDataFs).File(Named(kBlankName)).Build(); },
                 false},
        WalkCase{"the NV-data volume is skipped, a later volume is found",
                 [] {
                   return Concat(
                       {VolumeBuilder(0x200, kNvDataFs).File(Named(kBlankName)).Build(), Plain()});
                 },
                 true, 0x200, 0x200},
        WalkCase{"a variable store ($VSS) first means no files",
                 [] {
                   Bytes store(0x40, 0);
                   std::memcpy(store.data(), "$VSS", 4);
                   return VolumeBuilder(0x200).Raw(store).File(Named(kBlankName)).Build();
                 },
                 false},
        WalkCase{"a variable store ($VSS) first means no files, also when its bytes would "
                 "form a valid file header with the named file behind it",
                 [] {
                   Name store = OtherName(8);
                   std::memcpy(store.data(), "$VSS", 4);
                   return VolumeBuilder(0x200).File(Named(store)).File(Named(kBlankName)).Build();
                 },
                 false},
        WalkCase{"a valid file whose name only starts like a variable store is a file",
                 [] {
                   Name store = OtherName(8);
                   std::memcpy(store.data(), "$VSX", 4);
                   return VolumeBuilder(0x200).File(Named(store)).File(Named(kBlankName)).Build();
                 },
                 true, 0, 0x200},
        WalkCase{"a first pad file is skipped",
                 [] {
                   return VolumeBuilder(0x200)
                       .File(FfsFile{OtherName(3), 0xF0, 16})
                       .File(Named(kBlankName))
                       .Build();
                 },
                 true, 0, 0x200},
        WalkCase{"a first pad file is skipped also when it carries the name",
                 [] {
                   return VolumeBuilder(0x200)
                       .File(FfsFile{kBlankName, 0xF0, 16})
                       .File(Named(OtherName(4)))
                       .Build();
                 },
                 false},
        WalkCase{"a first pad file with an all-0xFF name (the usual extended-header pad) is "
                 "invalid",
                 [] {
                   return VolumeBuilder(0x200)
                       .File(FfsFile{Filled(0xFF), 0xF0, 20})
                       .File(Named(kBlankName))
                       .Build();
                 },
                 false},
        WalkCase{"a later all-0xFF pad file is skipped",
                 [] {
                   return VolumeBuilder(0x300)
                       .File(Named(OtherName(5)))
                       .File(FfsFile{Filled(0xFF), 0xF0, 0x50})
                       .File(Named(kBlankName))
                       .Build();
                 },
                 true, 0, 0x300},
        WalkCase{"a later all-0xFF pad file is skipped even with a broken header checksum",
                 [] {
                   return VolumeBuilder(0x300)
                       .File(Named(OtherName(5)))
                       .File(FfsFile{Filled(0xFF), 0xF0, 0x50, false, true})
                       .File(Named(kBlankName))
                       .Build();
                 },
                 true, 0, 0x300},
        WalkCase{
            "a first file named all 0x00 is invalid",
            [] {
              return VolumeBuilder(0x200).File(Named(Filled(0x00))).File(Named(kBlankName)).Build();
            },
            false},
        WalkCase{
            "a first file named all 0xFF that is no pad file is invalid",
            [] {
              return VolumeBuilder(0x200).File(Named(Filled(0xFF))).File(Named(kBlankName)).Build();
            },
            false},
        WalkCase{"a later file named all 0x00 ends the walk",
                 [] {
                   return VolumeBuilder(0x300)
                       .File(Named(OtherName(6)))
                       .File(Named(Filled(0x00)))
                       .File(Named(kBlankName))
                       .Build();
                 },
                 false},
        WalkCase{"free space (all 0xFF, not a pad) ends the walk",
                 [] {
                   Bytes v = VolumeBuilder(0x300).File(Named(OtherName(6))).Build();
                   // A name-carrying header behind 0x20 bytes of free space.
                   Bytes f = MakeFile(Named(kBlankName));
                   std::copy(f.begin(), f.end(), v.begin() + 72 + 64 + 0x20);
                   return v;
                 },
                 false},
        WalkCase{"a broken header checksum on the named file",
                 [] {
                   return VolumeBuilder(0x200)
                       .File(Named(OtherName(7)))
                       .File(FfsFile{kBlankName, 0x07, 40, false, true})
                       .Build();
                 },
                 false},
        WalkCase{"a broken header checksum ends the walk before the named file",
                 [] {
                   return VolumeBuilder(0x300)
                       .File(Named(OtherName(7)))
                       .File(FfsFile{OtherName(8), 0x07, 40, false, true})
                       .File(Named(kBlankName))
                       .Build();
                 },
                 false},
        WalkCase{"the state and file-checksum bytes are not part of the header sum",
                 [] {
                   Bytes v = Plain();
                   v[72 + 64 + 17] = 0x11;
                   v[72 + 64 + 23] = 0x22;
                   return v;
                 },
                 true, 0, 0x200},
        WalkCase{"a broken volume header checksum",
                 [] {
                   Bytes v = Plain();
                   v[50] ^= 1;
                   return v;
                 },
                 false},
        WalkCase{"a volume without the \"_FVH\" signature",
                 [] {
                   Bytes v = Plain();
                   v[43] = 'h';
                   FixVolumeChecksum(v, 0);
                   return v;
                 },
                 false},
        WalkCase{"a large file's size is the UINT32 at 24",
                 [] {
                   // The 24-bit field says 24: taking it would land inside the body.
                   return VolumeBuilder(0x400)
                       .File(FfsFile{OtherName(9), 0x07, 0x100, true, false, 24})
                       .File(Named(kBlankName))
                       .Build();
                 },
                 true, 0, 0x400},
        WalkCase{"without the large-file attribute the 24-bit size is used",
                 [] {
                   Bytes v = VolumeBuilder(0x400)
                                 .File(FfsFile{OtherName(9), 0x07, 0x100})
                                 .File(Named(kBlankName))
                                 .Build();
                   Put32(v, 72 + 24, 0x20);  // a large size that must not be read
                   return v;
                 },
                 true, 0, 0x400},
        WalkCase{"sizes are rounded up to 8 bytes",
                 [] {
                   return VolumeBuilder(0x300)
                       .File(Named(OtherName(10), 13))  // 37 bytes, next file at 40
                       .File(Named(kBlankName))
                       .Build();
                 },
                 true, 0, 0x300},
        WalkCase{"a file whose header does not fit before the volume end is not read",
                 [] {
                   // The named header starts 16 bytes before the declared end.
                   const uint32_t first = 0x100 - 72 - 16;
                   Bytes v = VolumeBuilder(0x100)
                                 .File(Named(OtherName(11), first - 24))
                                 .File(Named(kBlankName))
                                 .Build(0x100 + 0x40);
                   return v;
                 },
                 false},
        WalkCase{"a file header that ends exactly at the volume end is read",
                 [] {
                   const uint32_t first = 0x100 - 72 - 24;
                   return VolumeBuilder(0x100)
                       .File(Named(OtherName(11), first - 24))
                       .File(Named(kBlankName, 0))
                       .Build();
                 },
                 true, 0, 0x100},
        WalkCase{"a volume with room for its header only holds nothing, the next is found",
                 [] {
                   return Concat({VolumeBuilder(72).Build(), Plain()});
                 },
                 true, 72, 0x200},
        WalkCase{"a file size smaller than its header ends the walk",
                 [] {
                   return VolumeBuilder(0x300)
                       .File(FfsFile{OtherName(12), 0x07, 40, false, false, 0})
                       .File(Named(kBlankName))
                       .Build();
                 },
                 false},
        WalkCase{"a large file of size 0 ends the walk",
                 [] {
                   Bytes v = VolumeBuilder(0x300)
                                 .File(FfsFile{OtherName(12), 0x07, 40, true})
                                 .File(Named(kBlankName))
                                 .Build();
                   Put32(v, 72 + 24, 0);
                   return v;
                 },
                 false},
        WalkCase{"a volume of length 0 is no volume: the walk moves on 16 bytes",
                 [] {
                   Bytes zero = VolumeBuilder(0).Build(0x100);
                   return Concat({zero, Plain()});
                 },
                 true, 0x100, 0x200},
        WalkCase{"a volume of length 0 alone", [] { return VolumeBuilder(0).Build(0x60); }, false},
        WalkCase{"a volume shorter than its header is no volume",
                 [] {
                   return Concat({VolumeBuilder(0x40).Build(0x80), Plain()});
                 },
                 true, 0x80, 0x200},
        WalkCase{"a volume running past the data is not searched",
                 [] { return VolumeBuilder(0x1000).File(Named(kBlankName)).Build(0x200); }, false},
        WalkCase{"a volume running past the data is stepped over 16 bytes at a time",
                 [] {
                   Bytes outer = VolumeBuilder(0x1000).Build(0x400);
                   Bytes nested = Plain(0x200);
                   std::copy(nested.begin(), nested.end(), outer.begin() + 0x100);
                   return outer;
                 },
                 true, 0x100, 0x200},
        WalkCase{"a volume that ends exactly at the end of the data",
                 [] {
                   return Concat({Junk(0x10), Plain(0x200)});
                 },
                 true, 0x10, 0x200},
        WalkCase{"a length above 4 GiB is no volume",
                 [] {
                   Bytes v = Plain();
                   Put64(v, 32, 0x100000200ull);  // low 32 bits would fit
                   FixVolumeChecksum(v, 0);
                   return v;
                 },
                 false},
        WalkCase{"data that ends inside a volume header",
                 [] {
                   Bytes v = Plain();
                   v.resize(60);
                   return Concat({Junk(0x20), v});
                 },
                 false},
        WalkCase{"empty data", [] { return Bytes{}; }, false},
        WalkCase{"data shorter than a header", [] { return Junk(5); }, false}));

// ---------------------------------------------------------------------------
// Debian's OVMF images.

struct Volume {
  size_t offset;
  uint64_t length;
  Name fs;
};

// The volumes of an image, found with a plain scan for the signature at
// 16-byte positions (independent of the code under test).
std::vector<Volume> ScanVolumes(const Bytes& image) {
  std::vector<Volume> volumes;
  size_t p = 0;
  while (p + 72 <= image.size()) {
    if (std::memcmp(&image[p + 40], "_FVH", 4) == 0 && Get16(image, p + 48) == 72) {
      const uint64_t length = Get64(image, p + 32);
      if (length >= 72 && length <= image.size() - p) {
        Volume v{p, length, {}};
        std::copy(image.begin() + p + 16, image.begin() + p + 32, v.fs.begin());
        volumes.push_back(v);
        p += length;
        continue;
      }
    }
    p += 16;
  }
  return volumes;
}

// Offsets (from the image start) of the files of a volume that carry a real
// name, following the 24-bit sizes; pad files and free space end or skip.
std::vector<size_t> NamedFiles(const Bytes& image, const Volume& v) {
  std::vector<size_t> files;
  size_t at = v.offset + 72;
  const size_t end = v.offset + v.length;
  while (at + 24 <= end) {
    const bool allFf =
        std::all_of(&image[at], &image[at + 16], [](uint8_t b) { return b == 0xFF; });
    const uint8_t type = image[at + 18];
    if (allFf && type != 0xF0) break;  // free space
    uint32_t size = image[at + 20] | image[at + 21] << 8 | image[at + 22] << 16;
    if (image[at + 19] & 1) size = Get32(image, at + 24);
    if (size < 24) break;
    if (type != 0xF0) files.push_back(at);
    at += (size + 7) & ~size_t{7};
  }
  return files;
}

void Plant(Bytes& image, size_t file) {
  std::copy(kBlankName.begin(), kBlankName.end(), image.begin() + file);
  FixFileChecksum(image, file);
}

// Whether the first file of a volume is one the walk accepts: its header
// checksum holds and its name is neither all 0xFF nor all 0x00.
bool FirstFileValid(const Bytes& image, const Volume& v) {
  const size_t at = v.offset + 72;
  uint8_t sum = 0;
  for (size_t i = 0; i < 24; ++i) {
    if (i != 17 && i != 23) sum = static_cast<uint8_t>(sum + image[at + i]);
  }
  const auto all = [&](uint8_t value) {
    return std::all_of(&image[at], &image[at + 16], [&](uint8_t b) { return b == value; });
  };
  return sum == 0 && !all(0xFF) && !all(0x00);
}

// Gives the pad file that leads a volume a name of its own and a header
// checksum that holds, so that the walk steps over it to the files behind.
void NameLeadingPad(Bytes& image, const Volume& v) {
  const size_t at = v.offset + 72;
  ASSERT_EQ(image[at + 18], 0xF0) << "the volume at 0x" << std::hex << v.offset
                                  << " does not start with a pad file";
  const Name name = OtherName(9);
  std::copy(name.begin(), name.end(), image.begin() + at);
  FixFileChecksum(image, at);
}

// One of the images, read at test time; skipped when it is not installed.
class OvmfImage : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    path_ = std::string("/usr/share/OVMF/") + GetParam();
    auto bytes = testbytes::TryReadFile(path_);
    if (!bytes) GTEST_SKIP() << path_ << " is not installed";
    image_ = std::move(*bytes);
    volumes_ = ScanVolumes(image_);
    ASSERT_FALSE(volumes_.empty()) << path_ << " holds no volume the scan recognises";
  }

  std::string path_;
  Bytes image_;
  std::vector<Volume> volumes_;
};

std::string ParamName(const ::testing::TestParamInfo<const char*>& info) {
  std::string name = info.param;
  for (char& ch : name) {
    if (ch == '.') ch = '_';
  }
  return name;
}

class OvmfAnyImageTest : public OvmfImage {};

TEST_P(OvmfAnyImageTest, UnmodifiedImageHoldsNoBlankVolumeFile) {
  EXPECT_FALSE(Walk(image_).found) << path_;
}

TEST_P(OvmfAnyImageTest, HeadersOfTheRealVolumesAreValid) {
  for (const Volume& v : volumes_) {
    EXPECT_TRUE(IsValidVolumeHeader(&image_[v.offset], image_.size() - v.offset))
        << path_ << " volume at 0x" << std::hex << v.offset;
  }
}

INSTANTIATE_TEST_SUITE_P(Debian, OvmfAnyImageTest,
                         ::testing::Values("OVMF_CODE_4M.fd", "OVMF_VARS_4M.fd", "OVMF_CODE.fd",
                                           "OVMF_VARS.fd"),
                         ParamName);

// The code images: volumes of files, each starting with an all-0xFF pad file
// that holds the volume's extended header. Such a first file is invalid, so
// the walk searches none of these volumes as they are; with the pad file
// given a name of its own it steps over it and finds a name planted in any
// of the real files behind.
class OvmfCodeTest : public OvmfImage {};

TEST_P(OvmfCodeTest, NamePlantedInARealFileIsFoundOnlyBehindAValidFirstFile) {
  size_t planted = 0, leadingPads = 0;
  for (const Volume& v : volumes_) {
    if (!FirstFileValid(image_, v)) ++leadingPads;
    for (size_t file : NamedFiles(image_, v)) {
      SCOPED_TRACE(testing::Message() << path_ << ": file at 0x" << std::hex << file);
      Bytes copy = image_;
      Plant(copy, file);
      EXPECT_EQ(Walk(copy).found, FirstFileValid(copy, v)) << "the first file decides";
      if (!FirstFileValid(copy, v)) {
        NameLeadingPad(copy, v);
        ASSERT_TRUE(FirstFileValid(copy, v));
      }
      const WalkResult r = Walk(copy);
      ASSERT_TRUE(r.found);
      EXPECT_EQ(r.offset, v.offset);
      EXPECT_EQ(r.length, v.length);
      ++planted;
    }
  }
  // The images have volumes of several files, led by all-0xFF pad files; a
  // scan that finds none would make this test vacuous.
  EXPECT_GE(planted, 2u) << path_;
  EXPECT_GE(leadingPads, 1u) << path_;
}

TEST_P(OvmfCodeTest, NameWithoutItsHeaderChecksumIsNotFound) {
  const Volume& v = volumes_.front();
  const std::vector<size_t> files = NamedFiles(image_, v);
  ASSERT_FALSE(files.empty());
  Bytes copy = image_;
  if (!FirstFileValid(copy, v)) NameLeadingPad(copy, v);
  std::copy(kBlankName.begin(), kBlankName.end(), copy.begin() + files.front());
  EXPECT_FALSE(Walk(copy).found) << path_;
  FixFileChecksum(copy, files.front());
  EXPECT_TRUE(Walk(copy).found) << path_ << ": with its checksum the name is found";
}

TEST_P(OvmfCodeTest, VolumeCutShortByTheDataIsNotSearched) {
  const Volume& v = volumes_.back();
  const std::vector<size_t> files = NamedFiles(image_, v);
  ASSERT_FALSE(files.empty());
  Bytes copy = image_;
  if (!FirstFileValid(copy, v)) NameLeadingPad(copy, v);
  Plant(copy, files.front());
  ASSERT_TRUE(Walk(copy).found);
  // The data ends one byte before the volume does.
  copy.resize(v.offset + v.length - 1);
  EXPECT_FALSE(Walk(copy).found) << path_;
}

INSTANTIATE_TEST_SUITE_P(Debian, OvmfCodeTest, ::testing::Values("OVMF_CODE_4M.fd", "OVMF_CODE.fd"),
                         ParamName);

// The variables images: one NV-data volume holding a variable store.
class OvmfVarsTest : public OvmfImage {};

TEST_P(OvmfVarsTest, NvDataVolumeIsRefused) {
  const Volume& v = volumes_.front();
  ASSERT_EQ(v.fs, kNvDataFs) << path_ << ": the variables image should be an NV-data volume";
  Bytes copy = image_;
  // The variable store header where the first file would be, renamed and
  // given a valid header checksum: only the volume's GUID refuses it now.
  Plant(copy, v.offset + 72);
  EXPECT_FALSE(Walk(copy).found) << path_;

  std::copy(kOrdinaryFs.begin(), kOrdinaryFs.end(), copy.begin() + v.offset + 16);
  FixVolumeChecksum(copy, v.offset);
  const WalkResult r = Walk(copy);
  ASSERT_TRUE(r.found) << path_ << ": with another file-system GUID the same bytes are found";
  EXPECT_EQ(r.offset, v.offset);
  EXPECT_EQ(r.length, v.length);
}

INSTANTIATE_TEST_SUITE_P(Debian, OvmfVarsTest, ::testing::Values("OVMF_VARS_4M.fd", "OVMF_VARS.fd"),
                         ParamName);

}  // namespace
