// EDT update commands: the queue, the checks of a command's text and the
// data blocks sent through 41h and 42h.
#include "image/edt.h"

#include "base/byte_order.h"
#include "base/bytes.h"
#include "base/pool.h"
#include "base/strings.h"
#include "console/file_access.h"
#include "console/log.h"
#include "console/print.h"
#include "console/efi_globals.h"
#include "settings/ini_reader.h"
#include "smi/oem_calls.h"

CHAR16 m_wcEdtCommands[kEdtQueueEntries][kEdtCommandChars] = {};
UINT32 m_dwEdtCommandCount = 0;

namespace {

constexpr UINTN kTypePosition = 3;
constexpr UINTN kFormatPosition = 4;
constexpr UINTN kLowerCasedChars = 6;
constexpr UINT8 kExtraDataParameter = 0xFF;

enum EDT_FORMAT { EdtFormatNone, EdtFormatFile, EdtFormatString, EdtFormatWord, EdtFormatDword };

// The type value of the (lower-cased) digit at position 3; 0 for any other
// character.
UINT8 TypeOf(const CHAR16* Command) {
  const CHAR16 c = Command[kTypePosition];
  if (c >= '4' && c <= '9') return static_cast<UINT8>(c - '0');
  if (c >= 'a' && c <= 'c') return static_cast<UINT8>(c - 'a' + 10);
  return 0;
}

// The format code at position 4 (lower-cased) and where its value starts.
EDT_FORMAT FormatOf(const CHAR16* Command, UINTN* ValueStart) {
  const CHAR16* code = Command + kFormatPosition;
  EDT_FORMAT format = EdtFormatNone;
  UINTN codeChars = 0;
  if (code[0] == 'f' && code[1] == ':') {
    format = EdtFormatFile;
    codeChars = 2;
  } else if (code[0] == 's' && code[1] == ':') {
    format = EdtFormatString;
    codeChars = 2;
  } else if (code[0] == 'w' && code[1] == ':') {
    format = EdtFormatWord;
    codeChars = 2;
  } else if (code[0] == 'd' && code[1] == 'w' && code[2] == ':') {
    format = EdtFormatDword;
    codeChars = 3;
  }
  if (ValueStart != nullptr) *ValueStart = kFormatPosition + codeChars;
  return format;
}

// An empty value is left to the sending, which refuses it.
BOOLEAN ValueFits(EDT_FORMAT Format, const CHAR16* Value) {
  // Hexadecimal values follow the settings reader: a value with any other
  // character reads as 0, more than 8 digits keep the last 8.
  if (Format != EdtFormatString) return TRUE;
  // One byte per character: a wider character would reach the firmware
  // as a different one.
  const UINTN length = StringLength(Value);
  for (UINTN i = 0; i < length; ++i) {
    if (Value[i] > 0xFF) return FALSE;
  }
  return TRUE;
}

// The value read as hexadecimal, on a copy (the reader lower-cases its
// text in place, and the queued command stays as it was given).
UINT32 HexValueOf(const CHAR16* Value) {
  CHAR16 digits[kEdtCommandChars];
  StringCopy(digits, kEdtCommandChars, Value);
  UINT32 value = 0;
  ParseHex(digits, &value);
  return value;
}

// The data block of a queued command in zeroed pool, which the caller
// frees. FALSE when there is none: an empty value, an unreadable file, an
// unknown format code or no pool.
BOOLEAN BuildEdtBlock(CHAR16* Command, UINT8** Block, UINT32* Size) {
  *Block = nullptr;
  *Size = 0;
  UINTN valueStart = 0;
  const EDT_FORMAT format = FormatOf(Command, &valueStart);
  CHAR16* value = format == EdtFormatNone ? Command + kFormatPosition : Command + valueStart;
  LogMessage(4, WSTR("command (%s)\r\nvalue   (%s)\r\n\r\n"), Command, value);
  if (value[0] == 0) return FALSE;

  UINT32 size = 0;
  switch (format) {
    case EdtFormatFile:
      if (!LoadFileToBuffer(value, Block, Size)) {
        Print(WSTR("\rLoad file (%s) fail.\n"), value);
        return FALSE;
      }
      return TRUE;
    case EdtFormatString:
      size = static_cast<UINT32>(StringLength(value));
      break;
    case EdtFormatWord:
      size = 2;
      break;
    case EdtFormatDword:
      size = 4;
      break;
    case EdtFormatNone:
      LogMessage(4, WSTR("raw format(%s)\r\n"), Command + kFormatPosition);
      return FALSE;
  }

  UINT8* block = static_cast<UINT8*>(AllocateZeroedPool(gBS, EfiBootServicesData, size));
  if (block == nullptr) return FALSE;
  if (format == EdtFormatString) {
    for (UINT32 i = 0; i < size; ++i) block[i] = static_cast<UINT8>(value[i]);
  } else if (format == EdtFormatWord) {
    WriteLe16(block, static_cast<UINT16>(HexValueOf(value)));
  } else {
    WriteLe32(block, HexValueOf(value));
  }
  *Block = block;
  *Size = size;
  return TRUE;
}

}  // namespace

BOOLEAN SetCommand_Edt(CHAR16* Command) {
  LogMessage(4, WSTR("raw command (%s)\r\n"), Command);
  if (Command == nullptr) return FALSE;
  const UINTN length = StringLengthBounded(Command, kEdtCommandChars);
  if (length < kLowerCasedChars) return FALSE;
  for (UINTN i = 0; i < kLowerCasedChars; ++i) {
    if (Command[i] >= 'A' && Command[i] <= 'Z') Command[i] = static_cast<CHAR16>(Command[i] + 32);
  }
  if (TypeOf(Command) == 0) {
    Print(WSTR("Warning - Type code error. (0x4-0xC)\r\n"));
    return FALSE;
  }
  UINTN valueStart = 0;
  const EDT_FORMAT format = FormatOf(Command, &valueStart);
  if (format == EdtFormatNone) {
    Print(WSTR("Warning - Format code error.\r\n"));
    return FALSE;
  }
  // A longer command does not fit its queue entry, and a cut one would
  // send another file name or value.
  if (length >= kEdtCommandChars) {
    Print(WSTR("Warning - Command too long. (at most %d characters)\r\n"),
          static_cast<int>(kEdtCommandChars - 1));
    return FALSE;
  }
  // A text that one byte per character cannot carry would send other
  // characters than given.
  if (!ValueFits(format, Command + valueStart)) {
    Print(WSTR("Warning - Value error. (characters 0x1-0xFF)\r\n"));
    return FALSE;
  }
  if (m_dwEdtCommandCount >= kEdtQueueEntries) return FALSE;
  StringCopy(m_wcEdtCommands[m_dwEdtCommandCount], kEdtCommandChars, Command);
  ++m_dwEdtCommandCount;
  return TRUE;
}

BOOLEAN GetEnableStatus_Edt() {
  if (m_wcEdtCommands[0][0] != 0) {
    LogMessage(4, WSTR("Command EDT (enable)\r\n"));
    return TRUE;
  }
  LogMessage(4, WSTR("Command EDT (disable)\r\n"));
  return FALSE;
}

BOOLEAN ProcUpdCommand_Edt() {
  TraceEnter(WSTR("ProcUpdCommand_Edt"));
  Print(WSTR("\n\n\n"));
  for (UINT32 i = 0; i < m_dwEdtCommandCount && i < kEdtQueueEntries; ++i) {
    CHAR16* command = m_wcEdtCommands[i];
    if (command[0] == 0) break;  // the queue ends at the first empty entry
    const UINT8 type = TypeOf(command);
    Print(WSTR("\r                           Update type - 0x%x  \n"), type);

    UINT8* block = nullptr;
    UINT32 size = 0;
    if (!BuildEdtBlock(command, &block, &size)) {
      TraceLeave(WSTR("ProcUpdCommand_Edt (Build data block fail)"));
      return FALSE;
    }
    if (!FuncOlmic_41h(type, kExtraDataParameter, size, nullptr)) {
      FreePoolIfSet(gBS, block);
      TraceLeave(WSTR("ProcUpdCommand_Edt (FuncOlmic_41h fail)"));
      return FALSE;
    }
    const BOOLEAN sent = FuncOlmic_42h(0, block, size, 0);
    FreePoolIfSet(gBS, block);
    if (!sent) {
      TraceLeave(WSTR("ProcUpdCommand_Edt (FuncOlmic_42h fail)"));
      return FALSE;
    }
  }
  Print(WSTR("\r                           Update Progress: Completed  \n"));
  TraceLeave(WSTR("ProcUpdCommand_Edt"));
  return TRUE;
}

void ResetEdtState() {
  ZeroBytes(m_wcEdtCommands, sizeof(m_wcEdtCommands));
  m_dwEdtCommandCount = 0;
}
