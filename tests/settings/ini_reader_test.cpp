// The Platform.ini reader: preparation of a raw text, section and key
// lookups with their first-occurrence rules, number parsing, the message
// table, and the bounds of its fixed buffers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "console/efi_globals.h"
#include "settings/ini_reader.h"
#include "sim/uefi/memory.h"
#include "tests/support/testbed_fixture.h"

namespace {

EFI_STATUS EFIAPI FailAllocatePool(EFI_MEMORY_TYPE, UINTN, VOID**) {
  return EFI_OUT_OF_RESOURCES;
}

// A text in a buffer of exactly its size, without a terminator, so that a
// read past Size is caught by AddressSanitizer.
struct Text {
  explicit Text(const std::string& s) : bytes(s.begin(), s.end()) {}
  CHAR8* Data() { return bytes.data(); }
  UINT32 Size() const { return static_cast<UINT32>(bytes.size()); }
  std::vector<CHAR8> bytes;
};

// A writable NUL-terminated copy of a name (lookups lower-case it in place).
struct Name {
  explicit Name(const std::string& s) : chars(s.begin(), s.end()) { chars.push_back(0); }
  CHAR8* Get() { return chars.data(); }
  std::string Str() const { return std::string(chars.begin(), chars.end() - 1); }
  std::vector<CHAR8> chars;
};

std::string Lookup(const std::string& section, const std::string& key, Text& text, bool* found) {
  Name s(section);
  Name k(key);
  std::vector<CHAR8> value(kIniValueBytes, 0);
  *found = GetIniString(s.Get(), k.Get(), text.Data(), text.Size(), value.data()) == TRUE;
  return std::string(reinterpret_cast<const char*>(value.data()));
}

// ---- Lookups on normalized text (no pool needed) ----

TEST(IniLookupTest, FirstOccurrenceRulesAndValueSplitting) {
  Text text(
      "[a]\n"
      "xflag=7\n"
      "flag=3\n"
      "smierrorretrydelay=100\n"
      "errormsg0a=Hello World\n"
      ";flag=0\n"
      "[b]\n"
      "only=5\n"
      "[msg]\n"
      "m1=a=b\n"
      "m2=\n"
      "m3==b\n"
      "q=\"quoted text\" \r\n"
      "cr=v\r\n"
      "[z]\n"
      "tail=end");  // last line without LF and no terminator after it
  struct Case {
    const char* section;
    const char* key;
    bool found;
    const char* value;
  };
  const Case cases[] = {
      // "flag=" occurs first inside "xflag=".
      {"a", "flag", true, "7"},
      {"a", "xflag", true, "7"},
      {"A", "FLAG", true, "7"},
      {"a", "SMIErrorRetryDelay", true, "100"},
      {"a", "smierrorretrydelay", true, "100"},
      {"a", "ErrorMsg0a", true, "Hello World"},
      // Missing from its own section, present in a later one.
      {"a", "only", true, "5"},
      {"a", "m1", true, "a"},
      // The search starts at the section header, not at the text start.
      {"b", "flag", false, ""},
      {"b", "only", true, "5"},
      {"missing", "flag", false, ""},
      {"a", "absent", false, ""},
      {"msg", "m1", true, "a"},
      {"msg", "m2", false, ""},
      {"msg", "m3", true, "b"},
      // Quotes and a blank before the CR belong to the value; the CR does not.
      {"msg", "q", true, "\"quoted text\" "},
      {"msg", "cr", true, "v"},
      // Every read stops at Size.
      {"z", "tail", true, "end"},
      {"z", "tai", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("[") + c.section + "] " + c.key);
    bool found = false;
    const std::string value = Lookup(c.section, c.key, text, &found);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(value, c.value);
  }
}

TEST(IniLookupTest, SectionExistsAndNamesAreLowerCasedInPlace) {
  Text text("[common]\nk=1\n[platform_check]\n");
  Name present("Platform_Check");
  EXPECT_TRUE(IniSectionExists(present.Get(), text.Data(), text.Size()));
  EXPECT_EQ(present.Str(), "platform_check");
  Name absent("CommonFlash");
  EXPECT_FALSE(IniSectionExists(absent.Get(), text.Data(), text.Size()));
  EXPECT_EQ(absent.Str(), "commonflash");
  // Only a full header counts: "[common" alone is no "[comm]".
  Name prefix("comm");
  EXPECT_FALSE(IniSectionExists(prefix.Get(), text.Data(), text.Size()));
  // The header must lie within Size.
  Name late("platform_check");
  EXPECT_FALSE(IniSectionExists(late.Get(), text.Data(), 20));

  Name section("COMMON");
  Name key("K");
  std::vector<CHAR8> value(kIniValueBytes, 0);
  EXPECT_TRUE(GetIniString(section.Get(), key.Get(), text.Data(), text.Size(), value.data()));
  EXPECT_EQ(section.Str(), "common");
  EXPECT_EQ(key.Str(), "k");
}

TEST(IniLookupTest, MissingValueLeavesTheOutputAlone) {
  Text text("[a]\nk=\n");
  Name s("a");
  Name k("k");
  std::vector<CHAR8> value(kIniValueBytes, 'x');
  EXPECT_FALSE(GetIniString(s.Get(), k.Get(), text.Data(), text.Size(), value.data()));
  EXPECT_EQ(value[0], 'x');
  // Null arguments find nothing.
  EXPECT_FALSE(GetIniString(nullptr, k.Get(), text.Data(), text.Size(), value.data()));
  EXPECT_FALSE(GetIniString(s.Get(), nullptr, text.Data(), text.Size(), value.data()));
  EXPECT_FALSE(GetIniString(s.Get(), k.Get(), nullptr, text.Size(), value.data()));
  EXPECT_FALSE(GetIniString(s.Get(), k.Get(), text.Data(), text.Size(), nullptr));
  EXPECT_FALSE(IniSectionExists(nullptr, text.Data(), text.Size()));
}

// A line longer than the line buffer is cut at 1023 characters from the
// key on; the value still fits the caller's 1024 bytes.
TEST(IniLookupTest, LongLinesAreCutToTheLineBuffer) {
  const std::string longValue(3000, 'v');
  Text text("[a]\nk=" + longValue + "\nnext=1\n");
  Name s("a");
  Name k("k");
  std::vector<CHAR8> value(kIniValueBytes, 0);  // exactly the documented size
  ASSERT_TRUE(GetIniString(s.Get(), k.Get(), text.Data(), text.Size(), value.data()));
  const std::string got(reinterpret_cast<const char*>(value.data()));
  EXPECT_EQ(got, std::string(kIniLineChars - 2, 'v'));

  // A value that exactly fills the line is returned whole.
  const std::string fits(kIniLineChars - 2, 'w');
  Text exact("[a]\nk=" + fits + "\n");
  Name s2("a");
  Name k2("k");
  std::vector<CHAR8> value2(kIniValueBytes, 0);
  ASSERT_TRUE(GetIniString(s2.Get(), k2.Get(), exact.Data(), exact.Size(), value2.data()));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(value2.data())), fits);
}

// Names whose pattern does not fit 127 characters are never found (a cut
// pattern would match another, shorter name).
TEST(IniLookupTest, NamesBeyondThePatternBufferAreRejected) {
  struct Case {
    size_t sectionLength;
    size_t keyLength;
    bool found;
  };
  const Case cases[] = {
      {125, 1, true},   // "[" + 125 + "]" = 127
      {126, 1, false},  // 128
      {1, 126, true},   // 126 + "=" = 127
      {1, 127, false},  // 128
      {300, 300, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sectionLength) + "/" + std::to_string(c.keyLength));
    const std::string section(c.sectionLength, 's');
    const std::string key(c.keyLength, 'k');
    Text text("[" + section + "]\n" + key + "=found\n");
    Name sectionName(std::string(c.sectionLength, 'S'));
    Name keyName(std::string(c.keyLength, 'K'));
    std::vector<CHAR8> value(kIniValueBytes, 0);
    EXPECT_EQ(GetIniString(sectionName.Get(), keyName.Get(), text.Data(), text.Size(),
                           value.data()) == TRUE,
              c.found);
    Name sectionOnly(std::string(c.sectionLength, 'S'));
    EXPECT_EQ(IniSectionExists(sectionOnly.Get(), text.Data(), text.Size()) == TRUE,
              c.sectionLength <= 125);
  }
}

TEST(IniNumberTest, ParseDecimal) {
  struct Case {
    const char* text;
    UINT64 value;
  };
  const Case cases[] = {
      {"123", 123},
      {"  42", 42},
      {"0", 0},
      {"", 0},
      {"-1", 0},
      {"0x10", 0},
      {"abc", 0},
      {"4,259", 4},
      {"2,0", 2},
      {"7 8", 7},
      {"18446744073709551615", 0xFFFFFFFFFFFFFFFFull},
      {"18446744073709551616", 0xFFFFFFFFFFFFFFFFull},
      {"99999999999999999999999999", 0xFFFFFFFFFFFFFFFFull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseDecimal(reinterpret_cast<const CHAR8*>(c.text)), c.value);
  }
  EXPECT_EQ(ParseDecimal(nullptr), 0u);
}

TEST(IniNumberTest, ParseHex) {
  struct Case {
    std::u16string text;
    UINT32 value;
    std::u16string lowered;
  };
  const Case cases[] = {
      {u"1F", 31, u"1f"},
      {u"1f", 31, u"1f"},
      {u"FFFFFFFF", 4294967295u, u"ffffffff"},
      {u"123456789", 0x23456789, u"123456789"},
      {u"0x10", 0, u"0x10"},
      {u"12 ", 0, u"12 "},
      {u"", 0, u""},
      {u"aBcG", 0, u"abcg"},
      {u"DeadBeef", 0xDEADBEEF, u"deadbeef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    std::u16string text = c.text;
    UINT32 value = 0x5A5A5A5A;
    ParseHex(reinterpret_cast<CHAR16*>(text.data()), &value);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(text, c.lowered);
  }
  UINT32 value = 7;
  ParseHex(nullptr, &value);
  EXPECT_EQ(value, 0u);
  ParseHex(nullptr, nullptr);  // nothing to store into
}

// GetIniInt reads the text in force; it neither allocates nor frees.
class IniIntTest : public ::testing::Test {
 protected:
  void Use(const std::string& s) {
    text_ = std::make_unique<Text>(s);
    g_pbyIniBuffer = text_->Data();
    g_dwIniBufferSize = text_->Size();
  }
  void TearDown() override {
    g_pbyIniBuffer = nullptr;
    g_dwIniBufferSize = 0;
  }
  static UINT32 Get(const std::string& section, const std::string& key, UINT32 def) {
    Name s(section);
    Name k(key);
    return GetIniInt(s.Get(), k.Get(), def);
  }
  std::unique_ptr<Text> text_;
};

TEST_F(IniIntTest, ValuesDefaultsAndTruncation) {
  Use("[flash]\naction=2,0\nlevel=abc\nbig=4294967297\nhuge=99999999999999999999999\n"
      "empty=\nretry=5\n");
  struct Case {
    const char* key;
    UINT32 value;
  };
  const Case cases[] = {
      {"Action", 2}, {"Level", 0},    {"Big", 1},   {"Huge", 0xFFFFFFFFu},
      {"Empty", 77}, {"Missing", 77}, {"Retry", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(Get("Flash", c.key, 77), c.value);
  }
  EXPECT_EQ(Get("Other", "Retry", 9), 9u);
}

TEST_F(IniIntTest, NothingLoadedGivesTheDefault) {
  EXPECT_EQ(Get("flash", "retry", 42), 42u);
}

// ---- Preparation and the message table (pool through the test bed) ----

class IniReaderTest : public TestBedTest {
 protected:
  void SetUp() override {
    TestBedTest::SetUp();
    poolBefore_ = Bed().memory().LivePoolBlocks();
  }
  void TearDown() override {
    g_pbyIniBuffer = nullptr;
    g_dwIniBufferSize = 0;
    EXPECT_EQ(Bed().memory().LivePoolBlocks(), poolBefore_) << "pool left allocated";
    TestBedTest::TearDown();
  }

  // Runs the preparation on a buffer of exactly the raw size and returns
  // the prepared text; checks that every byte after the new size is zero.
  static std::string Prepare(const std::string& raw, bool strip, UINT32* comments = nullptr) {
    Text text(raw);
    UINT32 size = text.Size();
    UINT32 count = 0;
    if (strip) count = StripIniComments(text.Data(), &size);
    NormalizeIniText(text.Data(), &size);
    if (comments != nullptr) *comments = count;
    EXPECT_LE(size, text.Size());
    for (UINT32 i = size; i < text.Size(); ++i) {
      EXPECT_EQ(text.bytes[i], 0) << "byte " << i << " after the text";
    }
    return std::string(text.bytes.begin(), text.bytes.begin() + size);
  }

  // Loads a raw text the way the settings loader does.
  void Load(const std::string& raw) {
    loaded_ = Prepare(raw, true);
    loadedText_ = std::make_unique<Text>(loaded_);
    g_pbyIniBuffer = loadedText_->Data();
    g_dwIniBufferSize = loadedText_->Size();
  }

  std::string loaded_;
  std::unique_ptr<Text> loadedText_;

 private:
  size_t poolBefore_ = 0;
};

TEST_F(IniReaderTest, StripIniComments) {
  struct Case {
    const char* name;
    std::string raw;
    UINT32 count;
    std::string stripped;
  };
  const Case cases[] = {
      {"comment in the middle, last line kept without LF", "a=1\n;c=2\nb=3", 1, "a=1\nb=3\n"},
      {"only column one makes a comment", "a=1\n  ;Flag=0\nv=x;y\n", 0, "a=1\n  ;Flag=0\nv=x;y\n"},
      {"several comments, CR kept", ";one\r\nk=v\r\n;two\r\n", 2, "k=v\r\n\n"},
      {"no LF at all", ";x", 0, ";x"},
      {"comment only in the unterminated last line", "a\n;c", 0, "a\n;c"},
      {"unterminated last comment dropped with the others", "a\n;b\n;c", 1, "a\n"},
      {"empty text", "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Text text(c.raw);
    UINT32 size = text.Size();
    EXPECT_EQ(StripIniComments(text.Data(), &size), c.count);
    ASSERT_LE(size, text.Size());
    EXPECT_EQ(std::string(text.bytes.begin(), text.bytes.begin() + size), c.stripped);
  }
  UINT32 size = 4;
  EXPECT_EQ(StripIniComments(nullptr, &size), 0u);
  EXPECT_EQ(size, 4u);
}

TEST_F(IniReaderTest, NormalizeIniText) {
  struct Case {
    const char* name;
    std::string raw;
    std::string normalized;
  };
  const Case cases[] = {
      {"blanks around '=' and the line", "  Flag = 1\n", "flag=1\n"},
      {"key and section lower-cased, value keeps its case",
       "[Platform_Check]\nErrorMsg0A=Hello World\n", "[platform_check]\nerrormsg0a=Hello World\n"},
      {"every '=' of the line", "Key  =  a  =  B  \n", "key=a=B\n"},
      {"blanks before a CR stay", "K=v  \r\n", "k=v  \r\n"},
      {"only blanks are trimmed", "\tK=v\t\n", "\tk=v\t\n"},
      {"last line without LF is dropped", "a=1\nlast=2", "a=1\n"},
      {"no LF at all", "Key=Value", ""},
      {"empty lines stay", "\n\nA=B\n", "\n\na=B\n"},
      {"blank line becomes empty", "   \n", "\n"},
      {"comment with blanks", "  ;Flag=0\n", ";flag=0\n"},
      {"no '=': whole line lower-cased", "[MessageStringTable]\n", "[messagestringtable]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Prepare(c.raw, false), c.normalized);
  }
  UINT32 size = 3;
  NormalizeIniText(nullptr, &size);
  EXPECT_EQ(size, 3u);
}

// Comment stripping terminates the last line; without a comment line the
// unterminated last line is lost in normalization.
TEST_F(IniReaderTest, LastLineSurvivesOnlyWithACommentLine) {
  EXPECT_EQ(Prepare("[A]\nx=1\ny=2", true), "[a]\nx=1\n");
  EXPECT_EQ(Prepare("[A]\n;note\nx=1\ny=2", true), "[a]\nx=1\ny=2\n");
}

TEST_F(IniReaderTest, IndentedCommentIsReadAsAKey) {
  const std::string raw = "[Sect]\n;Flag=9\n  ;Flag=0\n";
  UINT32 comments = 0;
  EXPECT_EQ(Prepare(raw, true, &comments), "[sect]\n;flag=0\n\n");
  EXPECT_EQ(comments, 1u);
  Load(raw);
  Name s("Sect");
  Name k("Flag");
  EXPECT_EQ(GetIniInt(s.Get(), k.Get(), 5), 0u);
}

// The text is prepared in place: without pool the result is the same, so
// a failed allocation can never leave the settings unprepared.
TEST_F(IniReaderTest, PreparesTheTextWithoutPool) {
  const std::string raw = "[A]\n;c\n K = V \n";
  auto prepare = [&](bool withPool) {
    auto* bs = Bed().BootServices();
    const auto original = bs->AllocatePool;
    if (!withPool) bs->AllocatePool = FailAllocatePool;
    Text text(raw);
    UINT32 size = text.Size();
    const UINT32 comments = StripIniComments(text.Data(), &size);
    NormalizeIniText(text.Data(), &size);
    bs->AllocatePool = original;
    EXPECT_EQ(comments, 1u);
    return std::string(text.bytes.begin(), text.bytes.begin() + size);
  };
  EXPECT_EQ(prepare(false), "[a]\nk=V\n\n");
  EXPECT_EQ(prepare(false), prepare(true));
}

TEST_F(IniReaderTest, GetMessageString) {
  Load(
      "[Other]\n"
      "Msg1=\"not this one\"\n"
      "[MessageStringTable]\n"
      "MessageStringA01=\"Not allow to flash secure BIOS on current platform.\\r\\n\"\n"
      "Msg1=\"Line 1\\nLine 2\"\n"
      "Msg2 = \"Press a = b\"\n"
      "Msg3=\"\"\"quoted\"\"\"\n"
      "Msg4=plain\n");
  struct Case {
    const char* name;
    std::u16string text;
  };
  const Case cases[] = {
      {"MessageStringA01", u"Not allow to flash secure BIOS on current platform.\r\n\n"},
      {"msg1", u"Line 1\nLine 2\n"},
      // Normalization drops the blanks around '=', the split cuts there.
      {"MSG2", u"Press a\n"},
      {"Msg3", u"quoted\n"},
      {"Msg4", u"plain\n"},
      // An empty name matches the first '=' of the section: its first line.
      {"", u"Not allow to flash secure BIOS on current platform.\r\n\n"},
  };
  char16_t fallbackText[] = u"fallback";
  CHAR16* fallback = reinterpret_cast<CHAR16*>(fallbackText);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Name name(c.name);
    CHAR16* text = GetMessageString(name.Get(), fallback);
    ASSERT_NE(text, fallback);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(text)), c.text);
    EXPECT_EQ(Bed().memory().PoolSize(text), (c.text.size() - 1) * 2 + 4);
    gBS->FreePool(text);
  }
  // Missing message: the default itself, not a copy.
  Name missing("Msg9");
  EXPECT_EQ(GetMessageString(missing.Get(), fallback), fallback);
  EXPECT_EQ(missing.Str(), "msg9");
}

TEST_F(IniReaderTest, GetMessageStringDefaults) {
  char16_t fallbackText[] = u"fallback";
  CHAR16* fallback = reinterpret_cast<CHAR16*>(fallbackText);
  Name name("Msg1");
  // Nothing loaded.
  EXPECT_EQ(GetMessageString(name.Get(), fallback), fallback);

  // No pool for the copy: the default rather than no text at all.
  Load("[MessageStringTable]\nMsg1=\"x\"\n");
  auto* bs = Bed().BootServices();
  const auto original = bs->AllocatePool;
  bs->AllocatePool = FailAllocatePool;
  EXPECT_EQ(GetMessageString(name.Get(), fallback), fallback);
  bs->AllocatePool = original;
}

TEST_F(IniReaderTest, ResetFreesTheTextInForce) {
  VOID* pool = nullptr;
  ASSERT_EQ(gBS->AllocatePool(EfiRuntimeServicesData, 16, &pool), EFI_SUCCESS);
  g_pbyIniBuffer = static_cast<CHAR8*>(pool);
  g_dwIniBufferSize = 16;
  ResetIniReaderState();
  EXPECT_EQ(g_pbyIniBuffer, nullptr);
  EXPECT_EQ(g_dwIniBufferSize, 0u);
  // The pool check of TearDown proves the block was freed.
}

}  // namespace
