// Fuzzing of the firmware's command filter block: the search of an answer
// buffer for it (KeepFilterBlock, from heap buffers of exactly the input's
// size) and the interface-status call that hands it the 10h answer
// (FuncOlmic_10h, on a virtual platform built from the input). Each kept
// block is compared with a model of the block format: the first "$CMDFILT",
// a total length of at least 12 bytes that stays inside the buffer, the
// table after the 12-byte header; a block that breaks these rules leaves
// the earlier one in force. The copy for the command-line check must carry
// the table's length and bytes, and the table's bits answer as the model's.
//
// An input is: a mode byte; in even modes the answer buffer itself; in odd
// modes the 10h answer: permission, major and minor version, the block's
// offset, whether a length is declared, the declared length (4 bytes) and
// the table.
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
#include <optional>
#include <string>
#include <vector>

#include "console/efi_globals.h"
#include "settings/command_line_filter.h"
#include "settings/filter_block.h"
#include "sim/uefi/console_out.h"
#include "sim/uefi/memory.h"
#include "sim/uefi/testbed.h"
#include "sim/vfw/vfw_platform.h"
#include "smi/interface_status.h"
#include "smi/smi_port.h"
#include "tests/support/fuzz_rng.h"
#include "tests/support/fuzz_rig.h"

namespace {

using testfuzz::Rng;
using Bytes = std::vector<uint8_t>;

using testfuzz::SharedBed;

// The table of the kept block, through the copy the command-line check
// gets; nothing when no block is kept.
std::optional<Bytes> KeptTable(std::string* problem) {
  UINT8* copy = nullptr;
  GetFilterTable(&copy);
  if (copy == nullptr) return std::nullopt;
  const UINT32 length = FilterTableLength(copy);
  Bytes table(copy + kFilterBlockHeaderSize, copy + kFilterBlockHeaderSize + length);
  if (std::memcmp(copy, "$CMDFILT", 8) != 0) *problem = "the copy lost its signature";
  for (UINT32 byte = 0; byte < length + 2 && problem->empty(); ++byte)
    for (UINT32 bit = 0; bit < 8; ++bit) {
      const bool model = byte < length && ((table[byte] >> bit) & 1) != 0;
      if (bool(IsFilterBitPermitted(copy + kFilterBlockHeaderSize, length, byte, bit)) != model)
        *problem = "a table bit answers other than the table";
    }
  gBS->FreePool(copy);
  return table;
}

// The block a buffer holds by the format, or nothing.
std::optional<Bytes> ModelTable(const Bytes& buffer) {
  static const char kSignature[] = "$CMDFILT";
  const auto at = std::search(buffer.begin(), buffer.end(), kSignature, kSignature + 8);
  if (at == buffer.end()) return std::nullopt;
  const size_t offset = static_cast<size_t>(at - buffer.begin());
  if (buffer.size() - offset < kFilterBlockHeaderSize) return std::nullopt;
  const uint32_t length = uint32_t(buffer[offset + 8]) | uint32_t(buffer[offset + 9]) << 8 |
                          uint32_t(buffer[offset + 10]) << 16 | uint32_t(buffer[offset + 11]) << 24;
  if (length < kFilterBlockHeaderSize || length > buffer.size() - offset) return std::nullopt;
  return Bytes(at + kFilterBlockHeaderSize, at + length);
}

const Bytes kEarlierTable = {0xA5};

// Keeps a known block, then the buffer's: the buffer's block, or the
// known one when the buffer holds none by the rules.
std::string CheckBuffer(const Bytes& buffer) {
  const size_t poolBefore = SharedBed().memory().LivePoolBlocks();
  ResetFilterBlockState();
  const Bytes earlier = {'$', 'C', 'M', 'D', 'F', 'I', 'L', 'T', 13, 0, 0, 0, kEarlierTable[0]};
  if (!KeepFilterBlock(earlier.data(), static_cast<UINT32>(earlier.size())))
    return "a sound block was not kept";
  std::unique_ptr<uint8_t[]> copy(new uint8_t[buffer.empty() ? 1 : buffer.size()]);
  if (!buffer.empty()) std::memcpy(copy.get(), buffer.data(), buffer.size());
  const bool kept = KeepFilterBlock(copy.get(), static_cast<UINT32>(buffer.size()));
  const std::optional<Bytes> expected = ModelTable(buffer);
  if (kept != expected.has_value()) return kept ? "kept a broken block" : "ignored a sound block";
  std::string problem;
  const std::optional<Bytes> table = KeptTable(&problem);
  if (!problem.empty()) return problem;
  if (!table || *table != expected.value_or(kEarlierTable))
    return "the kept table differs from the model";
  ResetFilterBlockState();
  if (SharedBed().memory().LivePoolBlocks() != poolBefore) return "pool left allocated";
  return "";
}

// The 10h answer of a platform built from the input.
struct Answer {
  uint8_t permission = 1, major = 0x18, minor = 0x08;
  uint32_t offset = 40;
  std::optional<uint32_t> declared;
  Bytes table;
};

std::string CheckAnswer(const Answer& a) {
  sim::TestBed& bed = SharedBed();
  sim::vfw::PlatformConfig c;
  c.flash.size = sim::vfw::kMinFlashSize;  // a small part: a platform is built per answer
  c.interface.permission = a.permission;
  c.interface.majorVersion = a.major;
  c.interface.minorVersion = a.minor;
  c.interface.vendorId = 0x1A5C;
  c.interface.commandFilter = sim::vfw::CommandFilterConfig{a.table, a.offset, a.declared};
  // The platform answering now; the one before it goes once this one is in.
  static std::unique_ptr<sim::vfw::VirtualPlatform> current;
  auto platform = std::make_unique<sim::vfw::VirtualPlatform>(std::move(c));  // fits: AnswerOf
  platform->Install(bed);
  current = std::move(platform);
  if (!FindSMICommadPort()) return "no SMI port";
  ResetInterfaceStatusState();
  ResetFilterBlockState();
  const bool ok = FuncOlmic_10h();
  bed.conOut().ClearTranscript();
  const uint16_t version = static_cast<uint16_t>(a.major << 8 | a.minor);
  if (ok != (a.permission == 1 && version >= kOldestOlmicVersion)) return "10h's verdict differs";
  if (!IsVendorId(0x1A5C)) return "the vendor ID was not kept";
  // The block lies at its offset in the 128-byte buffer, zeros after the table.
  const uint32_t length = a.declared.value_or(12 + static_cast<uint32_t>(a.table.size()));
  std::optional<Bytes> expected;
  if (length >= kFilterBlockHeaderSize && length <= kInterfaceStatusBufferBytes - a.offset) {
    Bytes t = a.table;
    t.resize(length - kFilterBlockHeaderSize, 0);
    expected = t;
  }
  std::string problem;
  const std::optional<Bytes> table = KeptTable(&problem);
  if (!problem.empty()) return problem;
  if (table != expected) return "the block kept from 10h differs from the model";
  ResetFilterBlockState();
  return "";
}

Answer AnswerOf(const uint8_t* data, size_t size) {
  Answer a;
  Bytes b(data, data + size);
  b.resize(std::max<size_t>(b.size(), 10), 0);
  a.permission = b[1] % 3;
  a.major = b[2];
  a.minor = b[3];
  a.offset = 38 + b[4] % (128 - 38 - 12 + 1);
  if (b[5] & 1)
    a.declared = uint32_t(b[6]) | uint32_t(b[7]) << 8 | uint32_t(b[8]) << 16 | uint32_t(b[9]) << 24;
  a.table.assign(b.begin() + 10, b.end());
  a.table.resize(std::min<size_t>(a.table.size(), 128 - a.offset - 12));
  return a;
}

std::string CheckInput(const uint8_t* data, size_t size) {
  SharedBed();
  if (size > 0 && (data[0] & 1) != 0) return CheckAnswer(AnswerOf(data, size));
  return CheckBuffer(size == 0 ? Bytes() : Bytes(data + 1, data + size));
}

}  // namespace

#ifdef FLASH_LIBFUZZER

#include "tests/support/fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return testfuzz::StopOnProblem("filter block", CheckInput(data, size));
}

#else

namespace {

Bytes Block(uint32_t length, const Bytes& table) {
  Bytes b = {'$', 'C', 'M', 'D', 'F', 'I', 'L', 'T'};
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(length >> (8 * i)));
  b.insert(b.end(), table.begin(), table.end());
  return b;
}

TEST(FilterBlockFuzzTest, GeneratedBuffersMatchTheModel) {
  SharedBed();
  Rng rng(0x5EEDF117);
  for (int i = 0; i < 3000; ++i) {
    Bytes buffer(rng.Below(160));
    for (uint8_t& b : buffer) b = rng.OneIn(3) ? rng.Byte() : 0;
    const size_t blocks = rng.Below(3);
    for (size_t k = 0; k < blocks; ++k) {
      Bytes table(rng.Below(12));
      for (uint8_t& b : table) b = rng.Byte();
      const uint32_t length = rng.OneIn(3) ? static_cast<uint32_t>(rng.Below(40))
                                           : static_cast<uint32_t>(12 + table.size());
      const Bytes block = Block(length, table);
      const size_t at = rng.Below(buffer.size() + 1);
      buffer.insert(buffer.begin() + static_cast<std::ptrdiff_t>(at), block.begin(), block.end());
    }
    if (rng.OneIn(6) && !buffer.empty()) buffer.resize(rng.Below(buffer.size()));
    ASSERT_EQ(CheckBuffer(buffer), "") << "case " << i;
  }
}

TEST(FilterBlockFuzzTest, GeneratedAnswersMatchTheModel) {
  SharedBed();
  Rng rng(0x5EED0010);
  for (int i = 0; i < 300; ++i) {
    Bytes input(1 + rng.Below(60));
    for (uint8_t& b : input) b = rng.Byte();
    input[0] |= 1;
    if (rng.OneIn(2))
      input.resize(std::max<size_t>(input.size(), 6)), input[5] = 0;  // default length
    ASSERT_EQ(CheckInput(input.data(), input.size()), "") << "case " << i;
  }
}

TEST(FilterBlockFuzzTest, SeedCorpusMatchesTheModel) {
  const auto files = testfuzz::ReadCorpus("filter_block_fuzz_test");
  ASSERT_FALSE(files.empty()) << "no seed corpus";
  for (const auto& f : files) EXPECT_EQ(CheckInput(f.bytes.data(), f.bytes.size()), "") << f.name;
}

// Lengths at the edges of the buffer and of the header.
TEST(FilterBlockFuzzTest, EdgeLengthsMatchTheModel) {
  SharedBed();
  struct Case {
    const char* what;
    Bytes buffer;
  };
  const Case cases[] = {
      {"header alone", Block(12, {})},
      {"length 11", Block(11, {1})},
      {"length to the end", Block(14, {1, 2})},
      {"length one past the end", Block(15, {1, 2})},
      {"length 0xFFFFFFFF", Block(0xFFFFFFFF, {1})},
      {"signature cut", Bytes{'$', 'C', 'M', 'D', 'F', 'I', 'L', 'T', 13, 0}},
      {"a broken block before a sound one",
       [] {
         Bytes b = Block(200, {});
         const Bytes sound = Block(13, {7});
         b.insert(b.end(), sound.begin(), sound.end());
         return b;
       }()},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckBuffer(c.buffer), "") << c.what;
  Answer a;
  a.offset = 116;
  EXPECT_EQ(CheckAnswer(a), "") << "block at the end of the 10h buffer";
  a.declared = 13;
  EXPECT_EQ(CheckAnswer(a), "") << "declared one past the end of the 10h buffer";
}

}  // namespace

#endif
