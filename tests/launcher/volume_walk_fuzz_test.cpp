// Fuzzing of the launcher's firmware-volume walk (FindVolumeWithFile and
// the header checks under it) on data in a heap buffer of exactly its size,
// under AddressSanitizer. Each answer is compared with a model of the walk
// written from the format: volumes found by signature, header length and
// checksum, stepped over by their length or 16 bytes at a time; files
// followed by their 8-byte aligned sizes inside the volume. A volume found
// must lie inside the data and hold a valid header naming the file.
//
// An input is the data itself; the file looked for is the blank-volume file
// and, for inputs of 16 bytes or more, the name in the first 16 bytes.
//
// Built with -DFLASH_LIBFUZZER the file provides LLVMFuzzerTestOneInput;
// otherwise a fixed-seed run, the seed corpus and the edge cases.
#ifndef FLASH_LIBFUZZER
#include <gtest/gtest.h>

#include "tests/support/fuzz_corpus.h"
#include "tests/support/volume_builder.h"
#endif

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "launcher/volume_walk.h"
#include "tests/support/fuzz_rng.h"

namespace {

using testfuzz::Rng;
using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// The model.

uint64_t Le(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

bool All(const uint8_t* p, size_t n, uint8_t v) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != v) return false;
  return true;
}

bool ModelVolumeHeader(const uint8_t* v, uint64_t available) {
  if (available < 72 || std::memcmp(v + 40, "_FVH", 4) != 0 || Le(v + 48, 2) != 72) return false;
  uint32_t sum = 0;
  for (size_t i = 0; i < 72; i += 2) sum += uint32_t(Le(v + i, 2));
  return (sum & 0xFFFF) == 0;
}

bool ModelFileHeader(const uint8_t* f) {
  uint32_t sum = 0;
  for (size_t i = 0; i < 24; ++i)
    if (i != 17 && i != 23) sum += f[i];
  return (sum & 0xFF) == 0 && !All(f, 16, 0xFF) && !All(f, 16, 0x00);
}

const uint8_t kNvFs[16] = {0x8D, 0x2B, 0xF1, 0xFF, 0x96, 0x76, 0x8B, 0x4C,
                           0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50};

bool ModelHolds(const uint8_t* v, uint64_t length, const uint8_t* name) {
  if (std::memcmp(v + 16, kNvFs, 16) == 0) return false;
  uint64_t at = 72;
  if (at + 4 <= length && std::memcmp(v + at, "$VSS", 4) == 0) return false;
  if (at + 24 > length) return false;
  for (bool first = true;; first = false) {
    const uint8_t* f = v + at;
    const bool pad = f[18] == 0xF0;
    bool skip;
    if (first) {
      if (!ModelFileHeader(f)) return false;
      skip = pad;
    } else {
      skip = pad && All(f, 16, 0xFF);
      if (!skip && !ModelFileHeader(f)) return false;
    }
    if (!skip && std::memcmp(f, name, 16) == 0) return true;
    uint64_t size;
    if (f[19] & 1) {
      if (at + 28 > length) return false;
      size = Le(f + 24, 4);
    } else {
      size = Le(f + 20, 3);
    }
    if (size < 24) return false;
    at += (size + 7) & ~uint64_t(7);
    if (at + 24 > length) return false;
  }
}

bool ModelFind(const Bytes& data, const uint8_t* name, uint32_t* offset, uint32_t* length) {
  uint64_t at = 0;
  while (at < data.size()) {
    const uint64_t available = data.size() - at;
    const uint8_t* v = data.data() + at;
    if (ModelVolumeHeader(v, available)) {
      const uint64_t fvLength = Le(v + 32, 8);
      if (fvLength >= 72 && fvLength <= available) {
        if (ModelHolds(v, fvLength, name)) {
          *offset = uint32_t(at);
          *length = uint32_t(fvLength);
          return true;
        }
        at += fvLength;
        continue;
      }
    }
    if (available <= 16) return false;
    at += 16;
  }
  return false;
}

// ---------------------------------------------------------------------------
// One search. Returns an empty string or what went wrong.

std::string CheckSearch(const Bytes& data, const uint8_t* nameBytes) {
  // Exactly the data's size on the heap: a read past it is caught.
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[data.empty() ? 1 : data.size()]);
  if (!data.empty()) std::memcpy(buffer.get(), data.data(), data.size());
  EFI_GUID name;
  std::memcpy(&name, nameBytes, sizeof(name));
  UINT32 offset = 0xA5A5A5A5, length = 0xA5A5A5A5;
  const bool found = FindVolumeWithFile(data.empty() ? nullptr : buffer.get(),
                                        static_cast<UINT32>(data.size()), &name, &offset, &length);
  if (!data.empty() && std::memcmp(buffer.get(), data.data(), data.size()) != 0)
    return "the data changed";
  uint32_t modelOffset = 0, modelLength = 0;
  const bool modelFound = ModelFind(data, nameBytes, &modelOffset, &modelLength);
  if (found != modelFound) return found ? "found a volume the model does not" : "missed a volume";
  if (!found) {
    if (offset != 0xA5A5A5A5 || length != 0xA5A5A5A5) return "outputs written without a find";
    return "";
  }
  if (offset != modelOffset || length != modelLength) return "another volume than the model's";
  if (uint64_t(offset) + length > data.size() || length < kFvHeaderLength)
    return "the volume found does not lie inside the data";
  if (!IsValidVolumeHeader(buffer.get() + offset, length)) return "the volume's header is invalid";
  if (!VolumeHoldsFile(buffer.get() + offset, length, &name)) return "the volume lacks the file";
  return "";
}

std::string CheckInput(const uint8_t* data, size_t size) {
  const Bytes bytes(data, data + size);
  std::string problem = CheckSearch(bytes, reinterpret_cast<const uint8_t*>(&gBlankVolumeFileGuid));
  if (problem.empty() && size >= 16) problem = CheckSearch(bytes, data);
  return problem;
}

}  // namespace

#ifdef FLASH_LIBFUZZER

#include "tests/support/fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return testfuzz::StopOnProblem("volume walk", CheckInput(data, size));
}

#else

namespace {

using testvolume::FfsFile;
using testvolume::VolumeBuilder;

testvolume::Name RandomName(Rng& rng) {
  if (rng.OneIn(2)) return testvolume::kBlankName;
  testvolume::Name n{};
  for (uint8_t& b : n) b = rng.OneIn(6) ? 0xFF : rng.Byte();
  return n;
}

// A data area of volumes, junk and damaged copies.
Bytes RandomArea(Rng& rng) {
  Bytes area;
  const size_t parts = 1 + rng.Below(4);
  for (size_t p = 0; p < parts; ++p) {
    if (rng.OneIn(4)) {
      Bytes junk(rng.Below(80), 0xFF);
      for (uint8_t& b : junk) b = rng.OneIn(2) ? 0xFF : rng.Byte();
      area.insert(area.end(), junk.begin(), junk.end());
      continue;
    }
    const uint64_t length = 72 + 8 * rng.Below(40);
    VolumeBuilder volume(length, rng.OneIn(6) ? testvolume::kNvDataFs : testvolume::kOrdinaryFs);
    if (rng.OneIn(5)) volume.File(FfsFile({}, 0xF0, 8));  // a first pad file
    const size_t files = rng.Below(4);
    for (size_t f = 0; f < files; ++f) {
      const uint32_t body = static_cast<uint32_t>(rng.Below(48));
      const bool large = rng.OneIn(6);
      std::optional<uint32_t> declared;
      if (rng.OneIn(6)) declared = static_cast<uint32_t>(rng.Below(0x1000000));
      volume.File(FfsFile(RandomName(rng), rng.OneIn(5) ? 0xF0 : 0x07, body, large, rng.OneIn(8),
                          declared));
    }
    if (rng.OneIn(8)) volume.Raw({'$', 'V', 'S', 'S'});
    Bytes bytes =
        volume.Build(rng.OneIn(6) ? std::optional<size_t>(rng.Below(length + 40)) : std::nullopt);
    if (rng.OneIn(6) && !bytes.empty())
      bytes[rng.Below(bytes.size())] ^= uint8_t(1 + rng.Below(255));
    area.insert(area.end(), bytes.begin(), bytes.end());
  }
  return area;
}

TEST(VolumeWalkFuzzTest, GeneratedAreasMatchTheModel) {
  Rng rng(0x5EEDF0F0);
  int found = 0;
  for (int i = 0; i < 3000; ++i) {
    const Bytes area = RandomArea(rng);
    ASSERT_EQ(CheckInput(area.data(), area.size()), "") << "case " << i;
    uint32_t o, l;
    found += ModelFind(area, testvolume::kBlankName.data(), &o, &l);
  }
  // The generator reaches volumes that hold the file, not only refusals.
  EXPECT_GT(found, 100);
}

TEST(VolumeWalkFuzzTest, SeedCorpusMatchesTheModel) {
  const auto files = testfuzz::ReadCorpus("volume_walk_fuzz_test");
  ASSERT_FALSE(files.empty()) << "no seed corpus";
  for (const auto& f : files) EXPECT_EQ(CheckInput(f.bytes.data(), f.bytes.size()), "") << f.name;
}

// Lengths at the edges: a volume that ends exactly at the data's end, one
// byte short, a file whose size runs to the volume's end, a large-file size
// field cut by the volume's end.
TEST(VolumeWalkFuzzTest, EdgeAreasMatchTheModel) {
  const Bytes cases[] = {
      {},
      Bytes(16, 0xFF),
      Bytes(17, 0xFF),
      VolumeBuilder(96).File(FfsFile(testvolume::kBlankName, 0x07, 0)).Build(),
      VolumeBuilder(96).File(FfsFile(testvolume::kBlankName, 0x07, 0)).Build(95),
      VolumeBuilder(100).File(FfsFile(testvolume::kBlankName, 0x07, 4, true)).Build(),
      VolumeBuilder(124)
          .File(FfsFile({1}, 0x07, 0, true, false, 0))
          .Raw(Bytes(4, 0))
          .File(FfsFile(testvolume::kBlankName, 0x07, 0))
          .Build(),
      VolumeBuilder(0).Build(72),
      VolumeBuilder(0xFFFFFFFFFFull).File(FfsFile(testvolume::kBlankName)).Build(200),
  };
  for (const Bytes& c : cases)
    EXPECT_EQ(CheckInput(c.data(), c.size()), "") << c.size() << " bytes";
}

}  // namespace

#endif
