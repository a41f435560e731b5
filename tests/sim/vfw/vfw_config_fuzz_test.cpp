// Fuzzing of the virtual platform's JSON description (ParsePlatformJson).
// A document is either refused with a ConfigError that names the platform
// field, or gives a description that passes its own validation and whose
// derived parts agree with it: the erase blocks cover the part exactly,
// the reported block map covers it in entries of at most FFFFh blocks, the
// reported size index names the part's size, and a small part builds into
// a platform with a ROM of that size. No other exception may escape.
//
// An input is the document. Image paths are taken from an empty directory.
//
// Built with -DFLASH_LIBFUZZER the file provides LLVMFuzzerTestOneInput;
// otherwise a fixed-seed run, the seed corpus and the edge cases.
#ifndef FLASH_LIBFUZZER
#include <gtest/gtest.h>

#include "tests/support/fuzz_corpus.h"
#endif

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/vfw/vfw_config.h"
#include "sim/vfw/vfw_platform.h"
#include "tests/support/fuzz_rng.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_bytes.h"

namespace {

using testfuzz::Rng;
namespace vfw = sim::vfw;

// An empty directory of this run, removed when the run ends.
const std::filesystem::path& EmptyDirectory() {
  static const testfs::TempDir dir("vfw_config_fuzz_empty");
  return dir.Path();
}

std::string CheckConfig(const vfw::PlatformConfig& c) {
  try {
    vfw::ValidatePlatform(c);
  } catch (const vfw::ConfigError& e) {
    return std::string("a parsed description fails its validation: ") + e.what();
  }
  uint64_t covered = 0;
  for (const vfw::BlockRun& run : vfw::EffectiveBlocks(c.flash)) {
    if (run.size == 0 || run.count == 0) return "an empty run of erase blocks";
    covered += uint64_t{run.size} * run.count;
  }
  if (covered != c.flash.size) return "the erase blocks do not cover the part";
  if (c.flash.reportedBlockMap.empty()) {
    uint64_t reported = 0;
    for (const vfw::ReportedMapEntry& e : vfw::ReportedBlockMap(c.flash)) {
      if (e.count == 0 || e.units == 0) return "an empty entry in the reported block map";
      reported += uint64_t{e.units} * 256 * e.count;
    }
    if (reported != c.flash.size) return "the reported block map does not cover the part";
  }
  if (!c.flash.sizeIndex) {
    const uint8_t index = vfw::ReportedSizeIndex(c.flash);
    if (index != 0xFF ? index > 8 || (0x10000u << index) != c.flash.size : [&] {
          for (uint32_t i = 0; i <= 8; ++i)
            if ((0x10000u << i) == c.flash.size) return true;
          return false;
        }())
      return "the reported size index does not name the part's size";
  }
  if (c.flash.size <= 0x100000) {
    const vfw::VirtualPlatform platform(c);
    if (platform.RomSize() != c.flash.size || platform.Rom().size() != c.flash.size)
      return "the platform's ROM is not the part's size";
  }
  return "";
}

// Returns an empty string or what went wrong; *Parsed tells which way it went.
std::string CheckDocument(const std::string& text, bool* parsed = nullptr) {
  if (parsed != nullptr) *parsed = false;
  vfw::PlatformConfig config;
  try {
    config = vfw::ParsePlatformJson(text, EmptyDirectory());
  } catch (const vfw::ConfigError& e) {
    const std::string what = e.what();
    if (what.rfind("platform", 0) != 0) return "an error that names no platform field: " + what;
    return "";
  } catch (const std::exception& e) {
    return std::string("an exception other than ConfigError: ") + e.what();
  }
  if (parsed != nullptr) *parsed = true;
  return CheckConfig(config);
}

}  // namespace

#ifdef FLASH_LIBFUZZER

#include "tests/support/fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return testfuzz::StopOnProblem(
      "platform JSON", CheckDocument(std::string(reinterpret_cast<const char*>(data), size)));
}

#else

namespace {

using testbytes::ReadText;

// Byte-level mutations of the sample descriptions.
std::string Mutate(Rng& rng, std::string text) {
  static const char* const kInserts[] = {"0",       "-1",         "4294967296", "1e400", "\"0x10\"",
                                         "null",    "[]",         "{}",         ",",     "\"",
                                         "\\u0000", "\"size\":1", "true",       "0x",    "]"};
  const size_t mutations = 1 + rng.Below(4);
  for (size_t m = 0; m < mutations && !text.empty(); ++m) {
    const size_t at = rng.Below(text.size());
    switch (rng.Below(4)) {
      case 0:
        text.insert(at, kInserts[rng.Below(std::size(kInserts))]);
        break;
      case 1:
        text.erase(at, 1 + rng.Below(8));
        break;
      case 2:
        text[at] = static_cast<char>(rng.Byte());
        break;
      default:
        text.resize(at);
        break;
    }
  }
  return text;
}

std::vector<std::string> Samples() {
  std::vector<std::string> samples;
  for (const char* dir : {"sim/platforms", "tests/platforms"})
    for (const auto& item :
         std::filesystem::directory_iterator(std::filesystem::path(FLASH_SOURCE_DIR) / dir))
      if (item.path().extension() == ".json") samples.push_back(ReadText(item.path()));
  return samples;
}

TEST(VfwConfigFuzzTest, MutatedSamplesAreRefusedOrSound) {
  const std::vector<std::string> samples = Samples();
  ASSERT_FALSE(samples.empty());
  Rng rng(0x5EED1501);
  bool parsed = false, refused = false;
  for (int i = 0; i < 1500; ++i) {
    const std::string text = Mutate(rng, samples[rng.Below(samples.size())]);
    bool ok = false;
    ASSERT_EQ(CheckDocument(text, &ok), "") << "case " << i << ":\n" << text;
    (ok ? parsed : refused) = true;
  }
  EXPECT_TRUE(parsed && refused) << "the mutations reach both outcomes";
}

TEST(VfwConfigFuzzTest, SeedCorpusIsRefusedOrSound) {
  const auto files = testfuzz::ReadCorpus("vfw_config_fuzz_test");
  ASSERT_FALSE(files.empty()) << "no seed corpus";
  for (const auto& f : files)
    EXPECT_EQ(CheckDocument(std::string(f.bytes.begin(), f.bytes.end())), "") << f.name;
}

// Documents at the edges of the number and size rules.
TEST(VfwConfigFuzzTest, EdgeDocumentsAreRefusedOrSound) {
  const std::string cases[] = {
      "",
      "{}",
      "[]",
      "{\"flash\": {\"size\": 65536}}",
      "{\"flash\": {\"size\": 65535}}",
      "{\"flash\": {\"size\": \"0x4000000\", \"blockSize\": \"0x10000\"}}",
      "{\"flash\": {\"size\": \"0x4000001\"}}",
      "{\"flash\": {\"size\": 65536, \"blocks\": [{\"size\": 256, \"count\": 256}]}}",
      "{\"flash\": {\"size\": 65536, \"blocks\": [{\"size\": 256, \"count\": 255}]}}",
      "{\"flash\": {\"size\": 65536, \"blockSize\": 0}}",
      "{\"flash\": {\"size\": 1e3}}",
      "{\"flash\": {\"size\": 18446744073709551616}}",
      "{\"flash\": {\"size\": -65536}}",
      "{\"flash\": {\"imagePath\": \"missing.bin\"}}",
      "{\"flash\": {\"image\": \"zz\"}}",
      "{\"name\": \"a\", \"name\": \"b\"}",
      "{\"interface\": {\"commandFilter\": {\"table\": [1], \"offset\": 117}}}",
      std::string(2000, '['),
  };
  for (const std::string& c : cases) EXPECT_EQ(CheckDocument(c), "") << c.substr(0, 80);
}

}  // namespace

#endif
