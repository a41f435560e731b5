#include "console/log.h"

#include <stdarg.h>

#include "base/bytes.h"
#include "base/pool.h"
#include "base/strings.h"
#include "console/file_io.h"
#include "console/format.h"
#include "console/efi_globals.h"

namespace {

constexpr UINTN kLogBufferBytes = 0x4000;                            // 16 KiB
constexpr UINTN kLogBufferChars = kLogBufferBytes / sizeof(CHAR16);  // 8191 + terminator
constexpr UINTN kLogFileNameChars = 512;
constexpr UINTN kTimeStampBytes = 64;
constexpr UINTN kDumpRowBytes = 256;     // dump text reserved per row of 16 bytes
constexpr UINTN kDumpChunkChars = 4096;  // characters handed to one LogMessage
constexpr UINTN kDumpChunkBytes = 8192;  // zeroed copy of one chunk
constexpr UINT8 kTraceLevel = 2;
constexpr UINT8 kMessageLevel = 4;
constexpr UINT8 kHighestLevel = 4;

void SetDefaultLogFileName() {
  ZeroBytes(m_wcLogFileName, sizeof(m_wcLogFileName));
  StringCopy(m_wcLogFileName, kLogFileNameChars, WSTR("TarvexFlash.Log"));
}

BOOLEAN WouldWrite(UINT8 Level) {
  return (m_bDebugLogEnabled && m_pDebugLogBuffer != nullptr && Level <= m_byDebugLogLevel) ? TRUE
                                                                                            : FALSE;
}

}  // namespace

BOOLEAN m_bDebugLogEnabled = FALSE;
UINT8 m_byDebugLogLevel = 0;
VOID* m_pDebugLogBuffer = nullptr;
CHAR16 m_wcLogFileName[512] = {'T', 'a', 'r', 'v', 'e', 'x', 'F', 'l',
                               'a', 's', 'h', '.', 'L', 'o', 'g'};

void LogMessage(UINT8 Level, const CHAR16* Format, ...) {
  if (!WouldWrite(Level) || Format == nullptr) return;

  auto* wide = static_cast<CHAR16*>(m_pDebugLogBuffer);
  gBS->SetMem(wide, kLogBufferBytes, 0);
  va_list args;
  va_start(args, Format);
  UINTN length = VFormatW(wide, kLogBufferChars, Format, args);
  va_end(args);

  // Narrow in place: byte i lies in wide character i / 2, which has already
  // been read when byte i is written.
  auto* narrow = static_cast<CHAR8*>(m_pDebugLogBuffer);
  for (UINTN i = 0; i < length; ++i) narrow[i] = static_cast<CHAR8>(wide[i] & 0xFF);
  narrow[length] = 0;

  // A failed write loses this message only.
  RawWriteFile(m_wcLogFileName, reinterpret_cast<UINT8*>(narrow), static_cast<UINT32>(length),
               TRUE);
}

void TraceEnter(const CHAR16* Name) {
  // Skips the clock and the pool when the line would not be written anyway.
  if (!WouldWrite(kTraceLevel)) return;
  CHAR16* time = GetTimeStampString(FALSE, TRUE);
  LogMessage(kTraceLevel, WSTR("===> %s [%s] \n"), Name, time != nullptr ? time : WSTR(""));
  FreePoolIfSet(gBS, time);
}

void TraceLeave(const CHAR16* Name) {
  LogMessage(kTraceLevel, WSTR("<=== %s\n"), Name);
}

CHAR16* GetTimeStampString(BOOLEAN WithDate, BOOLEAN WithTime) {
  auto* text = static_cast<CHAR16*>(AllocateZeroedPool(gBS, EfiBootServicesData, kTimeStampBytes));
  if (text == nullptr) return nullptr;
  const UINTN capacity = kTimeStampBytes / sizeof(CHAR16);

  EFI_TIME time;
  gBS->SetMem(&time, sizeof(time), 0);
  if (gRT == nullptr || EFI_ERROR(gRT->GetTime(&time, nullptr)))
    gBS->SetMem(&time, sizeof(time), 0);

  if (WithDate && WithTime) {
    FormatW(text, capacity, WSTR("%04d/%02d/%02d %02d:%02d:%02d"), time.Year, time.Month, time.Day,
            time.Hour, time.Minute, time.Second);
  } else if (WithDate) {
    FormatW(text, capacity, WSTR("%04d/%02d/%02d"), time.Year, time.Month, time.Day);
  } else if (WithTime) {
    FormatW(text, capacity, WSTR("%02d:%02d:%02d"), time.Hour, time.Minute, time.Second);
  }
  return text;
}

void LogDump(const UINT8* Data, UINT32 Length) {
  if (Data == nullptr || Length == 0 || !WouldWrite(kMessageLevel)) return;

  const UINT64 dumpBytes = (static_cast<UINT64>(Length) / 16 + 1) * kDumpRowBytes;
  auto* dump = static_cast<CHAR8*>(AllocateZeroedPool(gBS, EfiBootServicesData, dumpBytes));
  if (dump == nullptr) return;
  auto* chunk = static_cast<CHAR8*>(AllocateZeroedPool(gBS, EfiBootServicesData, kDumpChunkBytes));
  if (chunk == nullptr) {
    FreePoolIfSet(gBS, dump);
    return;
  }

  static const char kHexDigits[] = "0123456789ABCDEF";
  UINT64 used = 0;
  for (UINT32 offset = 0; offset < Length; offset += 16) {
    const UINT32 rowLength = (Length - offset < 16) ? Length - offset : 16;
    CHAR8 hex[16 * 3 + 1];
    CHAR8 text[16 + 1];
    for (UINT32 i = 0; i < rowLength; ++i) {
      const UINT8 b = Data[offset + i];
      hex[i * 3] = kHexDigits[b >> 4];
      hex[i * 3 + 1] = kHexDigits[b & 0x0F];
      hex[i * 3 + 2] = (i == 7) ? '-' : ' ';
      text[i] = (b >= 0x20 && b <= 0x7A) ? b : '.';
    }
    hex[rowLength * 3] = 0;
    text[rowLength] = 0;
    // Each row needs fewer than 90 of the 256 bytes reserved for it.
    used += FormatA(dump + used, dumpBytes - used, (const CHAR8*)"%04x:  %-48a    %a\r\n", offset,
                    hex, text);
    if (((static_cast<UINT64>(offset) + rowLength) % 256) == 0) {
      used += FormatA(dump + used, dumpBytes - used, (const CHAR8*)"\r\n");
    }
  }

  for (UINT64 start = 0; start < used; start += kDumpChunkChars) {
    const UINT64 n = (used - start < kDumpChunkChars) ? used - start : kDumpChunkChars;
    gBS->SetMem(chunk, kDumpChunkBytes, 0);
    gBS->CopyMem(chunk, dump + start, n);
    LogMessage(kMessageLevel, WSTR("%a"), chunk);
  }
  FreePoolIfSet(gBS, chunk);
  FreePoolIfSet(gBS, dump);
}

void SetEnableDbgLog(UINT8 Level) {
  if (m_bDebugLogEnabled) return;
  // Without the buffer logging counts as on but writes nothing.
  m_pDebugLogBuffer = AllocateZeroedPool(gBS, EfiBootServicesData, kLogBufferBytes);
  m_bDebugLogEnabled = TRUE;
  m_byDebugLogLevel = (Level <= kHighestLevel) ? Level : kHighestLevel;
  RawDeleteFile(m_wcLogFileName);
}

void SetLogFileName(const CHAR16* Name) {
  if (Name == nullptr || Name[0] == 0 || StringEqual(Name, m_wcLogFileName)) return;
  // A cut name would address another file.
  if (StringLengthBounded(Name, kLogFileNameChars) >= kLogFileNameChars) return;

  UINT8* content = nullptr;
  UINT32 size = 0;
  if (RawReadFile(m_wcLogFileName, &content, &size, nullptr)) {
    // The old file goes first, so that a new name addressing the same file
    // (a case-insensitive volume) still ends up with the content. A file
    // already under the new name is replaced whole rather than overwritten
    // at its start, which would leave its tail behind the moved log. Should
    // the new file not be written, the content goes back under the old name.
    const BOOLEAN deleted = RawDeleteFile(m_wcLogFileName);
    if (!RawDeleteFile(Name) || !RawWriteFile(Name, content, size, FALSE)) {
      if (deleted) RawWriteFile(m_wcLogFileName, content, size, FALSE);
    }
    FreePoolIfSet(gBS, content);
  }

  ZeroBytes(m_wcLogFileName, sizeof(m_wcLogFileName));
  StringCopy(m_wcLogFileName, kLogFileNameChars, Name);
}

void ResetLogState() {
  FreePoolIfSet(gBS, m_pDebugLogBuffer);
  m_pDebugLogBuffer = nullptr;
  m_bDebugLogEnabled = FALSE;
  m_byDebugLogLevel = 0;
  SetDefaultLogFileName();
}
