// One formatting engine for wide and narrow output. It is a template over
// the format's character type and the buffer's character type, so FormatW
// and FormatA share every rule: directive parsing, argument types,
// padding, precision and the output bound.
//
// The engine is freestanding: no C library, no floating point, no statics
// that need construction. Arguments are read only for a directive that is
// complete and known, so an unknown directive is copied as it stands and
// does not shift the arguments of the directives after it.
#include "console/format.h"

#include "base/strings.h"

// gnu-efi's libefi: the text of a status code ("Success", "Not Found"), or
// its value in hexadecimal when the code is not in its table.
extern "C" VOID StatusToString(CHAR16* Buffer, EFI_STATUS Status);

namespace {

// Widths and precisions are saturated here while they are parsed, so that
// a long run of digits cannot overflow. Output is bounded by the buffer
// anyway; the cap only keeps the arithmetic defined.
constexpr UINT32 kMaxFieldSize = 100000000;

// The status text buffer handed to StatusToString: the longest text of its
// table and a 64-bit value in hexadecimal both fit easily.
constexpr UINTN kStatusTextSize = 64;

constexpr char kLowerDigits[] = "0123456789abcdef";
constexpr char kUpperDigits[] = "0123456789ABCDEF";

// Bounded output: keeps one place for the terminator and drops what does
// not fit. Put returns false once the buffer is full, so callers can stop
// padding or copying early.
template <typename OutChar>
struct OutputSink {
  OutChar* Buffer;
  UINTN Capacity;
  UINTN Count;
};

template <typename OutChar>
bool SinkFull(const OutputSink<OutChar>& Sink) {
  return Sink.Count + 1 >= Sink.Capacity;
}

// Stores one character: a narrow buffer receives the low byte of a wide
// character, a wide buffer the zero-extended narrow one.
template <typename OutChar>
bool Put(OutputSink<OutChar>& Sink, UINT32 Ch) {
  if (SinkFull(Sink)) return false;
  Sink.Buffer[Sink.Count++] = static_cast<OutChar>(Ch);
  return true;
}

template <typename OutChar>
void PutRepeated(OutputSink<OutChar>& Sink, UINT32 Ch, UINTN Times) {
  for (UINTN i = 0; i < Times; ++i) {
    if (!Put(Sink, Ch)) return;
  }
}

// Fields of one parsed directive.
struct Directive {
  bool LeftAlign;
  bool ZeroPad;
  bool PlusSign;
  bool SpaceSign;
  bool WidthFromArg;
  bool HasPrecision;
  bool PrecisionFromArg;
  UINT32 Width;
  UINT32 Precision;
  // Number of 'h' (1 short, 2 char) and 'l' (1 or 2: 64 bits) modifiers.
  UINT32 ShortCount;
  UINT32 LongCount;
  UINT32 Conversion;
};

// Pads a field of Length characters to the directive's width with blanks
// on the side the alignment asks for; Body writes the field itself.
template <typename OutChar, typename BodyFn>
void PutPadded(OutputSink<OutChar>& Sink, const Directive& Dir, UINTN Length, BodyFn Body) {
  UINTN Padding = Dir.Width > Length ? Dir.Width - Length : 0;
  if (!Dir.LeftAlign) PutRepeated(Sink, ' ', Padding);
  Body();
  if (Dir.LeftAlign) PutRepeated(Sink, ' ', Padding);
}

template <typename OutChar, typename StrChar>
void PutString(OutputSink<OutChar>& Sink, const Directive& Dir, const StrChar* Str) {
  static constexpr StrChar kNullText[] = {'(', 'n', 'u', 'l', 'l', ')', 0};
  if (Str == nullptr) Str = kNullText;
  UINTN Limit = Dir.HasPrecision ? Dir.Precision : static_cast<UINTN>(-1);
  // A precision bounds the read, so a text in a fixed window need not be
  // terminated.
  UINTN Length = StringLengthBounded(Str, Limit);
  PutPadded(Sink, Dir, Length, [&] {
    for (UINTN i = 0; i < Length; ++i) {
      if (!Put(Sink, static_cast<UINT32>(Str[i]))) return;
    }
  });
}

// An integer with the C rules: precision is the least number of digits
// (precision 0 and value 0 give no digits) and turns off the '0' flag;
// the sign or the "0x" of a pointer goes before any leading zeros.
template <typename OutChar>
void PutInteger(OutputSink<OutChar>& Sink, const Directive& Dir, UINT64 Magnitude, bool Negative,
                bool Signed) {
  const char* Digits = Dir.Conversion == 'X' ? kUpperDigits : kLowerDigits;
  UINT32 Base = (Dir.Conversion == 'd' || Dir.Conversion == 'i' || Dir.Conversion == 'u') ? 10 : 16;

  char Text[24];  // 20 decimal digits of a 64-bit value, in reverse order
  UINTN DigitCount = 0;
  while (Magnitude != 0) {
    Text[DigitCount++] = Digits[Magnitude % Base];
    Magnitude /= Base;
  }
  UINTN MinDigits = Dir.HasPrecision ? Dir.Precision : 1;
  UINTN Zeros = MinDigits > DigitCount ? MinDigits - DigitCount : 0;

  char Prefix[2];
  UINTN PrefixLength = 0;
  if (Dir.Conversion == 'p') {
    Prefix[PrefixLength++] = '0';
    Prefix[PrefixLength++] = 'x';
  } else if (Negative) {
    Prefix[PrefixLength++] = '-';
  } else if (Signed && Dir.PlusSign) {
    Prefix[PrefixLength++] = '+';
  } else if (Signed && Dir.SpaceSign) {
    Prefix[PrefixLength++] = ' ';
  }

  UINTN Length = PrefixLength + Zeros + DigitCount;
  if (Dir.ZeroPad && !Dir.LeftAlign && !Dir.HasPrecision && Dir.Width > Length) {
    Zeros += Dir.Width - Length;
    Length = Dir.Width;
  }
  PutPadded(Sink, Dir, Length, [&] {
    for (UINTN i = 0; i < PrefixLength; ++i) Put(Sink, static_cast<UINT8>(Prefix[i]));
    PutRepeated(Sink, '0', Zeros);
    for (UINTN i = DigitCount; i > 0; --i) {
      if (!Put(Sink, static_cast<UINT8>(Text[i - 1]))) return;
    }
  });
}

// Reads the directive that starts after a '%' at Format[Pos]. Returns the
// position after the conversion character, or 0 when the directive is not
// complete (the format ends inside it) or its conversion is unknown.
template <typename FmtChar>
UINTN ParseDirective(const FmtChar* Format, UINTN Pos, Directive& Dir) {
  Dir = Directive{};
  for (;; ++Pos) {
    UINT32 Ch = static_cast<UINT32>(Format[Pos]);
    if (Ch == '-') {
      Dir.LeftAlign = true;
    } else if (Ch == '0') {
      Dir.ZeroPad = true;
    } else if (Ch == '+') {
      Dir.PlusSign = true;
    } else if (Ch == ' ') {
      Dir.SpaceSign = true;
    } else {
      break;
    }
  }
  if (Format[Pos] == '*') {
    Dir.WidthFromArg = true;
    ++Pos;
  } else {
    for (; Format[Pos] >= '0' && Format[Pos] <= '9'; ++Pos) {
      if (Dir.Width < kMaxFieldSize) Dir.Width = Dir.Width * 10 + (Format[Pos] - '0');
    }
  }
  if (Format[Pos] == '.') {
    Dir.HasPrecision = true;
    ++Pos;
    if (Format[Pos] == '*') {
      Dir.PrecisionFromArg = true;
      ++Pos;
    } else {
      for (; Format[Pos] >= '0' && Format[Pos] <= '9'; ++Pos) {
        if (Dir.Precision < kMaxFieldSize) {
          Dir.Precision = Dir.Precision * 10 + (Format[Pos] - '0');
        }
      }
    }
  }
  while (Format[Pos] == 'h' && Dir.ShortCount < 2) {
    ++Dir.ShortCount;
    ++Pos;
  }
  while (Format[Pos] == 'l' && Dir.LongCount < 2 && Dir.ShortCount == 0) {
    ++Dir.LongCount;
    ++Pos;
  }
  Dir.Conversion = static_cast<UINT32>(Format[Pos]);
  switch (Dir.Conversion) {
    case 's':
    case 'a':
    case 'c':
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
    case 'p':
    case 'r':
    case '%':
      return Pos + 1;
    default:
      return 0;
  }
}

// The field sizes of '*': a negative width means left alignment, a
// negative precision means none.
void ApplyWidthArg(Directive& Dir, int Value) {
  UINT32 Magnitude = Value < 0 ? 0u - static_cast<UINT32>(Value) : static_cast<UINT32>(Value);
  if (Value < 0) Dir.LeftAlign = true;
  Dir.Width = Magnitude < kMaxFieldSize ? Magnitude : kMaxFieldSize;
}

void ApplyPrecisionArg(Directive& Dir, int Value) {
  if (Value < 0) {
    Dir.HasPrecision = false;
    Dir.Precision = 0;
  } else {
    UINT32 Precision = static_cast<UINT32>(Value);
    Dir.Precision = Precision < kMaxFieldSize ? Precision : kMaxFieldSize;
  }
}

// The text of a status. StatusToString knows the codes of its table; for
// any other code it writes only the low 32 bits in hexadecimal, which would
// show an unknown error (high bit set) as a plain number. Such a code is
// written here in full instead: upper-case hexadecimal, at least eight
// digits, as StatusToString writes the values that fit in 32 bits.
void StatusText(CHAR16 (&Text)[kStatusTextSize], EFI_STATUS Status) {
  for (UINTN i = 0; i < kStatusTextSize; ++i) Text[i] = 0;
  StatusToString(Text, Status);
  Text[kStatusTextSize - 1] = 0;

  bool HexOnly = Text[0] != 0;
  for (UINTN i = 0; Text[i] != 0; ++i) {
    CHAR16 Ch = Text[i];
    if (!((Ch >= '0' && Ch <= '9') || (Ch >= 'A' && Ch <= 'F'))) HexOnly = false;
  }
  if (!HexOnly) return;  // a text from the table

  CHAR16 Reversed[16];
  UINTN Count = 0;
  for (UINT64 Value = Status; Value != 0 || Count < 8; Value >>= 4) {
    Reversed[Count++] = static_cast<CHAR16>(kUpperDigits[Value & 0xF]);
  }
  for (UINTN i = 0; i < Count; ++i) Text[i] = Reversed[Count - 1 - i];
  Text[Count] = 0;
}

template <typename OutChar, typename FmtChar>
UINTN FormatCore(OutChar* Buffer, UINTN Capacity, const FmtChar* Format, va_list Args) {
  if (Buffer == nullptr || Capacity == 0) return 0;
  OutputSink<OutChar> Sink{Buffer, Capacity, 0};
  if (Format != nullptr) {
    UINTN Pos = 0;
    while (Format[Pos] != 0 && !SinkFull(Sink)) {
      if (Format[Pos] != '%') {
        Put(Sink, static_cast<UINT32>(Format[Pos++]));
        continue;
      }
      Directive Dir;
      UINTN Next = ParseDirective(Format, Pos + 1, Dir);
      if (Next == 0) {
        // Unknown or unfinished: copy the '%' and go on with the text after
        // it, so the rest of the sequence comes out as written.
        Put(Sink, '%');
        ++Pos;
        continue;
      }
      Pos = Next;
      if (Dir.WidthFromArg) ApplyWidthArg(Dir, va_arg(Args, int));
      if (Dir.PrecisionFromArg) ApplyPrecisionArg(Dir, va_arg(Args, int));

      switch (Dir.Conversion) {
        case '%':
          Put(Sink, '%');
          break;
        case 's':
          PutString(Sink, Dir, va_arg(Args, const CHAR16*));
          break;
        case 'a':
          PutString(Sink, Dir, va_arg(Args, const CHAR8*));
          break;
        case 'c': {
          UINT32 Ch = static_cast<CHAR16>(va_arg(Args, int));
          PutPadded(Sink, Dir, 1, [&] { Put(Sink, Ch); });
          break;
        }
        case 'r': {
          CHAR16 Text[kStatusTextSize];
          StatusText(Text, va_arg(Args, EFI_STATUS));
          PutString(Sink, Dir, static_cast<const CHAR16*>(Text));
          break;
        }
        case 'p':
          PutInteger(Sink, Dir, reinterpret_cast<UINTN>(va_arg(Args, const void*)), false, false);
          break;
        case 'd':
        case 'i': {
          INT64 Value;
          if (Dir.LongCount > 0) {
            Value = va_arg(Args, long long);
          } else {
            Value = va_arg(Args, int);
            if (Dir.ShortCount == 1) Value = static_cast<short>(Value);
            if (Dir.ShortCount == 2) Value = static_cast<signed char>(Value);
          }
          UINT64 Magnitude =
              Value < 0 ? 0ull - static_cast<UINT64>(Value) : static_cast<UINT64>(Value);
          PutInteger(Sink, Dir, Magnitude, Value < 0, true);
          break;
        }
        default: {  // 'u', 'x', 'X'
          UINT64 Value;
          if (Dir.LongCount > 0) {
            Value = va_arg(Args, unsigned long long);
          } else {
            Value = va_arg(Args, unsigned int);
            if (Dir.ShortCount == 1) Value = static_cast<unsigned short>(Value);
            if (Dir.ShortCount == 2) Value = static_cast<unsigned char>(Value);
          }
          PutInteger(Sink, Dir, Value, false, false);
          break;
        }
      }
    }
  }
  Sink.Buffer[Sink.Count] = 0;
  return Sink.Count;
}

}  // namespace

UINTN VFormatW(CHAR16* Buffer, UINTN Capacity, const CHAR16* Format, va_list Args) {
  return FormatCore(Buffer, Capacity, Format, Args);
}

UINTN FormatW(CHAR16* Buffer, UINTN Capacity, const CHAR16* Format, ...) {
  va_list Args;
  va_start(Args, Format);
  UINTN Count = VFormatW(Buffer, Capacity, Format, Args);
  va_end(Args);
  return Count;
}

UINTN VFormatA(CHAR8* Buffer, UINTN Capacity, const CHAR8* Format, va_list Args) {
  return FormatCore(Buffer, Capacity, Format, Args);
}

UINTN FormatA(CHAR8* Buffer, UINTN Capacity, const CHAR8* Format, ...) {
  va_list Args;
  va_start(Args, Format);
  UINTN Count = VFormatA(Buffer, Capacity, Format, Args);
  va_end(Args);
  return Count;
}
