// Deterministic fuzzing of the package parser: a fixed-seed generator of
// hostile packages (sound packages with offsets, sizes, counts, names and
// verify codes changed to edge and random values, cut at any length,
// signatures repeated or left half at the end) fed from heap buffers of
// exactly their size, under AddressSanitizer. Every answer of
// LoadPackageFD and GetResourceFile is compared with a plain model of the
// block layout computed here.
//
// Built with -DFLASH_LIBFUZZER (and -fsanitize=fuzzer) the file instead
// provides LLVMFuzzerTestOneInput, which runs the same checks on each
// input, with the image name chosen by its first byte, and for one in
// sixteen also on a generated package seeded by the input.
#ifndef FLASH_LIBFUZZER
#include <gtest/gtest.h>

#include "tests/support/driver_state_fixture.h"
#endif

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "console/log.h"
#include "core/module_state.h"
#include "console/efi_globals.h"
#include "image/package.h"
#include "sim/uefi/file_system.h"
#include "sim/uefi/testbed.h"
#include "tests/support/fuzz_rng.h"
#include "tests/support/package_builder.h"
#include "tests/support/fuzz_rig.h"
#include "tests/support/wide_text.h"
#include "tests/support/package_damage.h"

namespace {

using test_package::Bytes;

constexpr EFI_STATUS kNoMatch = 0x8000000000000004ull;
constexpr EFI_STATUS kNoRomPack = 0x800000000000000bull;
const char* const kNames[] = {"a.bin", "b.bin", "c.bin", "", "zz.bin"};
constexpr const char* kResourceName = "me.bin";

using testfuzz::Rng;

// ---------------------------------------------------------------------------
// The model of the layout.

size_t Find(const Bytes& b, const std::string& p, size_t from = 0) {
  if (from > b.size()) return std::string::npos;
  const auto at = std::search(b.begin() + from, b.end(), p.begin(), p.end());
  return at == b.end() ? std::string::npos : static_cast<size_t>(at - b.begin());
}

uint64_t Le32(const Bytes& b, size_t at) {
  return uint64_t(b[at]) | uint64_t(b[at + 1]) << 8 | uint64_t(b[at + 2]) << 16 |
         uint64_t(b[at + 3]) << 24;
}

// A block's file name: up to its NUL or 63 characters; false when the
// buffer ends first. *End: behind the name.
bool Name(const Bytes& b, size_t at, std::string* name, size_t* end) {
  name->clear();
  for (size_t i = at; name->size() < 63; ++i) {
    if (i >= b.size()) return false;
    if (b[i] == 0) {
      *end = i + 1;
      return true;
    }
    *name += static_cast<char>(b[i]);
  }
  *end = at + 63;
  return true;
}

struct Choice {
  EFI_STATUS status = EFI_SUCCESS;
  std::string image;
};

Choice Corrupt() {
  return {EFI_VOLUME_CORRUPTED, ""};
}

// An empty range overlaps nothing.
bool Overlap(uint64_t s, uint64_t e, uint64_t hs, uint64_t he) {
  return s < e && s < he && hs < e;
}

Choice ModelLoad(const Bytes& b, const std::string& fd) {
  const size_t rom = Find(b, "$ROM_PACK");
  if (rom == std::string::npos) return {kNoRomPack, ""};
  if (rom + 17 > b.size()) return Corrupt();
  const uint64_t start = rom + Le32(b, rom + 9), size = Le32(b, rom + 13);
  // An image of size 0 is an empty copy, wherever its offset points.
  if (size != 0 && (start < rom + 17 || start + size > b.size())) return Corrupt();
  const Choice first = {
      EFI_SUCCESS,
      size == 0 ? std::string() : std::string(b.begin() + start, b.begin() + start + size)};
  const size_t ext = Find(b, "$EXT_PACK");
  if (ext == std::string::npos) return first;
  std::string firstName;
  size_t extEnd = 0;
  if (ext + 14 > b.size() || !Name(b, ext + 14, &firstName, &extEnd)) return Corrupt();
  const unsigned count = b[ext + 13];
  if (fd == firstName || fd.empty() || count == 1)
    return Overlap(start, start + size, ext, extEnd) ? Corrupt() : first;
  for (unsigned n = 1; n + 1 <= count && n <= 99; ++n) {
    char sign[16];
    std::snprintf(sign, sizeof(sign), "$ROM_P%02u_", n);
    const size_t at = Find(b, sign);
    if (at == std::string::npos) continue;
    std::string name;
    size_t end = 0;
    if (at + 17 > b.size() || !Name(b, at + 17, &name, &end)) return Corrupt();
    if (name != fd) continue;
    const uint64_t s = at + Le32(b, at + 9), z = Le32(b, at + 13);
    if (z == 0) return {EFI_SUCCESS, ""};
    if (s < end || s + z > b.size() || Overlap(s, s + z, rom, rom + 17) ||
        Overlap(s, s + z, ext, extEnd))
      return Corrupt();
    return {EFI_SUCCESS, std::string(b.begin() + s, b.begin() + s + z)};
  }
  return {kNoMatch, ""};
}

using testtext::Lower;

// The resource kResourceName: found (and its data) or not; a hostile
// block before the first valid one of the name gives nothing, a block
// behind it is not read.
bool ModelResource(const Bytes& b, std::string* data) {
  uint64_t previousEnd = 0;
  bool matched = false;
  for (size_t from = 1; from < b.size();) {
    const size_t at = Find(b, "$EXT_RESRC", from);
    if (at == std::string::npos) break;
    from = at + 1;
    if (at + 64 > b.size()) return false;
    if ((b[at + 10] | b[at + 11] << 8) != 0x55AA) continue;
    const auto name = b.begin() + at + 16;
    const auto nul = std::find(name, name + 48, 0);
    if (nul == name + 48) return false;
    const uint64_t end = at + 64 + Le32(b, at + 12);
    if (end > b.size() || at < previousEnd) return false;
    previousEnd = end;
    if (Lower(std::string(name, nul)) == kResourceName) {
      matched = true;
      data->assign(b.begin() + at + 64, b.begin() + end);
      break;
    }
  }
  return matched;
}

// ---------------------------------------------------------------------------
// The checks: "" when the core answered as the model says.

std::string CheckLoad(const Bytes& input, const std::string& fd) {
  // A heap buffer of exactly the package's size, so that any read past its
  // end is caught.
  std::unique_ptr<UINT8[]> package(new UINT8[input.size() ? input.size() : 1]);
  if (!input.empty()) std::memcpy(package.get(), input.data(), input.size());
  std::vector<CHAR16> name(fd.begin(), fd.end());
  name.push_back(0);
  VOID* image = nullptr;
  UINT32 size = 0;
  const EFI_STATUS status =
      LoadPackageFD(package.get(), static_cast<UINT32>(input.size()), name.data(), &image, &size);
  const std::string got = image ? std::string(static_cast<char*>(image), size) : "";
  if (image != nullptr) gBS->FreePool(image);
  const Choice want = ModelLoad(input, fd);
  if (status != want.status) return "LoadPackageFD status for '" + fd + "'";
  if ((image != nullptr) != (status == EFI_SUCCESS)) return "image without success";
  if (got != want.image) return "LoadPackageFD image for '" + fd + "'";
  return "";
}

std::string CheckResource(sim::TestBed& bed, const Bytes& input) {
  const std::filesystem::path out = std::filesystem::path(bed.fs().Root()) / kResourceName;
  std::filesystem::remove(out);
  bed.fs().WriteHostFile("pkg.efi", test_package::Text(input));
  CHAR16 app[] = {'p', 'k', 'g', '.', 'e', 'f', 'i', 0};
  SetApplicationName(app);
  CHAR8 name[] = "me.bin";
  const bool saved = GetResourceFile(name) == TRUE;
  std::string want;
  const bool found = ModelResource(input, &want);
  if (saved != found) return "GetResourceFile result";
  if (bed.fs().HostFileExists(kResourceName) != found) return "resource file written on refusal";
  if (found && bed.fs().ReadHostFile(kResourceName) != want) return "resource content";
  return "";
}

// ---------------------------------------------------------------------------
// The generator.

uint32_t EdgeValue(Rng& rng, size_t packageSize) {
  switch (rng.Below(7)) {
    case 0:
      return 0;
    case 1:
      return 0xFFFFFFFFu;
    case 2:
      return 0x80000000u;
    case 3:
      return static_cast<uint32_t>(packageSize);
    case 4:
      return static_cast<uint32_t>(rng.Below(packageSize + 2));
    case 5:
      return static_cast<uint32_t>(rng.Below(24));
    default:
      return static_cast<uint32_t>(rng.Next());
  }
}

Bytes HostilePackage(Rng& rng) {
  test_package::Package p;
  p.first = {"a.bin", std::string(1 + rng.Below(40), 'A')};
  const size_t further = rng.Below(4);
  for (size_t i = 0; i < further; ++i)
    p.further.push_back({std::string(1, static_cast<char>('b' + i)) + ".bin",
                         std::string(1 + rng.Below(30), static_cast<char>('B' + i))});
  p.withExtPack = !rng.OneIn(6);
  if (rng.OneIn(4)) p.biosCount = static_cast<int>(rng.Below(256));
  if (rng.OneIn(2)) p.ini = "[x]\r\n";
  const size_t resources = rng.Below(4);
  const char* names[] = {"me.bin", "ME.BIN", "tool.efi", "me.bi"};
  for (size_t i = 0; i < resources; ++i) {
    test_package::Resource r{names[rng.Below(4)], std::string(rng.Below(20), 'r')};
    if (rng.OneIn(5)) r.verifyCode = static_cast<uint16_t>(rng.Next());
    p.resources.push_back(r);
  }
  test_package::Layout l;
  Bytes b = test_package::Build(p, &l);
  test_package::Damage(rng, p, l, b, EdgeValue);
  return b;
}

}  // namespace

#ifdef FLASH_LIBFUZZER

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sim::TestBed* bed = &testfuzz::SharedBed();
  ResetPackageState();
  const Bytes input(data, data + size);
  const std::string name = size > 0 ? kNames[data[0] % 5] : "";
  if (!CheckLoad(input, name).empty()) __builtin_trap();
  if (!CheckResource(*bed, input).empty()) __builtin_trap();
  // One input in sixteen (by its first byte) also seeds the generator, so
  // the run reaches packages with every block in place.
  if (size >= 9 && (data[0] & 0xF0) == 0xB0) {
    uint64_t seed = 0;
    std::memcpy(&seed, data + 1, sizeof(seed));
    Rng rng(seed);
    const Bytes generated = HostilePackage(rng);
    if (!CheckLoad(generated, name).empty()) __builtin_trap();
    if (!CheckResource(*bed, generated).empty()) __builtin_trap();
  }
  return 0;
}

#else

namespace {

class PackageFuzzTest : public DriverStateTest {};

TEST_F(PackageFuzzTest, PackagesOfAnyShapeAreReadAsTheLayoutSays) {
  Rng rng(0x9AC4);
  size_t chosen = 0, refused = 0, saved = 0;
  for (int i = 0; i < 2000; ++i) {
    if (i % 32 == 0) SetEnableDbgLog(4);  // the log lines and dumps too, now and then
    const Bytes package = HostilePackage(rng);
    const std::string name = kNames[rng.Below(5)];
    ASSERT_EQ(CheckLoad(package, name), "") << "input " << i << " of " << package.size();
    ASSERT_EQ(CheckResource(Bed(), package), "") << "input " << i << " of " << package.size();
    const Choice c = ModelLoad(package, name);
    if (c.status == EFI_SUCCESS) ++chosen;
    if (c.status == EFI_VOLUME_CORRUPTED) ++refused;
    std::string data;
    if (ModelResource(package, &data)) ++saved;
    if (i % 32 == 0) ResetModuleStates();
  }
  // The generator reaches both sound and refused packages.
  EXPECT_GT(chosen, 0u);
  EXPECT_GT(refused, 0u);
  EXPECT_GT(saved, 0u);
}

}  // namespace

#endif
