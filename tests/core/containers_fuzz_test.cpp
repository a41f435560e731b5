// Fuzzing of the search for the payload containers in an input file
// (GetSecureImage) on files in heap buffers of exactly their size, under
// AddressSanitizer, on a virtual platform whose EC part holds 128 KiB.
// Each answer is compared with a model of the container format: the first
// BIOS tag, a 24-byte header inside the file, a DataSize within both the
// AreaSize and the file; then the first EC tag under the same rules, whose
// payload is taken only when its size is 64 KiB or 128 KiB (an EC image
// size the part can hold). A payload taken must be the file's bytes and
// nothing beyond it may be written; a refusal leaves the EC state alone.
//
// An input is the file; one in eight also runs padded with 128 KiB of
// zeros, so that an EC container near its end can hold a real payload.
//
// Built with -DFLASH_LIBFUZZER the file provides LLVMFuzzerTestOneInput;
// otherwise a fixed-seed run, the seed corpus and the edge cases.
#ifndef FLASH_LIBFUZZER
#include <gtest/gtest.h>

#include "tests/support/fuzz_corpus.h"
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/containers.h"
#include "console/efi_globals.h"
#include "sim/uefi/console_out.h"
#include "sim/uefi/testbed.h"
#include "sim/vfw/vfw_platform.h"
#include "smi/image_buffers.h"
#include "smi/smi_port.h"
#include "tests/support/fuzz_rng.h"
#include "tests/support/fuzz_rig.h"

namespace {

using testfuzz::Rng;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kUntouched = 0x5A;  // the EC buffer's fill between inputs

struct Rig : testfuzz::PlatformRig {
  std::string biosTag, ecTag;
};

// One test bed, platform and EC buffer for the whole run.
Rig& SharedRig() {
  static Rig* rig = [] {
    auto* r = new Rig();
    sim::vfw::PlatformConfig config;
    config.ec = sim::vfw::EcConfig{1, 0xFF};  // 64 KiB << 1
    r->Install(std::move(config));
    if (!FindSMICommadPort() || AllocateEcImageBuffer() != EFI_SUCCESS) __builtin_trap();
    std::memset(m_pbyEcImage, kUntouched, kEcImageBufferSize);
    RefreshContainerTags();
    r->biosTag.assign(reinterpret_cast<const char*>(g_sBiosImageContainer.Tag), 16);
    r->ecTag.assign(reinterpret_cast<const char*>(g_sEcImageContainer.Tag), 16);
    return r;
  }();
  return *rig;
}

// ---------------------------------------------------------------------------
// The model.

uint32_t Le32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
         uint32_t(b[at + 3]) << 24;
}

enum class Found { kAbsent, kBroken, kFound };

Found ModelContainer(const Bytes& file, const std::string& tag, uint32_t* offset, uint32_t* size) {
  // memmem rather than std::search: the model's own loops would dominate
  // the fuzzer's coverage work on the padded files.
  const void* at =
      file.empty() ? nullptr : ::memmem(file.data(), file.size(), tag.data(), tag.size());
  if (at == nullptr) return Found::kAbsent;
  const size_t tagAt = static_cast<size_t>(static_cast<const uint8_t*>(at) - file.data());
  if (file.size() - tagAt < 24) return Found::kBroken;
  const uint32_t area = Le32(file, tagAt + 16), data = Le32(file, tagAt + 20);
  if (data > area || data > file.size() - tagAt - 24) return Found::kBroken;
  *offset = static_cast<uint32_t>(tagAt + 24);
  *size = data;
  return Found::kFound;
}

// ---------------------------------------------------------------------------
// One file. Returns an empty string or what went wrong.

std::string CheckFile(const Bytes& file) {
  Rig& rig = SharedRig();
  m_bEcImageFound = FALSE;
  m_dwEcImageSize = 0;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[file.empty() ? 1 : file.size()]);
  if (!file.empty()) std::memcpy(buffer.get(), file.data(), file.size());
  UINT32 offset = 0xA5A5A5A5, size = 0xA5A5A5A5;
  const bool ok = GetSecureImage(buffer.get(), static_cast<UINT32>(file.size()), &offset, &size);
  rig.bed.conOut().ClearTranscript();
  rig.platform->ClearCalls();
  if (!file.empty() && std::memcmp(buffer.get(), file.data(), file.size()) != 0)
    return "the file changed";

  uint32_t biosOffset = 0, biosSize = 0, ecOffset = 0, ecSize = 0;
  bool expected = false;
  bool ecTaken = false;
  if (ModelContainer(file, rig.biosTag, &biosOffset, &biosSize) == Found::kFound) {
    switch (ModelContainer(file, rig.ecTag, &ecOffset, &ecSize)) {
      case Found::kAbsent:
        expected = true;
        break;
      case Found::kBroken:
        break;
      case Found::kFound:
        ecTaken = ecSize == 0x10000 || ecSize == 0x20000;
        expected = ecSize == 0 || ecTaken;
        break;
    }
  }
  if (ok != expected) return ok ? "accepted a file the model refuses" : "refused a sound file";
  if (ok && (offset != biosOffset || size != biosSize))
    return "another BIOS payload than the model's";
  if (ok && uint64_t(offset) + size > file.size()) return "the BIOS payload leaves the file";

  if (!ecTaken || !ok) {
    if (m_bEcImageFound || m_dwEcImageSize != 0) return "EC state set without an EC payload";
    for (size_t i = 0; i < 64; ++i)
      if (m_pbyEcImage[i] != kUntouched) return "EC buffer written without an EC payload";
    return "";
  }
  if (!m_bEcImageFound || m_dwEcImageSize != ecSize) return "the EC payload was not taken";
  std::string problem;
  if (std::memcmp(m_pbyEcImage, file.data() + ecOffset, ecSize) != 0)
    problem = "the EC buffer differs from the payload";
  else if (ecSize < kEcImageBufferSize && m_pbyEcImage[ecSize] != kUntouched)
    problem = "written past the EC payload";
  std::memset(m_pbyEcImage, kUntouched, ecSize);
  return problem;
}

std::string CheckInput(const uint8_t* data, size_t size) {
  Bytes file(data, data + size);
  std::string problem = CheckFile(file);
  if (problem.empty() && size > 0 && data[size - 1] % 8 == 0) {
    file.resize(size + 0x20000, 0);
    problem = CheckFile(file);
    if (!problem.empty()) problem += " (padded)";
  }
  return problem;
}

}  // namespace

#ifdef FLASH_LIBFUZZER

#include "tests/support/fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return testfuzz::StopOnProblem("containers", CheckInput(data, size));
}

#else

namespace {

void PutContainer(Bytes& file, size_t at, const std::string& tag, uint32_t area, uint32_t data) {
  if (file.size() < at + 24) file.resize(at + 24, 0);
  std::memcpy(file.data() + at, tag.data(), 16);
  for (int i = 0; i < 4; ++i) {
    file[at + 16 + i] = static_cast<uint8_t>(area >> (8 * i));
    file[at + 20 + i] = static_cast<uint8_t>(data >> (8 * i));
  }
}

uint32_t RandomSize(Rng& rng, uint32_t room) {
  switch (rng.Below(6)) {
    case 0:
      return 0;
    case 1:
      return room;
    case 2:
      return room + 1;
    case 3:
      return rng.OneIn(2) ? 0x10000 : 0x20000;
    case 4:
      return static_cast<uint32_t>(rng.Next());
    default:
      return static_cast<uint32_t>(rng.Below(room + 2));
  }
}

// Files with BIOS and EC containers at random places, some cut, some
// repeated, with sizes around the file's end.
Bytes RandomFile(Rng& rng) {
  const Rig& rig = SharedRig();
  Bytes file(rng.OneIn(4) ? rng.Below(0x24000) : rng.Below(0x1000), 0);
  for (uint8_t& b : file) b = rng.OneIn(4) ? rng.Byte() : 0;
  const size_t containers = rng.Below(4);
  for (size_t c = 0; c < containers; ++c) {
    const std::string& tag = rng.OneIn(2) ? rig.biosTag : rig.ecTag;
    const size_t at = rng.Below(file.size() + 1);
    const uint32_t room = static_cast<uint32_t>(file.size() > at + 24 ? file.size() - at - 24 : 0);
    const uint32_t data = RandomSize(rng, room);
    const uint32_t area = rng.OneIn(5) ? data - 1 : (rng.OneIn(2) ? data : 0x800000);
    PutContainer(file, at, tag, area, data);
  }
  if (rng.OneIn(8) && !file.empty()) file.resize(rng.Below(file.size()));  // a cut anywhere
  return file;
}

TEST(ContainersFuzzTest, GeneratedFilesMatchTheModel) {
  Rng rng(0x5EEDC047);
  for (int i = 0; i < 600; ++i) {
    const Bytes file = RandomFile(rng);
    ASSERT_EQ(CheckFile(file), "") << "case " << i << " (" << file.size() << " bytes)";
  }
}

TEST(ContainersFuzzTest, SeedCorpusMatchesTheModel) {
  const auto files = testfuzz::ReadCorpus("containers_fuzz_test");
  ASSERT_FALSE(files.empty()) << "no seed corpus";
  for (const auto& f : files) EXPECT_EQ(CheckInput(f.bytes.data(), f.bytes.size()), "") << f.name;
}

// Containers whose header or payload ends exactly at the file's end, one
// byte past it, or whose sizes wrap when added.
TEST(ContainersFuzzTest, EdgeFilesMatchTheModel) {
  const Rig& rig = SharedRig();
  struct Case {
    const char* what;
    size_t fileSize, at;
    uint32_t area, data;
    bool ec;  // an EC container after a sound BIOS one
  };
  const Case cases[] = {
      {"header ends at the file's end", 24, 0, 0, 0, false},
      {"header one byte short", 23, 0, 0, 0, false},
      {"payload ends at the file's end", 124, 0, 100, 100, false},
      {"payload one byte past", 123, 0, 100, 100, false},
      {"DataSize wraps with the offset", 100, 0, 0xFFFFFFFF, 0xFFFFFFF0, false},
      {"EC payload of 64 KiB at the end", 0x10000 + 24 + 48, 48, 0x10000, 0x10000, true},
      {"EC payload one byte short", 0x10000 + 24 + 47, 48, 0x10000, 0x10000, true},
      {"EC payload of 192 KiB", 0x30000 + 24 + 48, 48, 0x30000, 0x30000, true},
      {"EC payload larger than its area", 0x10000 + 24 + 48, 48, 0xFFFF, 0x10000, true},
  };
  for (const Case& c : cases) {
    Bytes file(std::max(c.fileSize, c.at + 24), 0x11);
    if (c.ec) {
      PutContainer(file, 0, rig.biosTag, 8, 8);
      PutContainer(file, c.at, rig.ecTag, c.area, c.data);
    } else {
      PutContainer(file, c.at, rig.biosTag, c.area, c.data);
    }
    file.resize(c.fileSize);
    EXPECT_EQ(CheckFile(file), "") << c.what;
  }
}

}  // namespace

#endif
