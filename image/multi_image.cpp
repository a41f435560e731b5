// Multi-image selection; see the header.
#include "image/multi_image.h"

#include "base/byte_order.h"
#include "base/bytes.h"
#include "base/strings.h"
#include "console/format.h"
#include "console/log.h"
#include "console/efi_globals.h"
#include "include/cpu_io_protocol.h"
#include "settings/ini_reader.h"
#include "settings/ini_settings.h"
#include "smi/interface_status.h"

static_assert(kMultiFdEntryCount == kIniMultiFdCount);
// ProcessMultiFd copies whole 64-character buffers into these three fields; a field of another
// size would be overrun or filled only in part.
static_assert(sizeof(FUNCTIONAL_SWITCH::MFDFileBios) == kMultiFdFileChars * sizeof(CHAR16));
static_assert(sizeof(FUNCTIONAL_SWITCH::MFDFileMe) == kMultiFdFileChars * sizeof(CHAR16));
static_assert(sizeof(FUNCTIONAL_SWITCH::MFDFileIni) == kMultiFdFileChars * sizeof(CHAR16));

namespace {

constexpr UINTN kModelChars = sizeof(PLATFORM_IDENTITY::ModelName) / sizeof(CHAR16);

EFI_GUID kPciRootBridgeIoGuid = EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID;
EFI_GUID kCpuIoGuid = CPU_IO_PROTOCOL_GUID;

// Cuts Text at each Separator in place and stores where each piece starts
// in Pieces, at most MaxPieces of them. Nothing between two separators (or
// before the first, or after the last) is no piece. With Trim, the spaces
// at both ends of a piece are cut off; a piece of spaces only stays, as an
// empty text. Returns the number of pieces.
UINT32 SplitInPlace(CHAR16* Text, CHAR16 Separator, BOOLEAN Trim, CHAR16** Pieces,
                    UINT32 MaxPieces) {
  UINT32 count = 0;
  CHAR16* p = Text;
  // With ',' and Trim, "IO, 80 ,,FF" gives "IO", "80" and "FF". Once MaxPieces are stored, the
  // rest of the text is dropped. The pieces point into Text, so Text must outlive them.
  while (*p != 0 && count < MaxPieces) {
    if (*p == Separator) {
      ++p;
      continue;
    }
    CHAR16* start = p;
    while (*p != 0 && *p != Separator) ++p;
    CHAR16* end = p;
    // Steps past the separator while overwriting it; at the end of the text p stays on the
    // terminator, which ends the outer loop.
    if (*p != 0) *p++ = 0;
    if (Trim) {
      while (start < end && *start == ' ') ++start;
      while (end > start && end[-1] == ' ') --end;
      *end = 0;
    }
    Pieces[count++] = start;
  }
  return count;
}

// The result of ParseHex is not looked at: a malformed number is no error here but counts as 0,
// and the condition is evaluated with it.
UINT32 HexField(CHAR16* Field) {
  UINT32 value = 0;
  ParseHex(Field, &value);
  return value;
}

// Lets a matching entry stop short: in an IO entry of 5 fields the names belong at 4, 5 and 6, so
// ME and INI come out empty.
const CHAR16* FieldOrEmpty(CHAR16** Fields, UINT32 FieldCount, UINT64 Index) {
  return Index < FieldCount ? Fields[Index] : WSTR("");
}

// The three file fields from Index on into the outputs; a missing field
// gives an empty name. A name over 63 characters writes nothing at all.
EFI_STATUS TakeFileFields(CHAR16** Fields, UINT32 FieldCount, UINT64 Index, CHAR16* FdFile,
                          CHAR16* MeFile, CHAR16* IniFile) {
  CHAR16* outputs[3] = {FdFile, MeFile, IniFile};
  // All three lengths are checked before the first write, so an INI name that is too long cannot
  // leave a new FD name beside old ones. 63 characters pass, 64 are refused.
  for (UINT64 k = 0; k < 3; ++k) {
    const CHAR16* name = FieldOrEmpty(Fields, FieldCount, Index + k);
    if (StringLengthBounded(name, kMultiFdFileChars) >= kMultiFdFileChars) {
      LogMessage(4, WSTR("[%02d] - file name over %d characters\r\n"),
                 static_cast<UINT32>(Index + k), static_cast<UINT32>(kMultiFdFileChars - 1));
      return kMultiFdNameTooLong;
    }
  }
  for (UINT64 k = 0; k < 3; ++k) {
    if (outputs[k] == nullptr) continue;
    // The whole buffer is cleared because ProcessMultiFd copies all 64 characters into the switch,
    // including what follows the terminator.
    ZeroBytes(outputs[k], kMultiFdFileChars * sizeof(CHAR16));
    StringCopy(outputs[k], kMultiFdFileChars, FieldOrEmpty(Fields, FieldCount, Index + k));
  }
  return kMultiFdMatch;
}

EFI_STATUS LeaveWith(const CHAR16* Name, EFI_STATUS Status) {
  TraceLeave(Name);
  return Status;
}

// The matching entry that made the last selection fail (1-based), or 0.
UINT32 m_dwMultiFdRefusedEntry = 0;

}  // namespace

UINT32 MultiFdRefusedEntry() {
  return m_dwMultiFdRefusedEntry;
}

void ResetMultiImageState() {
  m_dwMultiFdRefusedEntry = 0;
}

BOOLEAN ProcessMultiFd(FUNCTIONAL_SWITCH* Switch) {
  TraceEnter(WSTR("ProcessMultiFd"));
  m_dwMultiFdRefusedEntry = 0;
  if (Switch == nullptr) {
    TraceLeave(WSTR("ProcessMultiFd (Invalid parameter)"));
    return FALSE;
  }
  if (Switch->EnableMultiFd == 0) {
    TraceLeave(WSTR("ProcessMultiFd"));
    return FALSE;
  }

  // The identity and the switch are packed records: their texts are
  // copied through aligned buffers.
  CHAR16 model[kModelChars];
  CopyBytes(model, g_sPlatformIdentity.ModelName, sizeof(model));
  model[kModelChars - 1] = 0;
  LogMessage(4, WSTR("Current Platform - [%s]\r\n"), model);

  CHAR16 files[3][kMultiFdFileChars];
  BOOLEAN matched = FALSE;
  for (UINT32 k = 0; k < kMultiFdEntryCount && !matched; ++k) {
    const CHAR8* text = g_sIniSettings.szMultiFd[k];
    if (text[0] == 0) continue;
    CHAR16 entry[kMultiFdEntryChars];
    FormatW(entry, kMultiFdEntryChars, WSTR("%.255a"), text);
    const EFI_STATUS status = MultiFdCmp(entry, model, files[0], files[1], files[2]);
    if (status == kMultiFdNameTooLong) {
      // The entry that holds decides: a later one would pick another
      // board's image.
      m_dwMultiFdRefusedEntry = k + 1;
      LogMessage(4, WSTR("FD at %d names a file over 63 characters.\r\n"), k + 1);
      break;
    }
    if (status != kMultiFdMatch) continue;
    matched = TRUE;
    CopyBytes(Switch->MFDFileBios, files[0], sizeof(files[0]));
    CopyBytes(Switch->MFDFileMe, files[1], sizeof(files[1]));
    CopyBytes(Switch->MFDFileIni, files[2], sizeof(files[2]));
    LogMessage(4, WSTR("FD Match at %d.\r\n"), k + 1);
    LogMessage(4, WSTR("FD  - %s(%d)\r\n"), files[0], static_cast<UINT32>(StringLength(files[0])));
    LogMessage(4, WSTR("ME  - %s(%d)\r\n"), files[1], static_cast<UINT32>(StringLength(files[1])));
    LogMessage(4, WSTR("INI - %s(%d)\r\n"), files[2], static_cast<UINT32>(StringLength(files[2])));
  }
  TraceLeave(WSTR("ProcessMultiFd"));
  return matched;
}

// Cuts a private copy of the entry into fields, lets the type in field 0 choose the matching
// function, and on a match takes the file names from the index that the type's layout gives. Entry
// itself stays unchanged.
EFI_STATUS MultiFdCmp(CHAR16* Entry, CHAR16* CurrentModel, CHAR16* FdFile, CHAR16* MeFile,
                      CHAR16* IniFile) {
  TraceEnter(WSTR("MultiFdCmp"));
  // The entry's first 255 characters, cut into fields in this copy.
  CHAR16 work[kMultiFdEntryChars];
  ZeroBytes(work, sizeof(work));
  if (Entry != nullptr) StringCopy(work, kMultiFdEntryChars, Entry);
  LogMessage(4, WSTR("FD## - %s\r\n"), work);

  CHAR16* fields[kMultiFdMaxFields];
  const UINT32 count = SplitInPlace(work, ',', TRUE, fields, kMultiFdMaxFields);
  for (UINT32 i = 0; i < count; ++i) LogMessage(4, WSTR("[%02d] - %s\r\n"), i, fields[i]);
  if (count == 0) return LeaveWith(WSTR("MultiFdCmp (Empty entry)"), kMultiFdEmptyEntry);

  EFI_STATUS status = kMultiFdNotMatch;
  UINT64 files = 0;  // index of the FD file field
  // The file names start after the type's own fields: IO uses 0 to 3, so they start at 4; PCI uses
  // 0 to 6, so they start at 7.
  if (StringEqual(fields[0], WSTR("IO"))) {
    status = IsMatchIo(fields, count);
    files = 4;
  } else if (StringEqual(fields[0], WSTR("PCI"))) {
    status = IsMatchPci(fields, count);
    files = 7;
  } else if (StringEqual(fields[0], WSTR("MPCIIO"))) {
    UINT32 conditions = 0;
    status = IsMatchPciIo(fields, count, &conditions);
    // The type, N and the N conditions come first: N = 2 puts the conditions in fields 2 and 3 and
    // the FD name in 4. In 64 bits a huge N cannot wrap.
    files = UINT64{conditions} + 2;
  } else if (StringEqual(fields[0], WSTR("ID"))) {
    status = IsMatchId(fields, count, CurrentModel);
    files = 2;
  }
  if (status == kMultiFdMatch)
    status = TakeFileFields(fields, count, files, FdFile, MeFile, IniFile);
  return LeaveWith(WSTR("MultiFdCmp"), status);
}

// Serves a whole PCI entry as well as the parts of one mixed condition, so the minimum of 7 covers
// the type and six numbers but no file name.
EFI_STATUS IsMatchPci(CHAR16** Fields, UINT32 FieldCount) {
  if (Fields == nullptr || FieldCount < 7) return kMultiFdPciFields;
  const UINT32 bus = HexField(Fields[1]);
  const UINT32 device = HexField(Fields[2]);
  const UINT32 function = HexField(Fields[3]);
  const UINT32 offset = HexField(Fields[4]);
  const UINT32 mask = HexField(Fields[5]);
  const UINT32 value = HexField(Fields[6]);
  UINT32 data = 0;
  const EFI_STATUS status =
      PciIoRead(static_cast<UINT8>(bus), static_cast<UINT8>(device), static_cast<UINT8>(function),
                static_cast<UINT8>(offset), &data);
  if (status != kMultiFdMatch) return status;
  LogMessage(4, WSTR("dwMask -     %lx\r\n"), UINT64{mask});
  LogMessage(4, WSTR("dwValue -    %lx\r\n"), UINT64{value});
  // The value is compared in place, not shifted down: data 12345678h with mask FF00h matches
  // 5600h, not 56h. A value with bits outside the mask never matches.
  return (data & mask) == value ? kMultiFdMatch : kMultiFdNotMatch;
}

// The width comes from how the mask is written, not from its value: "FF" reads 1 port, "00FF" 2
// and "000000FF" 4. A mask of 1 or 6 digits gives 0 or 3, which CpuIoRead refuses, so the
// condition fails.
EFI_STATUS IsMatchIo(CHAR16** Fields, UINT32 FieldCount) {
  if (Fields == nullptr || FieldCount < 4) return kMultiFdIoFields;
  // Two digits of the mask per byte; the field holds at most 255 characters.
  const auto width = static_cast<UINT8>(StringLengthBounded(Fields[2], kMultiFdEntryChars) / 2);
  const UINT32 port = HexField(Fields[1]);
  const UINT32 mask = HexField(Fields[2]);
  const UINT32 value = HexField(Fields[3]);
  LogMessage(4, WSTR("dwMask -     %lx\r\n"), UINT64{mask});
  LogMessage(4, WSTR("dwValue -    %lx\r\n"), UINT64{value});
  UINT32 data = 0;
  if (CpuIoRead(width, static_cast<UINT16>(port), &data) != kMultiFdMatch) return kMultiFdNotMatch;
  return (data & mask) == value ? kMultiFdMatch : kMultiFdNotMatch;
}

EFI_STATUS IsMatchPciIo(CHAR16** Fields, UINT32 FieldCount, UINT32* ConditionCount) {
  if (Fields == nullptr || FieldCount < 2) return kMultiFdMixFields;
  const UINT32 conditions = HexField(Fields[1]);
  // Stored before the check below, so it can be more than the entry holds; MultiFdCmp uses it only
  // on a match. The 3 added there are the type, N and the FD name: N = 2 needs 5 fields.
  if (ConditionCount != nullptr) *ConditionCount = conditions;
  // In 64 bits: N is read from the entry and may be as large as FFFFFFFFh.
  if (conditions == 0 || UINT64{FieldCount} < UINT64{conditions} + 3) return kMultiFdMixFields;

  // Keeps the result of the last IO or PCI condition tried; a condition of another type is skipped
  // and leaves it as it was.
  EFI_STATUS status = kMultiFdNotMatch;
  for (UINT32 i = 0; i < conditions; ++i) {
    CHAR16* parts[kMultiFdMaxParts];
    // Only the condition fields are cut, so a '-' inside a file name survives. Without Trim,
    // spaces next to a '-' stay in the parts.
    const UINT32 count = SplitInPlace(Fields[i + 2], '-', FALSE, parts, kMultiFdMaxParts);
    for (UINT32 k = 0; k < count; ++k) LogMessage(4, WSTR("[Mix %02d] - %s\r\n"), k, parts[k]);
    // A field made only of '-' has no parts and fails the whole entry, even with conditions left
    // to try.
    if (count == 0) return kMultiFdMixFields;
    if (StringEqual(parts[0], WSTR("IO"))) {
      status = IsMatchIo(parts, count);
    } else if (StringEqual(parts[0], WSTR("PCI"))) {
      status = IsMatchPci(parts, count);
    } else {
      continue;
    }
    // One condition that holds is enough; those after it cause no hardware read.
    if (status == kMultiFdMatch) break;
  }
  return status;
}

EFI_STATUS IsMatchId(CHAR16** Fields, UINT32 FieldCount, CHAR16* CurrentModel) {
  if (Fields == nullptr || FieldCount < 2) return kMultiFdIdFields;
  if (StringEqual(Fields[1], CurrentModel)) return kMultiFdMatch;
  LogMessage(4, WSTR("[%s] - [%s] NOT MATCH\r\n"), CurrentModel, Fields[1]);
  return kMultiFdNotMatch;
}

EFI_STATUS PciIoRead(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Offset, UINT32* Data) {
  TraceEnter(WSTR("PciIoRead"));
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL* rootBridge = nullptr;
  if (gBS == nullptr ||
      EFI_ERROR(gBS->LocateProtocol(&kPciRootBridgeIoGuid, nullptr,
                                    reinterpret_cast<VOID**>(&rootBridge))) ||
      rootBridge == nullptr) {
    return LeaveWith(WSTR("PciIoRead (Locate protocol fail)"), kMultiFdNoProtocol);
  }
  LogMessage(4, WSTR("byBus -      %x\r\n"), Bus);
  LogMessage(4, WSTR("byDevice -   %x\r\n"), Device);
  LogMessage(4, WSTR("byFunc -     %x\r\n"), Function);
  LogMessage(4, WSTR("byOffset -   %x\r\n"), Offset);
  // One byte each for bus, device, function and offset, as the protocol expects: bus 0, device
  // 1Fh, function 3, offset F0h give 1F03F0h.
  const UINT64 address =
      (UINT64{Bus} << 24) | (UINT64{Device} << 16) | (UINT64{Function} << 8) | UINT64{Offset};
  LogMessage(4, WSTR("PciAddress - %lX\r\n"), address);
  UINT8 bytes[4] = {0};
  // Data is tested first, so a NULL Data causes no configuration read.
  if (Data == nullptr ||
      EFI_ERROR(rootBridge->Pci.Read(rootBridge, EfiPciIoWidthUint32, address, 1, bytes))) {
    return LeaveWith(WSTR("PciIoRead (Read fail)"), kMultiFdPciReadFail);
  }
  *Data = ReadLe32(bytes);
  LogMessage(4, WSTR("dwIoData -   %x\r\n"), *Data);
  return LeaveWith(WSTR("PciIoRead"), kMultiFdMatch);
}

EFI_STATUS CpuIoRead(UINT8 Width, UINT16 Port, UINT32* Data) {
  TraceEnter(WSTR("CpuIoRead"));
  CPU_IO_PROTOCOL* cpuIo = nullptr;
  if (gBS == nullptr ||
      EFI_ERROR(gBS->LocateProtocol(&kCpuIoGuid, nullptr, reinterpret_cast<VOID**>(&cpuIo))) ||
      cpuIo == nullptr) {
    return LeaveWith(WSTR("CpuIoRead (Locate protocol fail)"), kMultiFdNoProtocol);
  }
  LogMessage(4, WSTR("byWidth -    %x\r\n"), Width);
  LogMessage(4, WSTR("wAddr -      %04x\r\n"), Port);
  // Must precede the read: Width is the number of bytes stored in the 4-byte buffer, and the
  // assembly below handles just these three. With Width 2, ports holding 34h and 12h give 1234h.
  if (Width != 1 && Width != 2 && Width != 4) {
    return LeaveWith(WSTR("CpuIoRead (Invalid width)"), kMultiFdBadWidth);
  }
  // Width single-byte reads of consecutive ports.
  UINT8 bytes[4] = {0};
  if (Data == nullptr || EFI_ERROR(cpuIo->Io.Read(cpuIo, CpuIoWidthUint8, Port, Width, bytes))) {
    return LeaveWith(WSTR("CpuIoRead (Read fail)"), kMultiFdIoReadFail);
  }
  *Data = Width == 1 ? bytes[0] : Width == 2 ? ReadLe16(bytes) : ReadLe32(bytes);
  LogMessage(4, WSTR("dwIoData -   %x\r\n"), *Data);
  return LeaveWith(WSTR("CpuIoRead"), kMultiFdMatch);
}
