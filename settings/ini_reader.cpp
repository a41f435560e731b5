#include "settings/ini_reader.h"

#include "base/bytes.h"
#include "base/find_signature.h"
#include "base/hex.h"
#include "base/pool.h"
#include "console/format.h"
#include "console/print.h"
#include "console/efi_globals.h"

CHAR8* g_pbyIniBuffer = nullptr;
UINT32 g_dwIniBufferSize = 0;

namespace {

constexpr CHAR8 kLf = 0x0A;
constexpr CHAR8 kCr = 0x0D;
constexpr CHAR8 kBlank = 0x20;

CHAR8 ToLower(CHAR8 c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<CHAR8>(c - 'A' + 'a') : c;
}

CHAR16 ToLowerW(CHAR16 c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<CHAR16>(c - 'A' + 'a') : c;
}

// Lower-cases Name in place and stores Prefix, the name and Suffix in
// Pattern (kIniPatternChars + 1 bytes). FALSE when the pattern would be
// longer than kIniPatternChars; Name is then read no further than that.
BOOLEAN BuildPattern(CHAR8* Name, CHAR8 Prefix, CHAR8 Suffix, CHAR8* Pattern, UINT32* Length) {
  UINT32 n = 0;
  if (Prefix != 0) Pattern[n++] = Prefix;
  for (UINT32 i = 0; Name[i] != 0; ++i) {
    if (n + 2 > kIniPatternChars) return FALSE;  // no room for this byte and Suffix
    Name[i] = ToLower(Name[i]);
    Pattern[n++] = Name[i];
  }
  Pattern[n++] = Suffix;
  Pattern[n] = 0;
  *Length = n;
  return TRUE;
}

// Normalizes one line (without its LF) in place and returns its new length.
UINT32 NormalizeLine(CHAR8* Line, UINT32 Length) {
  // Only the part before the first '=' is lower-cased.
  for (UINT32 i = 0; i < Length && Line[i] != '='; ++i) Line[i] = ToLower(Line[i]);

  UINT32 begin = 0;
  while (begin < Length && Line[begin] == kBlank) ++begin;
  UINT32 end = Length;
  while (end > begin && Line[end - 1] == kBlank) --end;

  // " =" to "=" until none is left: drop every blank run before an '='.
  UINT32 out = 0;
  for (UINT32 i = begin; i < end; ++i) {
    if (Line[i] == '=') {
      while (out > 0 && Line[out - 1] == kBlank) --out;
    }
    Line[out++] = Line[i];
  }
  // Then "= " to "=": drop every blank run after an '='.
  UINT32 length = out;
  out = 0;
  for (UINT32 i = 0; i < length; ++i) {
    if (Line[i] == kBlank && out > 0 && Line[out - 1] == '=') continue;
    Line[out++] = Line[i];
  }
  return out;
}

// Replaces every two-character sequence First, Second by Replacement, in
// place (the text only shrinks).
void ReplacePair(CHAR8* Text, CHAR8 First, CHAR8 Second, CHAR8 Replacement) {
  UINTN out = 0;
  for (UINTN i = 0; Text[i] != 0; ++i) {
    if (Text[i] == First && Text[i + 1] == Second) {
      Text[out++] = Replacement;
      ++i;
    } else {
      Text[out++] = Text[i];
    }
  }
  Text[out] = 0;
}

}  // namespace

// Both preparations work in place: the text only shrinks and each kept
// byte moves to a position no later than where it was read, so no work
// buffer is needed and no allocation can fail half-way and leave the
// settings unprepared.
UINT32 StripIniComments(CHAR8* Text, UINT32* Size) {
  if (Text == nullptr || Size == nullptr) return 0;
  const UINT32 size = *Size;

  UINT32 count = 0;
  UINT32 lineStart = 0;
  for (UINT32 i = 0; i < size; ++i) {
    if (Text[i] != kLf) continue;
    if (Text[lineStart] == ';') ++count;
    lineStart = i + 1;
  }
  if (count == 0) return 0;

  // The text is read as if it had one LF more, so that a last line without
  // one is kept.
  auto at = [&](UINTN k) -> CHAR8 { return k < size ? Text[k] : kLf; };
  UINT32 out = 0;
  lineStart = 0;
  for (UINTN i = 0; i <= size; ++i) {
    if (at(i) != kLf) continue;
    if (at(lineStart) != ';') {
      // At least one comment line of two bytes or more is dropped, so the
      // kept lines and the one added LF always fit; the bound is a guard.
      for (UINTN j = lineStart; j <= i && out < size; ++j) Text[out++] = at(j);
    }
    lineStart = static_cast<UINT32>(i + 1);
  }
  ZeroBytes(Text + out, size - out);
  *Size = out;
  return count;
}

VOID NormalizeIniText(CHAR8* Text, UINT32* Size) {
  if (Text == nullptr || Size == nullptr || *Size == 0) return;
  const UINT32 size = *Size;

  // Each line only shrinks and its output starts no later than the line,
  // so the output never overtakes the text still to be read.
  UINT32 out = 0;
  UINT32 lineStart = 0;
  for (UINT32 i = 0; i < size; ++i) {
    if (Text[i] != kLf) continue;
    const UINT32 length = NormalizeLine(Text + lineStart, i - lineStart);
    for (UINT32 j = 0; j < length; ++j) Text[out++] = Text[lineStart + j];
    Text[out++] = kLf;
    lineStart = i + 1;
  }
  // Bytes after the last LF are dropped.
  ZeroBytes(Text + out, size - out);
  *Size = out;
}

BOOLEAN IniSectionExists(CHAR8* Section, const CHAR8* Text, UINT32 Size) {
  if (Section == nullptr) return FALSE;
  CHAR8 pattern[kIniPatternChars + 1];
  UINT32 length = 0;
  if (!BuildPattern(Section, '[', ']', pattern, &length)) return FALSE;
  if (Text == nullptr) return FALSE;
  return FindSignature(Text, Size, pattern, length, nullptr);
}

BOOLEAN GetIniString(CHAR8* Section, CHAR8* Key, const CHAR8* Text, UINT32 Size, CHAR8* Value) {
  if (Section == nullptr || Key == nullptr || Value == nullptr) return FALSE;
  CHAR8 sectionPattern[kIniPatternChars + 1];
  CHAR8 keyPattern[kIniPatternChars + 1];
  UINT32 sectionLength = 0;
  UINT32 keyLength = 0;
  const BOOLEAN sectionFits = BuildPattern(Section, '[', ']', sectionPattern, &sectionLength);
  const BOOLEAN keyFits = BuildPattern(Key, 0, '=', keyPattern, &keyLength);
  if (!sectionFits || !keyFits || Text == nullptr) return FALSE;

  UINT32 sectionOffset = 0;
  if (!FindSignature(Text, Size, sectionPattern, sectionLength, &sectionOffset)) return FALSE;
  // The key search runs to the end of the text, past later section headers.
  UINT32 keyOffset = 0;
  if (!FindSignature(Text + sectionOffset, Size - sectionOffset, keyPattern, keyLength,
                     &keyOffset)) {
    return FALSE;
  }
  const UINT32 start = sectionOffset + keyOffset;

  // The line from the key to its LF, at most kIniLineChars characters, cut
  // at its first CR (a NUL ends it too).
  CHAR8 line[kIniLineChars + 1];
  UINT32 length = 0;
  while (length < kIniLineChars && start + length < Size) {
    const CHAR8 c = Text[start + length];
    if (c == kLf || c == kCr || c == 0) break;
    line[length++] = c;
  }
  line[length] = 0;

  // The value: after the first run of '=' up to the next '='.
  UINT32 i = 0;
  while (i < length && line[i] != '=') ++i;
  while (i < length && line[i] == '=') ++i;
  const UINT32 valueStart = i;
  while (i < length && line[i] != '=') ++i;
  const UINT32 valueLength = i - valueStart;
  if (valueLength == 0) return FALSE;

  for (UINT32 j = 0; j < valueLength; ++j) Value[j] = line[valueStart + j];
  Value[valueLength] = 0;
  return TRUE;
}

UINT32 GetIniInt(CHAR8* Section, CHAR8* Key, UINT32 Default) {
  CHAR8 value[kIniValueBytes];
  ZeroBytes(value, kIniValueBytes);
  if (!GetIniString(Section, Key, g_pbyIniBuffer, g_dwIniBufferSize, value)) return Default;
  return static_cast<UINT32>(ParseDecimal(value));
}

UINT64 ParseDecimal(const CHAR8* Text) {
  if (Text == nullptr) return 0;
  constexpr UINT64 kMax = ~static_cast<UINT64>(0);
  UINTN i = 0;
  while (Text[i] == kBlank) ++i;
  UINT64 value = 0;
  BOOLEAN overflow = FALSE;
  for (; Text[i] >= '0' && Text[i] <= '9'; ++i) {
    const UINT64 digit = static_cast<UINT64>(Text[i] - '0');
    if (value > (kMax - digit) / 10) overflow = TRUE;
    if (!overflow) value = value * 10 + digit;
  }
  return overflow ? kMax : value;
}

VOID ParseHex(CHAR16* Text, UINT32* Value) {
  if (Value == nullptr) return;
  *Value = 0;
  if (Text == nullptr) return;
  for (UINTN i = 0; Text[i] != 0; ++i) Text[i] = ToLowerW(Text[i]);

  UINT32 value = 0;
  for (UINTN i = 0; Text[i] != 0; ++i) {
    UINT32 digit = 0;
    if (!HexDigitValue(Text[i], &digit)) return;  // one non-digit makes the whole result 0
    value = (value << 4) | digit;                 // 32 bits: more than 8 digits keep the last 8
  }
  *Value = value;
}

CHAR16* GetMessageString(CHAR8* Name, CHAR16* Default) {
  CHAR8 section[] = "MessageStringTable";
  CHAR8 value[kIniValueBytes];
  ZeroBytes(value, kIniValueBytes);
  if (!GetIniString(section, Name, g_pbyIniBuffer, g_dwIniBufferSize, value)) return Default;

  ReplacePair(value, '\\', 'r', kCr);
  ReplacePair(value, '\\', 'n', kLf);
  CHAR8* text = value;
  while (*text == '"') ++text;
  UINTN length = 0;
  while (text[length] != 0) ++length;
  while (length > 0 && text[length - 1] == '"') --length;
  text[length] = 0;

  const UINTN capacity = length + 2;  // the text, one LF and the NUL
  if (gBS == nullptr) return Default;
  VOID* buffer = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, capacity * sizeof(CHAR16), &buffer)) ||
      buffer == nullptr) {
    return Default;
  }
  auto* message = static_cast<CHAR16*>(buffer);
  FormatW(message, capacity, WSTR("%a\n"), text);
  return message;
}

VOID ResetIniReaderState() {
  if (g_pbyIniBuffer != nullptr && gBS != nullptr) gBS->FreePool(g_pbyIniBuffer);
  g_pbyIniBuffer = nullptr;
  g_dwIniBufferSize = 0;
}

VOID PrintMessageString(CHAR8* Name, CHAR16* Default) {
  CHAR16* text = GetMessageString(Name, Default);
  if (text == nullptr) text = Default;
  if (text == nullptr) return;
  Print(WSTR("%s"), text);
  if (text != Default) FreePoolIfSet(gBS, text);
}
