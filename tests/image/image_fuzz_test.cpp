// Deterministic fuzzing of the image parsers: a fixed-seed generator of
// hostile images (BVDT records cut at every length at the buffer's end,
// wrong markers, texts without terminator, several signatures; RBU images
// whose header length, BIS header or size point anywhere, valid ones with
// changed bytes) fed from heap buffers of exactly their size, under
// AddressSanitizer. Every answer is compared with a plain model of the
// format computed here (the BVDT fields, the RBU layout and zlib's CRC-32).
//
// Built with -DFLASH_LIBFUZZER (and -fsanitize=fuzzer) the file instead
// provides LLVMFuzzerTestOneInput, which runs the same checks on each
// input as it is and, for one in sixteen, padded out to an RBU image with
// a whole block of data.
#ifndef FLASH_LIBFUZZER
#include <gtest/gtest.h>

#include "tests/support/driver_state_fixture.h"
#endif

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "console/log.h"
#include "core/module_state.h"
#include "image/bvdt.h"
#include "image/rbu_image.h"
#include "sim/uefi/testbed.h"
#include "tests/support/fuzz_rng.h"
#include "tests/support/wide_text.h"

namespace {

using testtext::Str;

using Bytes = std::vector<uint8_t>;

using testfuzz::Rng;

// ---------------------------------------------------------------------------
// The model of the formats.

size_t FirstOf(const Bytes& b, const std::string& p) {
  const auto at = std::search(b.begin(), b.end(), p.begin(), p.end());
  return at == b.end() ? std::string::npos : static_cast<size_t>(at - b.begin());
}

uint32_t Le32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
         uint32_t(b[at + 3]) << 24;
}

uint32_t RbuChecksum(const uint8_t* data, size_t length) {
  return ~static_cast<uint32_t>(crc32(0L, data, static_cast<uInt>(length)));
}

// The text of a BVDT field at At: up to its NUL, Limit bytes or the end.
std::u16string FieldText(const Bytes& b, size_t at, size_t limit) {
  std::u16string text;
  for (size_t i = at; i < b.size() && text.size() < limit && b[i] != 0; ++i) text += b[i];
  return text;
}

// Where an RBU image's data lies, as the format says, or nothing.
struct RbuModel {
  bool rbu = false;    // starts with the signature
  bool valid = false;  // and its layout fits the buffer
  size_t header = 0, offset = 0, size = 0;
  bool trimmed = false;
};
RbuModel ModelRbu(const Bytes& b) {
  RbuModel m;
  m.rbu = b.size() >= 4 && std::memcmp(b.data(), "$RBU", 4) == 0;
  if (!m.rbu || b.size() < 5) return m;
  m.header = b[4];
  size_t offset = m.header;
  if (m.header + 4 <= b.size() && std::memcmp(b.data() + m.header, "$BIS", 4) == 0) {
    if (m.header + 6 > b.size()) return m;
    offset += b[m.header + 4] | b[m.header + 5] << 8;
  }
  if (offset + 8 > b.size()) return m;
  const size_t length = b.size() - offset - 8;
  const size_t rounded = length - length % kRbuDataBlockBytes;
  if (rounded == 0) return m;
  m.valid = true;
  m.offset = offset;
  m.size = rounded;
  m.trimmed = rounded != length;
  return m;
}

// ---------------------------------------------------------------------------
// The checks: an empty answer when the parsers agree with the model.

std::string CheckBvdt(const Bytes& b) {
  const UINT32 size = static_cast<UINT32>(b.size());
  const size_t at = FirstOf(b, "$BVDT");
  UINT32 offset = 0, length = 0;
  if (FindBvdt(b.data(), size, &offset, &length) != (at != std::string::npos ? TRUE : FALSE))
    return "FindBvdt found what is not there, or missed it";
  if (at != std::string::npos && (offset != at || length != 5)) return "FindBvdt offset";
  if ((FindImageMarker(b.data(), size, &offset, nullptr) == TRUE) !=
      (FirstOf(b, "pTA$") != std::string::npos))
    return "image marker";
  if ((FindDriverMarker(b.data(), size, &offset, nullptr) == TRUE) !=
      (FirstOf(b, "Q#EFI#DRV_") != std::string::npos))
    return "driver marker";

  // The lookup into buffers with room behind the NUL that it writes.
  constexpr UINTN kLength = 255;
  std::vector<CHAR16> model(kLength + 2, 0xEEEE), version(kLength + 2, 0xEEEE);
  Bytes copy = b;  // the lookup takes a mutable pointer; the bytes must stay
  const EFI_STATUS status = GetPlatformInfoFromImageBuffer(
      reinterpret_cast<CHAR8*>(copy.data()), size, model.data(), kLength, version.data(), kLength);
  if (copy != b) return "the lookup changed the image";
  const bool wellFormed = at != std::string::npos && at + 13 < b.size() && b[at + 13] == '$' &&
                          at + 38 < b.size() && b[at + 38] == '$';
  if ((status == EFI_SUCCESS) != wellFormed) return "lookup status";
  if (wellFormed) {
    if (Str(model.data()) != FieldText(b, at + 39, 254)) return "model text";
    if (Str(version.data()) != FieldText(b, at + 14, 254)) return "version text";
    if (model[kLength] != 0 || version[kLength] != 0) return "not terminated at the length";
    if (model[kLength + 1] != 0xEEEE || version[kLength + 1] != 0xEEEE)
      return "written past the length";
  } else if (std::any_of(model.begin(), model.end(), [](CHAR16 c) { return c != 0xEEEE; }) ||
             std::any_of(version.begin(), version.end(), [](CHAR16 c) { return c != 0xEEEE; })) {
    return "a failed lookup wrote its outputs";
  }

  // The FD display strings: the window's texts, cut at 63 characters.
  if (SetBvdtInfo_FD(copy.data(), size) != (at != std::string::npos ? TRUE : FALSE))
    return "SetBvdtInfo_FD result";
  if (at != std::string::npos) {
    Bytes window(b.begin() + at, b.begin() + std::min(b.size(), at + 64));
    window.resize(64, 0);
    if (!std::equal(window.begin(), window.end(), m_byBvdtInfo)) return "FD window";
    if (Str(m_wcDispPlatformNew) != FieldText(window, 39, 63)) return "FD model";
    if (Str(m_wcDispVersionNew) != FieldText(window, 14, 63)) return "FD version";
  }
  return "";
}

std::string CheckRbu(const Bytes& b) {
  const UINT32 size = static_cast<UINT32>(b.size());
  const RbuModel m = ModelRbu(b);
  UINT32 offset = 0xDEAD, length = 0xBEEF;
  const BOOLEAN rbu = GetRbuImageInfo(b.data(), size, &offset, &length);
  if ((rbu == TRUE) != m.valid) return "GetRbuImageInfo result";
  if (m.valid && (offset != m.offset || length != m.size || IsRbuImageTrimmed() != m.trimmed))
    return "RBU layout";
  if (!m.rbu && (offset != 0 || length != size)) return "plain file layout";
  if (m.rbu && !m.valid && (offset != 0 || length != 0)) return "refused layout leaves data";
  if (IsRbuImage() != rbu) return "RBU flag";
  if (!m.valid && IsRbuImageTrimmed()) return "trimmed flag of no RBU image";

  bool expected = true;
  if (m.rbu && !m.valid) expected = false;
  if (m.valid) {
    const size_t end = m.offset + m.size;
    expected = RbuChecksum(b.data(), end + 4) == Le32(b, end + 4) &&
               RbuChecksum(b.data() + m.header, end - m.header) == Le32(b, end);
  }
  if ((VerifyRbuImage(b.data(), size) == TRUE) != expected) return "VerifyRbuImage verdict";
  return "";
}

std::string CheckAll(const Bytes& b) {
  std::string failure = CheckBvdt(b);
  if (failure.empty()) failure = CheckRbu(b);
  return failure;
}

// ---------------------------------------------------------------------------
// The generator of the GoogleTest cases (unused by the fuzzer entry).

void Plant(Bytes& b, size_t at, const std::string& text) {
  for (size_t i = 0; i < text.size() && at + i < b.size(); ++i) b[at + i] = text[i];
}

std::string RandomText(Rng& rng, size_t max) {
  std::string t(rng.Below(max + 1), 'x');
  for (char& c : t) c = static_cast<char>(rng.OneIn(8) ? rng.Byte() : 'A' + rng.Below(26));
  return t;
}

[[maybe_unused]] Bytes BvdtImage(Rng& rng) {
  const size_t size = rng.OneIn(4) ? rng.Below(16) : 1 + rng.Below(rng.OneIn(3) ? 0x1000 : 200);
  Bytes b(size);
  for (uint8_t& v : b) v = rng.OneIn(3) ? 0 : rng.Byte();
  const size_t records = rng.Below(3);
  for (size_t r = 0; r < records && size > 0; ++r) {
    // Often in the last bytes, where the fields run past the end.
    const size_t at =
        rng.OneIn(2) ? size - 1 - rng.Below(std::min<size_t>(size, 70)) : rng.Below(size);
    Plant(b, at, rng.OneIn(6) ? "$BVD" : "$BVDT$");
    if (!rng.OneIn(5)) Plant(b, at + 13, std::string("$").append(RandomText(rng, 40)));
    if (!rng.OneIn(5)) Plant(b, at + 38, std::string("$").append(RandomText(rng, 300)));
  }
  if (rng.OneIn(8)) Plant(b, rng.Below(size + 1), "pTA$");
  if (rng.OneIn(8)) Plant(b, rng.Below(size + 1), rng.OneIn(2) ? "Q#EFI#DRV_1.2d" : "Q$EFI$DRV_");
  return b;
}

// An RBU image: a valid one of a whole block (or a few more bytes), or a
// header with random values over a small buffer, then perhaps changed.
[[maybe_unused]] Bytes RbuImage(Rng& rng) {
  const bool big = rng.OneIn(25);
  const uint8_t header = rng.OneIn(3) ? static_cast<uint8_t>(rng.Below(24)) : rng.Byte();
  const bool bis = rng.OneIn(2);
  const uint16_t bisLength =
      rng.OneIn(2) ? static_cast<uint16_t>(rng.Below(64)) : static_cast<uint16_t>(rng.Next());
  size_t size;
  if (big) {
    size = header + (bis ? bisLength : 0) + 8 + kRbuDataBlockBytes +
           (rng.OneIn(2) ? 0 : rng.Below(0x1000));
  } else {
    size = rng.Below(header + (bis ? bisLength : 0) + 32);
  }
  Bytes b(size);
  for (size_t i = 0; i < size; i += 8) {
    const uint64_t word = rng.Next();
    std::memcpy(b.data() + i, &word, std::min<size_t>(8, size - i));
  }
  Plant(b, 0, "$RBU");
  if (size > 4) b[4] = header;
  if (bis) {
    Plant(b, header, "$BIS");
    Plant(b, header + 4, std::string{char(bisLength & 0xFF), char(bisLength >> 8)});
  }
  // Correct checksums for a valid layout, then perhaps a change.
  const RbuModel m = ModelRbu(b);
  if (m.valid && !rng.OneIn(4)) {
    const size_t end = m.offset + m.size;
    const uint32_t bios = RbuChecksum(b.data() + m.header, end - m.header);
    for (int i = 0; i < 4; ++i) b[end + i] = static_cast<uint8_t>(bios >> (8 * i));
    const uint32_t image = RbuChecksum(b.data(), end + 4);
    for (int i = 0; i < 4; ++i) b[end + 4 + i] = static_cast<uint8_t>(image >> (8 * i));
  }
  if (!b.empty() && rng.OneIn(3))
    b[rng.Below(b.size())] ^= static_cast<uint8_t>(1 + rng.Below(255));
  return b;
}

// Pads a fuzzer input out to an RBU image with a whole block of data: the
// input is the header, repeated as the data, with the checksums computed
// when the input's first byte asks for them.
Bytes PaddedRbu(const uint8_t* data, size_t size) {
  if (size < 6) return {};
  Bytes b(data, data + size);
  b.resize(size + kRbuDataBlockBytes + data[1] * 16u);
  for (size_t filled = size; filled < b.size(); filled *= 2)
    std::memcpy(b.data() + filled, b.data(), std::min(filled, b.size() - filled));
  std::memcpy(b.data(), "$RBU", 4);
  const RbuModel m = ModelRbu(b);
  if (m.valid && (data[0] & 1) != 0) {
    const size_t end = m.offset + m.size;
    const uint32_t bios = RbuChecksum(b.data() + m.header, end - m.header);
    for (int i = 0; i < 4; ++i) b[end + i] = static_cast<uint8_t>(bios >> (8 * i));
    const uint32_t image = RbuChecksum(b.data(), end + 4);
    for (int i = 0; i < 4; ++i) b[end + 4 + i] = static_cast<uint8_t>(image >> (8 * i));
  }
  return b;
}

}  // namespace

#ifdef FLASH_LIBFUZZER

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static sim::TestBed* bed = new sim::TestBed();  // one bed for the whole run
  (void)bed;
  // Only the two modules under test keep state between inputs (the log
  // stays off); the whole reset table costs more than an input.
  ResetBvdtState();
  ResetRbuImageState();
  if (!CheckAll(Bytes(data, data + size)).empty()) __builtin_trap();
  // One input in sixteen (by its first byte) also as a padded RBU image:
  // the checksums over a whole block are what makes a run slow.
  if (size > 0 && (data[0] & 0xF0) == 0xA0) {
    const Bytes padded = PaddedRbu(data, size);
    if (!padded.empty() && !CheckRbu(padded).empty()) __builtin_trap();
  }
  return 0;
}

#else

namespace {

class ImageFuzzTest : public DriverStateTest {};

TEST_F(ImageFuzzTest, BvdtRecordsOfAnyShapeAreReadAsTheFormatSays) {
  Rng rng(0xB1D7);
  for (int i = 0; i < 6000; ++i) {
    if (i % 16 == 0) SetEnableDbgLog(4);  // the log lines and dump too, now and then
    const Bytes image = BvdtImage(rng);
    const std::string failure = CheckBvdt(image);
    ASSERT_EQ(failure, "") << "input " << i << " of " << image.size() << " bytes";
    if (i % 16 == 0) ResetModuleStates();
  }
}

TEST_F(ImageFuzzTest, RbuImagesOfAnyShapeAreCheckedAsTheFormatSays) {
  Rng rng(0x4B0);
  size_t refused = 0, verified = 0, mismatched = 0;
  for (int i = 0; i < 1500; ++i) {
    const Bytes image = RbuImage(rng);
    const std::string failure = CheckAll(image);
    ASSERT_EQ(failure, "") << "input " << i << " of " << image.size() << " bytes";
    const RbuModel m = ModelRbu(image);
    if (m.rbu && !m.valid) ++refused;
    if (m.valid)
      ++(VerifyRbuImage(image.data(), static_cast<UINT32>(image.size())) ? verified : mismatched);
  }
  // The generator reaches each outcome.
  EXPECT_GT(refused, 0u);
  EXPECT_GT(verified, 0u);
  EXPECT_GT(mismatched, 0u);
}

TEST_F(ImageFuzzTest, PaddedInputsReachTheRbuChecksums) {
  Rng rng(0x9AD);
  size_t verified = 0;
  for (int i = 0; i < 40; ++i) {
    Bytes input(6 + rng.Below(64));
    for (uint8_t& v : input) v = rng.Byte();
    input[4] = static_cast<uint8_t>(rng.Below(input.size() + 8));
    const Bytes padded = PaddedRbu(input.data(), input.size());
    ASSERT_EQ(CheckRbu(padded), "") << "input " << i;
    if (ModelRbu(padded).valid && VerifyRbuImage(padded.data(), static_cast<UINT32>(padded.size())))
      ++verified;
  }
  EXPECT_GT(verified, 0u) << "the padding never gave a verified image";
}

}  // namespace

#endif
