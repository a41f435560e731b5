// Fuzzing of the Platform.ini reader on its own: comment stripping,
// normalization, section and key lookups, the number parsers and the
// message table, each compared with a plain model of the text rules
// (std::string, written from the reader's header) on buffers of exactly
// the input's size, under AddressSanitizer.
//
// An input is: a byte with the section name's length, a byte with the key
// name's length, the two names, then the text.
//
// Built with -DFLASH_LIBFUZZER the file provides LLVMFuzzerTestOneInput;
// otherwise a fixed-seed run, the seed corpus and the regression cases.
#ifndef FLASH_LIBFUZZER
#include <gtest/gtest.h>

#include "tests/support/fuzz_corpus.h"
#endif

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "console/efi_globals.h"
#include "settings/ini_reader.h"
#include "sim/uefi/memory.h"
#include "sim/uefi/testbed.h"
#include "tests/support/fuzz_rng.h"
#include "tests/support/fuzz_rig.h"
#include "tests/support/wide_text.h"

namespace {

using testfuzz::Rng;

using testfuzz::SharedBed;

// ---------------------------------------------------------------------------
// The model.

using testtext::Lower;

// Lines are LF-terminated; comment lines start with ';'. Without an
// LF-terminated comment line nothing changes; otherwise every line that is
// no comment is kept, the last one (even an empty one) with an LF added.
std::string ModelStrip(const std::string& text, uint32_t* count) {
  *count = 0;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    if (text[start] == ';') ++*count;
    start = i + 1;
  }
  if (*count == 0) return text;
  const std::string extended = text + "\n";
  std::string out;
  start = 0;
  for (size_t i = 0; i < extended.size(); ++i) {
    if (extended[i] != '\n') continue;
    if (extended[start] != ';') out += extended.substr(start, i - start + 1);
    start = i + 1;
  }
  return out;
}

// One LF per line, bytes after the last LF dropped; in a line the part
// before the first '=' lower-cased, blanks cut at both ends and on both
// sides of every '='.
std::string ModelNormalize(const std::string& text) {
  std::string out;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    std::string line = text.substr(start, i - start);
    start = i + 1;
    const size_t eq = line.find('=');
    line = Lower(line.substr(0, eq)) + (eq == std::string::npos ? "" : line.substr(eq));
    const size_t first = line.find_first_not_of(' ');
    line = first == std::string::npos ? ""
                                      : line.substr(first, line.find_last_not_of(' ') + 1 - first);
    std::string cut;
    for (size_t j = 0; j < line.size(); ++j) {
      if (line[j] == ' ') {
        size_t k = j;
        while (k < line.size() && line[k] == ' ') ++k;
        const bool beforeEq = k < line.size() && line[k] == '=';
        const bool afterEq = !cut.empty() && cut.back() == '=';
        if (!beforeEq && !afterEq) cut.append(k - j, ' ');
        j = k - 1;
        continue;
      }
      cut += line[j];
    }
    out += cut + "\n";
  }
  return out;
}

std::string Str(const CHAR8* p, size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

// The name up to its NUL: what the reader sees of it.
std::string CName(const std::string& name) {
  return name.substr(0, name.find('\0'));
}

bool ModelSection(const std::string& section, const std::string& text) {
  const std::string pattern = "[" + Lower(CName(section)) + "]";
  return pattern.size() <= kIniPatternChars && text.find(pattern) != std::string::npos;
}

// The first "[section]", then the first "key=" from there on (past later
// headers too); the line from the key, at most 1023 characters, cut at LF,
// CR or NUL; the value runs from after the first run of '=' to the next '='.
bool ModelValue(const std::string& section, const std::string& key, const std::string& text,
                std::string* value) {
  const std::string sectionPattern = "[" + Lower(CName(section)) + "]";
  const std::string keyPattern = Lower(CName(key)) + "=";
  if (sectionPattern.size() > kIniPatternChars || keyPattern.size() > kIniPatternChars)
    return false;
  const size_t at = text.find(sectionPattern);
  if (at == std::string::npos) return false;
  const size_t keyAt = text.find(keyPattern, at);
  if (keyAt == std::string::npos) return false;
  std::string line = text.substr(keyAt, kIniLineChars);
  line = line.substr(0, line.find_first_of(std::string("\n\r\0", 3)));
  size_t i = line.find('=');
  while (i < line.size() && line[i] == '=') ++i;
  const size_t end = std::min(line.find('=', i), line.size());
  if (i >= end) return false;
  *value = line.substr(i, end - i);
  return true;
}

uint64_t ModelDecimal(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  unsigned __int128 value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
    if (value > UINT64_MAX) return UINT64_MAX;
  }
  return static_cast<uint64_t>(value);
}

using testtext::HexValue;

// ---------------------------------------------------------------------------
// One input against the reader. Returns an empty string or what went wrong.

struct Input {
  std::string section, key, text;
};

Input Split(const uint8_t* data, size_t size) {
  Input in;
  if (size < 2) {
    in.text.assign(reinterpret_cast<const char*>(data), size);
    return in;
  }
  size_t sectionLength = std::min<size_t>(data[0] % 140, size - 2);
  size_t keyLength = std::min<size_t>(data[1] % 140, size - 2 - sectionLength);
  const char* p = reinterpret_cast<const char*>(data + 2);
  in.section.assign(p, sectionLength);
  in.key.assign(p + sectionLength, keyLength);
  in.text.assign(p + sectionLength + keyLength, size - 2 - sectionLength - keyLength);
  return in;
}

[[maybe_unused]] std::string Join(const Input& in) {  // the reverse of Split
  std::string bytes;
  bytes += static_cast<char>(in.section.size());
  bytes += static_cast<char>(in.key.size());
  return bytes + in.section + in.key + in.text;
}

// A writable NUL-terminated copy of a name.
std::vector<CHAR8> Writable(const std::string& name) {
  std::vector<CHAR8> v(name.begin(), name.end());
  v.push_back(0);
  return v;
}

std::string CheckLookups(const Input& in, const std::string& text, const char* which) {
  const std::string where = std::string(" (") + which + " text)";
  std::vector<CHAR8> section = Writable(in.section);
  std::vector<CHAR8> key = Writable(in.key);
  // The text in a buffer of exactly its size: reads past it are caught.
  std::vector<CHAR8> buffer(text.begin(), text.end());
  const auto size = static_cast<UINT32>(buffer.size());
  const CHAR8* bytes = buffer.empty() ? nullptr : buffer.data();

  if (bool(IniSectionExists(section.data(), bytes, size)) != ModelSection(in.section, text))
    return "IniSectionExists differs from the model" + where;

  CHAR8 value[kIniValueBytes + 16];
  std::memset(value, 0x5A, sizeof(value));
  section = Writable(in.section);
  std::string expected;
  const bool found = GetIniString(section.data(), key.data(), bytes, size, value);
  if (found != ModelValue(in.section, in.key, text, &expected))
    return "GetIniString finds what the model does not, or the reverse" + where;
  for (size_t i = kIniValueBytes; i < sizeof(value); ++i)
    if (value[i] != 0x5A) return "GetIniString wrote past its value buffer" + where;
  if (!found) {
    for (size_t i = 0; i < kIniValueBytes; ++i)
      if (value[i] != 0x5A) return "GetIniString changed the value of an absent key" + where;
    return "";
  }
  if (std::memchr(value, 0, kIniValueBytes) == nullptr) return "value not terminated" + where;
  const std::string got = Str(value, std::strlen(reinterpret_cast<const char*>(value)));
  if (got != expected)
    return "value '" + got + "' where the model gives '" + expected + "'" + where;
  if (ParseDecimal(value) != ModelDecimal(got)) return "ParseDecimal differs from the model";
  std::u16string wide(got.begin(), got.end());
  for (char16_t& c : wide) c = static_cast<unsigned char>(c);
  std::vector<CHAR16> hex(wide.begin(), wide.end());
  hex.push_back(0);
  UINT32 parsed = 0xDEADBEEF;
  ParseHex(hex.data(), &parsed);
  if (parsed != HexValue(wide)) return "ParseHex differs from the model";
  return "";
}

// The message of the key's name from [MessageStringTable] of the text as
// the kept settings text: a pool string ending in LF that fits a value.
std::string CheckMessage(const Input& in, const std::string& text) {
  VOID* kept = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, text.size() + 1, &kept)))
    return "no pool for the kept text";
  std::memcpy(kept, text.data(), text.size());
  static_cast<CHAR8*>(kept)[text.size()] = 0;
  g_pbyIniBuffer = static_cast<CHAR8*>(kept);
  g_dwIniBufferSize = static_cast<UINT32>(text.size());
  std::vector<CHAR8> key = Writable(in.key);
  CHAR16 fallback[] = {'-', 0};
  CHAR16* message = GetMessageString(key.data(), fallback);
  std::string problem;
  if (message == nullptr) {
    problem = "GetMessageString returned NULL";
  } else if (message != fallback) {
    size_t length = 0;
    while (length <= kIniValueBytes + 1 && message[length] != 0) ++length;
    if (length == 0 || length > kIniValueBytes || message[length - 1] != '\n')
      problem = "a message not ending in one LF within a value's size";
    gBS->FreePool(message);
  }
  ResetIniReaderState();
  return problem;
}

std::string CheckInput(const Input& in) {
  SharedBed();
  const size_t poolBefore = SharedBed().memory().LivePoolBlocks();
  std::string problem = CheckLookups(in, in.text, "raw");
  if (!problem.empty()) return problem;

  std::vector<CHAR8> text(in.text.begin(), in.text.end());
  CHAR8 empty = 0;
  CHAR8* bytes = text.empty() ? &empty : text.data();
  UINT32 size = static_cast<UINT32>(text.size());
  uint32_t expectedCount = 0;
  const std::string stripped = ModelStrip(in.text, &expectedCount);
  if (StripIniComments(bytes, &size) != expectedCount) return "comment count differs";
  if (Str(bytes, size) != stripped) return "stripped text differs from the model";

  NormalizeIniText(bytes, &size);
  const std::string normalized = ModelNormalize(stripped);
  if (Str(bytes, size) != normalized) return "normalized text differs from the model";
  for (size_t i = size; i < text.size(); ++i)
    if (text[i] != 0) return "bytes after the normalized text are not zero";
  UINT32 again = size;
  NormalizeIniText(bytes, &again);
  if (again != size || Str(bytes, again) != normalized) return "normalizing twice changes";

  problem = CheckLookups(in, normalized, "normalized");
  if (problem.empty()) problem = CheckMessage(in, normalized);
  if (problem.empty() && SharedBed().memory().LivePoolBlocks() != poolBefore)
    problem = "pool left allocated";
  return problem;
}

}  // namespace

#ifdef FLASH_LIBFUZZER

#include "tests/support/fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return testfuzz::StopOnProblem("ini reader", CheckInput(Split(data, size)));
}

#else

namespace {

const char* const kNames[] = {"CommonFlash", "Flag",         "MessageStringTable",
                              "ErrorMsg0A",  "Region",       "BIOS",
                              "MULTI_FD",    "FD#00",        "",
                              "A=",          "[x]",          "k\r",
                              "Others",      "SMIErrorRetry"};

std::string RandomLine(Rng& rng) {
  static const char* const kParts[] = {
      "[",    "]",  "=",   " ",   "\r",   ";",     "\t",  "flag",     "FLAG",
      "bios", "\"", "\\r", "\\n", "0x1F", "12345", "abc", "[Region]", "99999999999999999999"};
  std::string line;
  const size_t parts = rng.Below(12);
  for (size_t i = 0; i < parts; ++i) {
    if (rng.OneIn(8)) {
      line += kNames[rng.Below(std::size(kNames))];
    } else {
      line += kParts[rng.Below(std::size(kParts))];
    }
  }
  if (rng.OneIn(40)) line += std::string(900 + rng.Below(300), 'v');  // around a line's limit
  if (rng.OneIn(30)) line += static_cast<char>(rng.Byte());
  return line;
}

Input RandomInput(Rng& rng) {
  Input in;
  in.section = kNames[rng.Below(std::size(kNames))];
  in.key = kNames[rng.Below(std::size(kNames))];
  if (rng.OneIn(20))
    in.section = std::string(120 + rng.Below(12), 's');  // around the pattern limit
  if (rng.OneIn(20)) in.key = std::string(120 + rng.Below(12), 'k');
  const size_t lines = rng.Below(16);
  for (size_t i = 0; i < lines; ++i) {
    if (rng.OneIn(4)) {
      in.text += "[" + in.section + "]";
    } else if (rng.OneIn(3)) {
      in.text += std::string(rng.Below(3), ' ') + in.key + std::string(rng.Below(3), ' ') + "=" +
                 std::string(rng.Below(3), ' ') + RandomLine(rng);
    } else {
      in.text += RandomLine(rng);
    }
    in.text += rng.OneIn(8) ? "" : (rng.OneIn(3) ? "\r\n" : "\n");
  }
  return in;
}

TEST(IniReaderFuzzTest, GeneratedTextsMatchTheModel) {
  Rng rng(0x5EED1A11);
  for (int i = 0; i < 4000; ++i) {
    const Input in = RandomInput(rng);
    ASSERT_EQ(CheckInput(in), "") << "case " << i << ": " << testing::PrintToString(Join(in));
  }
}

TEST(IniReaderFuzzTest, SeedCorpusMatchesTheModel) {
  const auto files = testfuzz::ReadCorpus("ini_reader_fuzz_test");
  ASSERT_FALSE(files.empty()) << "no seed corpus";
  for (const auto& f : files)
    EXPECT_EQ(CheckInput(Split(f.bytes.data(), f.bytes.size())), "") << f.name;
}

// Texts at the edges of the rules.
TEST(IniReaderFuzzTest, EdgeTextsMatchTheModel) {
  const Input cases[] = {
      {"a", "k", ""},
      {"a", "k", "\n"},
      {"a", "k", ";\n"},
      {"a", "k", ";"},
      {"a", "k", "[a]\nk=1\n;c\n"},
      {"a", "k", "[a]\nk=1\n;c"},
      {"a", "k", "[A] \n K = 7 \r\n"},
      {"a", "k", "[a]\nk==\n"},
      {"a", "k", "[a]\nk=a=b\n"},
      {"a", "k", "[a]\nk=" + std::string(1500, '9') + "\n"},
      {"a", "k",
       std::string("[a]\nk=1\0"
                   "2\n",
                   11)},
      {std::string(126, 's'), "k", "[" + std::string(126, 's') + "]\nk=1\n"},
      {std::string(125, 's'), "k", "[" + std::string(125, 's') + "]\nk=1\n"},
      {"MessageStringTable", "m", "[messagestringtable]\nm=\"\\r\\nhi\\n\"\n"},
      {"MessageStringTable", "m", "[messagestringtable]\nm=\"\"\"\n"},
  };
  for (const Input& in : cases) EXPECT_EQ(CheckInput(in), "") << testing::PrintToString(Join(in));
}

}  // namespace

#endif
