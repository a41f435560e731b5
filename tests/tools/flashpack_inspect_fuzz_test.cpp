// Fuzzing of `flashpack inspect` (flashpack::Inspect and its text and JSON
// reports) on files of any shape. Every report must describe the file as
// it is: each container's tag lies where it is listed, its state agrees
// with its header and the file's end, containers are listed in offset
// order, a carried core is exactly its container's payload, markers and
// BVDT records lie inside their level, volumes inside the BIOS image, and
// the JSON report is one valid document whose sizes are the file's.
//
// An input is the file. Built with -DFLASH_LIBFUZZER the file provides
// LLVMFuzzerTestOneInput; otherwise a fixed-seed run, the seed corpus and
// the edge cases.
#ifndef FLASH_LIBFUZZER
#include <gtest/gtest.h>

#include "tests/support/fuzz_corpus.h"
#endif

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/fuzz_rng.h"
#include "tools/flashpack/inspect.h"

namespace {

using flashpack::ByteView;
using flashpack::ContainerState;
using testfuzz::Rng;

std::string CheckLevel(ByteView file, const flashpack::Level& level) {
  if (level.base > file.size() || level.size > file.size() - level.base)
    return "a level outside the file";
  const ByteView data = file.subspan(level.base, level.size);
  size_t previous = 0;
  for (const flashpack::ContainerReport& r : level.containers) {
    const flashpack::Container& c = r.container;
    const std::string_view tag = flashpack::Sig(c.id).bytes;
    if (c.offset < previous) return "containers out of offset order";
    previous = c.offset;
    if (c.offset + tag.size() > data.size() ||
        std::memcmp(data.data() + c.offset, tag.data(), tag.size()) != 0)
      return "a container where its tag is not";
    const bool headerFits = c.offset + flashpack::kContainerHeaderSize <= data.size();
    if ((c.state == ContainerState::kTruncatedHeader) == headerFits)
      return "a header called cut that fits, or the reverse";
    if (!headerFits) continue;
    if (c.areaSize != flashpack::ReadU32(data, c.offset + 16) ||
        c.dataSize != flashpack::ReadU32(data, c.offset + 20))
      return "sizes other than the header's";
    const bool areaFits = uint64_t{c.areaSize} <= data.size() - c.DataOffset();
    const ContainerState expected = !areaFits                 ? ContainerState::kAreaPastEnd
                                    : c.dataSize > c.areaSize ? ContainerState::kDataExceedsArea
                                                              : ContainerState::kOk;
    if (c.state != expected) return "a container's state differs from its header";
    if (r.bvdt && (r.bvdtOffset + flashpack::kBvdtSignature.size() > c.dataSize ||
                   std::memcmp(data.data() + c.DataOffset() + r.bvdtOffset, "$BVDT", 5) != 0))
      return "a container's BVDT record not where it is listed (at " +
             std::to_string(r.bvdtOffset) + " of a payload of " + std::to_string(c.dataSize) +
             " bytes at " + std::to_string(level.base + c.DataOffset()) + ")";
    if (r.layout)
      for (const flashpack::FirmwareVolume& v : r.layout->volumes)
        if (v.offset > c.dataSize || v.length > c.dataSize - v.offset)
          return "a volume outside the BIOS image";
    for (const flashpack::Level& n : r.nested) {
      if (c.state != ContainerState::kOk || n.base != level.base + c.DataOffset() ||
          n.size != c.dataSize)
        return "a carried core other than its container's payload";
      const std::string problem = CheckLevel(file, n);
      if (!problem.empty()) return problem;
    }
  }
  for (const flashpack::MarkerReport& m : level.markers) {
    const std::string_view bytes = flashpack::Sig(m.id).bytes;
    if (m.offset + bytes.size() > data.size() ||
        std::memcmp(data.data() + m.offset, bytes.data(), bytes.size()) != 0)
      return "a marker where its bytes are not (" + std::string(flashpack::Sig(m.id).name) +
             " at " + std::to_string(m.offset) + " of a level at " + std::to_string(level.base) +
             ", " + std::to_string(level.size) + " bytes)";
  }
  if (level.bvdt && level.bvdt->offset > data.size()) return "a BVDT record outside the file";
  if (level.layout)
    for (const flashpack::FirmwareVolume& v : level.layout->volumes)
      if (v.offset > data.size() || v.length > data.size() - v.offset)
        return "a volume outside the file";
  return "";
}

std::string CheckFile(const std::vector<uint8_t>& bytes) {
  const ByteView file(bytes.data(), bytes.size());
  const flashpack::Level level = flashpack::Inspect(file);
  if (level.base != 0 || level.size != bytes.size()) return "the top level is not the whole file";
  std::string problem = CheckLevel(file, level);
  if (!problem.empty()) return problem;

  const std::string text = flashpack::InspectText("input.bin", level);
  if (text.rfind("input.bin: ", 0) != 0) return "the text report does not start with the file";
  const std::string report = flashpack::InspectJson("input.bin", level);
  const nlohmann::json j = nlohmann::json::parse(report, nullptr, false);
  if (j.is_discarded()) return "the JSON report is no valid document";
  if (!j.is_object() || j.value("size", uint64_t{0}) != bytes.size() ||
      j.value("file", std::string()) != "input.bin" || !j["containers"].is_array() ||
      j["containers"].size() != level.containers.size())
    return "the JSON report does not describe the file";
  if (!j["problems"].is_array() || j["problems"].size() != level.problems.size())
    return "the JSON report's problems differ";
  return "";
}

}  // namespace

#ifdef FLASH_LIBFUZZER

#include "tests/support/fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return testfuzz::StopOnProblem("flashpack inspect",
                                 CheckFile(std::vector<uint8_t>(data, data + size)));
}

#else

namespace {

// Files of tags, markers, BVDT signatures and volume headers at random
// places, with header sizes around the file's end.
std::vector<uint8_t> RandomFile(Rng& rng) {
  std::vector<uint8_t> file(rng.Below(0x3000));
  for (uint8_t& b : file) b = rng.OneIn(4) ? rng.Byte() : 0xFF;
  const size_t pieces = rng.Below(8);
  for (size_t p = 0; p < pieces && !file.empty(); ++p) {
    const size_t at = rng.Below(file.size());
    std::string piece;
    if (rng.OneIn(4)) {
      piece = std::string(rng.OneIn(2) ? "$BVDT" : "_FVH");
    } else {
      piece = std::string(flashpack::Sig(flashpack::SigId(rng.Below(flashpack::kSigCount))).bytes);
      const uint32_t room = static_cast<uint32_t>(file.size() - std::min(file.size(), at + 24));
      const uint32_t sizes[] = {0, room, room + 1, static_cast<uint32_t>(rng.Below(room + 1)),
                                static_cast<uint32_t>(rng.Next())};
      const uint32_t area = sizes[rng.Below(5)], data = rng.OneIn(2) ? area : sizes[rng.Below(5)];
      for (int i = 0; i < 4; ++i) piece += static_cast<char>(area >> (8 * i));
      for (int i = 0; i < 4; ++i) piece += static_cast<char>(data >> (8 * i));
    }
    for (size_t i = 0; i < piece.size() && at + i < file.size(); ++i)
      file[at + i] = static_cast<uint8_t>(piece[i]);
  }
  return file;
}

TEST(FlashpackInspectFuzzTest, GeneratedFilesAreDescribedAsTheyAre) {
  Rng rng(0x5EED1A5C);
  for (int i = 0; i < 1500; ++i) {
    const std::vector<uint8_t> file = RandomFile(rng);
    ASSERT_EQ(CheckFile(file), "") << "case " << i << " (" << file.size() << " bytes)";
  }
}

// Files at the edges of a carried core: signatures that start inside its
// payload and end past it belong to the file around it.
TEST(FlashpackInspectFuzzTest, EdgeFilesAreDescribedAsTheyAre) {
  const auto sig = [](flashpack::SigId id) { return std::string(flashpack::Sig(id).bytes); };
  const auto u32 = [](uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
    return s;
  };
  const std::string core = sig(flashpack::kDriverImageTag);
  struct Case {
    const char* what;
    std::string file;
  };
  const Case cases[] = {
      {"a marker across the carried core's end", core + u32(40) + u32(40) + std::string(35, 'c') +
                                                     sig(flashpack::kDriverVersionMarker) + "1.0"},
      {"a tag across the carried core's end",
       core + u32(40) + u32(40) + std::string(30, 'c') + sig(flashpack::kBiosImageTag) + u32(0)},
      {"a tag whose header crosses the carried core's end",
       core + u32(40) + u32(40) + std::string(20, 'c') + sig(flashpack::kBiosImageTag) + u32(0) +
           u32(0)},
      {"a marker that ends exactly at the carried core's end",
       core + u32(40) + u32(40) + std::string(30, 'c') + sig(flashpack::kDriverVersionMarker)},
  };
  // Two BIOS containers, one inside the other's payload, that both hold one
  // BVDT record: each lists it at its own offset.
  const std::string bios = sig(flashpack::kBiosImageTag);
  const std::string bvdt = "$BVDT" + std::string(300, 'b');
  const std::string inner = bios + u32(320) + u32(320) + std::string(10, 'i') + bvdt;
  const std::string stacked = bios + u32(400) + u32(400) + std::string(7, 'o') + inner;
  const std::vector<uint8_t> twoBios(stacked.begin(), stacked.end() + 0);
  std::vector<uint8_t> padded = twoBios;
  padded.resize(24 + 400, 'p');
  EXPECT_EQ(CheckFile(padded), "") << "one BVDT record in two payloads";
  for (const Case& c : cases) {
    const std::string file = c.file + std::string(40, 'p');
    EXPECT_EQ(CheckFile(std::vector<uint8_t>(file.begin(), file.end())), "") << c.what;
  }
}

TEST(FlashpackInspectFuzzTest, SeedCorpusIsDescribedAsItIs) {
  const auto files = testfuzz::ReadCorpus("flashpack_inspect_fuzz_test");
  ASSERT_FALSE(files.empty()) << "no seed corpus";
  for (const auto& f : files) EXPECT_EQ(CheckFile(f.bytes), "") << f.name;
}

}  // namespace

#endif
