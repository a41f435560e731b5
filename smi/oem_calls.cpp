// Functions 1Bh, 41h, 42h, 44h, 45h, 49h and 4Ch.
#include "smi/oem_calls.h"

#include "base/signature.h"
#include "base/strings.h"
#include "console/log.h"
#include "console/print.h"
#include "console/efi_globals.h"
#include "settings/functional_switch.h"
#include "settings/ini_settings.h"
#include "smi/interface_status.h"
#include "smi/smi_transport.h"

// Builds the request records for the firmware's pre-flash, extra data, common flash, condition,
// restore and secure flash calls, raises them through SmiRetry and unpacks the answers. Requests
// for 44h, 48h and 4Ch travel in a page from AllocateRequestPage, the smaller ones in records on
// the stack. CommonFlashFeatureCheck relies on the 10h status and the INI settings being loaded
// beforehand. For 48h and 4Ch a TRUE from the Func functions says only that the firmware answered;
// its verdict is in the request's Status.
COMMON_FLASH_RESULT m_sCommonFlashResult = {};
// m_sCommonFlashResult holds an answer of the firmware only while this is TRUE.
BOOLEAN m_bCommonFlashChecked = FALSE;
BOOLEAN m_bOemSecureFlashMode = FALSE;

namespace {

constexpr UINT8 kPfatQueryType = 0x58;
constexpr UINT8 kNoBattery = 101;
constexpr UINTN kModelChars = 256;  // characters of a model name or version buffer

// Low bytes of the characters of Text up to its terminator, at most Width
// of them and never more than Limit characters read.
void NarrowText(CHAR8* Out, UINTN Width, const CHAR16* Text, UINTN Limit) {
  // A text that fills all of Width leaves no terminator, so readers of Out must bound their length
  // by the field size. Each character keeps its low byte only: 0x0141 becomes 0x41.
  ZeroBytes(Out, Width);
  if (Text == nullptr) return;
  for (UINTN i = 0; i < Width && i < Limit && Text[i] != 0; ++i) {
    Out[i] = static_cast<CHAR8>(Text[i] & 0xFF);
  }
}

// One item of the 44h list: the tag, the bytes, FFh.
void PutItem(UINT8* List, UINTN* At, UINT8 Tag, const UINT8* Bytes, UINTN Length) {
  // List must have room for Length + 2 more bytes from *At on. A battery level of 80 under tag 3
  // is written as 03 50 FF and moves *At by 3.
  List[(*At)++] = Tag;
  for (UINTN i = 0; i < Length; ++i) List[(*At)++] = Bytes[i];
  List[(*At)++] = 0xFF;
}

BOOLEAN IsBlank(CHAR8 c) {
  return c == ' ' || c == '\t' ? TRUE : FALSE;
}

// Hands an image to the firmware as a page of descriptors, the way 48h and
// 4Ch take it: a count, a zero UINT32, then a length and an address per
// piece. Split: the image in 512 KiB pieces (none for an empty image);
// otherwise one piece of Size bytes at address 0. Call(page) raises the
// SMI of Function (as often as its row allows: once) and returns the
// firmware's answer, whose low byte is AL; it lands in *Value. FALSE when the call could not be
// made: a list longer than a page, no pages, or no SMI raised (FEh): the firmware then said
// nothing, and its "status" must not count as an answer.
template <UINT8 Function, typename CALL>
BOOLEAN CallWithImageDescriptors(UINT64 ImageAddress, UINT32 Size, BOOLEAN Split, UINT32* Value,
                                 CALL Call) {
  const UINT32 count = Split ? SecureFlashDescriptorCount(Size) : 1;
  if (count > kMaxImageDescriptors) return FALSE;  // more than one page holds

  // The pieces' addresses go to the firmware too: an image above 4 GiB is
  // handed over as a copy below it.
  SMI_BOUNCE image;
  ZeroBytes(&image, sizeof(image));
  UINT64 address = 0;
  if (Split && Size != 0) {
    if (!SmiBounceEnter(&image, reinterpret_cast<const VOID*>(static_cast<UINTN>(ImageAddress)),
                        Size)) {
      return FALSE;
    }
    address = static_cast<UINT64>(reinterpret_cast<UINTN>(image.Firmware));
  }
  UINT8* page = nullptr;
  if (AllocateRequestPage(&page) != RequestPageOk) {
    SmiBounceLeave(&image, FALSE);
    return FALSE;
  }
  WriteLe32(page, count);
  WriteLe32(page + 4, 0);
  for (UINT32 k = 0; k < count; ++k) {
    UINT8* d = page + 8 + 16 * static_cast<UINTN>(k);
    if (Split) {
      const UINT32 offset = k * kSecureFlashPieceBytes;
      const UINT32 left = Size - offset;
      WriteLe64(d, left < kSecureFlashPieceBytes ? left : kSecureFlashPieceBytes);
      WriteLe64(d + 8, address + offset);
    } else {
      WriteLe64(d, Size);
      WriteLe64(d + 8, 0);
    }
  }
  UINT32 value = 0;
  SmiRetryFunction<Function>([&] {
    value = Call(page);
    return static_cast<UINT8>(value);
  });
  FreeRequestPage(page);
  SmiBounceLeave(&image, FALSE);
  if (static_cast<UINT8>(value) == kOlmicStatusNotIssued) return FALSE;
  *Value = value;
  return TRUE;
}

// The shared body of the two 4Ch calls: the image in 512 KiB pieces when
// Split, one piece of ImageSize at address 0 otherwise; the answer into
// Request.
BOOLEAN CallOemSecureFlash(OEM_SECURE_FLASH_REQUEST* Request, UINT8 Mode, BOOLEAN Split) {
  if (Request == nullptr) return FALSE;
  const UINT32 size = Request->ImageSize;
  UINT32 value = 0;
  if (!CallWithImageDescriptors<0x4C>(Request->ImageAddress, size, Split, &value, [&](UINT8* Page) {
        return OlmicSmi_4Ch(Page, size, Mode);
      })) {
    return FALSE;
  }
  const UINT8 ah = static_cast<UINT8>(value >> 8);
  Request->Status = static_cast<UINT8>(value);
  Request->Action = static_cast<UINT8>(value >> 16);
  Request->SignatureValid = ah & 1;
  Request->ContinueOnFail = (ah >> 1) & 1;
  Request->FlashDone = (ah >> 2) & 1;
  return TRUE;
}

}  // namespace

// ---------------------------------------------------------------------------
// Request pages and descriptor lists.

REQUEST_PAGE_RESULT AllocateRequestPage(UINT8** Page) {
  *Page = nullptr;
  if (gBS == nullptr) return RequestPageAllocateFailed;
  // With AllocateMaxAddress this is input and output: it goes in as the highest address the page
  // may reach and comes back as the page's own address.
  EFI_PHYSICAL_ADDRESS address = kRequestPageMaxAddress;
  if (EFI_ERROR(gBS->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &address))) {
    return RequestPageAllocateFailed;
  }
  // A page at address 0 could not be told from a null pointer, so it is given back and reported
  // with its own result.
  if (address == 0) {
    gBS->FreePages(address, 1);
    return RequestPageAtZero;
  }
  *Page = reinterpret_cast<UINT8*>(static_cast<UINTN>(address));
  // Requests fill only part of the page; the rest reaches the firmware as zeros.
  ZeroBytes(*Page, kRequestPageBytes);
  return RequestPageOk;
}

void FreeRequestPage(UINT8* Page) {
  if (Page != nullptr && gBS != nullptr) {
    gBS->FreePages(static_cast<EFI_PHYSICAL_ADDRESS>(reinterpret_cast<UINTN>(Page)), 1);
  }
}

// Rounds up by testing the remainder. Adding the piece size before dividing would wrap for sizes
// near 4 GiB, where 0xFFFFFFFF correctly gives 8192 pieces of 512 KiB.
UINT32 SecureFlashDescriptorCount(UINT32 ImageSize) {
  return ImageSize / kSecureFlashPieceBytes + (ImageSize % kSecureFlashPieceBytes != 0 ? 1 : 0);
}

// ---------------------------------------------------------------------------
// 1Bh.

BOOLEAN Olmic_1Bh(UINT8* Buffer, UINT32 Size, UINT32 Address, UINT8* Status) {
  const SMI_ATTEMPTS attempts =
      SmiRetryFunction<0x1B>([&] { return OlmicSmi_1Bh(Buffer, Size, Address); });
  if (Status != nullptr) *Status = attempts.Status;
  if (attempts.Status == OLMIC_SUCCESS) return TRUE;
  LogMessage(4, WSTR("Olmic_1Bh fail. (0x%x)\n"), attempts.Status);
  return OlmicSucceeded<0x1B>(attempts.Status);
}

BOOLEAN FuncOlmic_1Bh(UINT32 RomSize, UINT32 EcSize, FLASH_BLOCK* Table, UINT8* Image,
                      UINT8* EcImage) {
  TraceEnter(WSTR("FuncOlmic_1Bh"));
  const FUNCTIONAL_SWITCH& sw = g_sFunctionalSwitch;
  if (sw.UpdateEcWithPercentage == 1 || sw.UpdateEc == 1) {
    TraceLeave(WSTR("FuncOlmic_1Bh (EC only update)"));
    return FALSE;
  }
  const BOOLEAN ecWithBios = sw.UpdateEcWithBiosAndPercentage == 1 || sw.UpdateEcWithBios == 1;
  const UINT32 ecUnits = ecWithBios ? EcSize / kPreFlashUnitBytes : 0;
  const UINT32 biosUnits = RomSize / kPreFlashUnitBytes;
  if (ecUnits + biosUnits == 0) {
    TraceLeave(WSTR("FuncOlmic_1Bh"));
    return TRUE;
  }
  if ((ecUnits != 0 && EcImage == nullptr) ||
      (biosUnits != 0 && (Image == nullptr || Table == nullptr))) {
    TraceLeave(WSTR("FuncOlmic_1Bh (No image)"));
    return FALSE;
  }
  // Unit j of the image goes to block row j: that holds for a part of 4 KiB
  // blocks only, and a larger block would send the firmware other bytes
  // than the ones at the address it names. Checked before the first call.
  for (UINT32 j = 0; j < biosUnits; ++j) {
    if (j < kMaxFlashBlocks && Table[j].Size == kPreFlashUnitBytes) continue;
    Print(WSTR("Error: the flash part has blocks of 0x%x bytes; the firmware's pre-flash check "
               "(1Bh) takes 4 KiB blocks only, so this tool cannot update this board with it\r\n"),
          j < kMaxFlashBlocks ? Table[j].Size : 0);
    TraceLeave(WSTR("FuncOlmic_1Bh (Blocks are not 4 KiB)"));
    return FALSE;
  }
  for (UINT32 i = 0; i < ecUnits + biosUnits; ++i) {
    UINT8 status = OLMIC_SUCCESS;
    BOOLEAN sent;
    if (i < ecUnits) {
      sent = Olmic_1Bh(EcImage + static_cast<UINTN>(i) * kPreFlashUnitBytes, kPreFlashUnitBytes,
                       i * kPreFlashUnitBytes, &status);
    } else {
      // Unit j goes to row j, a 4 KiB row (checked above).
      const UINT32 j = i - ecUnits;
      sent = Olmic_1Bh(Image + static_cast<UINTN>(j) * kPreFlashUnitBytes, kPreFlashUnitBytes,
                       Table[j].Address, &status);
    }
    if (!sent && status != kOlmicStatusUnitSkipped) {
      TraceLeave(WSTR("FuncOlmic_1Bh"));
      return FALSE;
    }
  }
  TraceLeave(WSTR("FuncOlmic_1Bh"));
  return TRUE;
}

// ---------------------------------------------------------------------------
// 41h and 42h.

BOOLEAN Olmic_41h(UINT8 Type, UINT8 Parameter, UINT32 DataSize, UINT8* Status, UINT8* Block) {
  UINT8 request[kExtraDataRequestBytes];
  BuildSignature(request, "#EDI", 4);
  WriteLe32(request + 4, kExtraDataRequestBytes);
  request[8] = Type;
  request[9] = Parameter;
  WriteLe32(request + 10, DataSize);
  LogMessage(4, WSTR("===== 41h Alpha ===== \n"));
  LogDump(request, kExtraDataRequestBytes);
  LogMessage(4, WSTR("===== 41h Alpha ===== \n\n"));
  UINT8 block[kExtraDataBlockBytes];
  // The firmware answers into the block, also when it fails: each attempt
  // sends the request again, not the last answer.
  const SMI_ATTEMPTS attempts = SmiRetryFunction<0x41>([&] {
    ZeroBytes(block, sizeof(block));
    CopyBytes(block, request, sizeof(request));
    return OlmicSmi_41h(block);
  });
  if (Status != nullptr) *Status = attempts.Status;
  if (attempts.Status != OLMIC_SUCCESS) {
    LogMessage(4, WSTR("Olmic_41h fail. (0x%x), times=%d\n"), attempts.Status, attempts.Made);
    return FALSE;
  }
  if (Block != nullptr) CopyBytes(Block, block, sizeof(block));
  LogMessage(4, WSTR("===== 41h Info ===== \n"));
  LogDump(block, kExtraDataBlockBytes);
  LogMessage(4, WSTR("===== 41h Info ===== \n\n"));
  return TRUE;
}

// Drops the status, so a caller that must tell "not supported" from other failures has to use
// Olmic_41h directly.
BOOLEAN FuncOlmic_41h(UINT8 Type, UINT8 Parameter, UINT32 DataSize, UINT8* Block) {
  TraceEnter(WSTR("FuncOlmic_41h"));
  const BOOLEAN ok = Olmic_41h(Type, Parameter, DataSize, nullptr, Block);
  TraceLeave(ok ? WSTR("FuncOlmic_41h") : WSTR("FuncOlmic_41h (Olmic_41h fail)"));
  return ok;
}

BOOLEAN IsPfatSupported() {
  UINT8 status = OLMIC_FUN_NOT_SUPPORTED;
  // The return value is ignored on purpose of the test below: the status alone tells an absent
  // function from one that answered with an error.
  Olmic_41h(kPfatQueryType, 0xFF, 0, &status, nullptr);
  LogMessage(4, WSTR("\r\n PFAT mode \r\n------------+--------\r\n   supports |  0x%x\r\n\r\n"),
             status);
  // A firmware failure counts as PFAT mode, as it is an answer; no SMI
  // raised (FEh) is none.
  return status != OLMIC_FUN_NOT_SUPPORTED && status != kOlmicStatusNotIssued ? TRUE : FALSE;
}

BOOLEAN Olmic_42h(UINT8 Flag, UINT8* Packet, UINT32 PacketSize, UINT8 Index) {
  if (Packet == nullptr) return FALSE;
  LogMessage(4, WSTR("===== 42h Alpha ===== \n"));
  LogDump(Packet, PacketSize < 32 ? PacketSize : 32);  // no byte past the packet
  LogMessage(4, WSTR("===== 42h (0x%x) ==== \n\n"), PacketSize);
  const SMI_ATTEMPTS attempts =
      SmiRetryFunction<0x42>([&] { return OlmicSmi_42h(Flag, Index, Packet, PacketSize); });
  if (attempts.Status != OLMIC_SUCCESS) {
    LogMessage(4, WSTR("Olmic_42h fail. (0x%x), times=%d\n"), attempts.Status, attempts.Made);
    return FALSE;
  }
  return TRUE;
}

BOOLEAN FuncOlmic_42h(UINT8 Flag, UINT8* Packet, UINT32 PacketSize, UINT8 Index) {
  TraceEnter(WSTR("FuncOlmic_42h"));
  const BOOLEAN ok = Olmic_42h(Flag, Packet, PacketSize, Index);
  TraceLeave(ok ? WSTR("FuncOlmic_42h") : WSTR("FuncOlmic_42h (Olmic_42h fail)"));
  return ok;
}

// ---------------------------------------------------------------------------
// 44h.

BOOLEAN SMI_FlashByBiosCheck(COMMON_FLASH_INFO* Info, UINT8* Data, UINT32 DataLength,
                             COMMON_FLASH_RESULT* Result) {
  TraceEnter(WSTR("SMI_FlashByBiosCheck"));
  if (Info == nullptr || Result == nullptr || (Data == nullptr && DataLength != 0) ||
      DataLength > kRequestPageBytes - kCommonFlashItemBytes) {
    TraceLeave(WSTR("SMI_FlashByBiosCheck (Invalid parameter)"));
    return FALSE;
  }
  UINT8 items[kCommonFlashItemBytes];
  ZeroBytes(items, sizeof(items));
  UINTN at = 0;
  PutItem(items, &at, 1, &Info->AcPresent, 1);
  PutItem(items, &at, 2, &Info->BatteryPresent, 1);
  PutItem(items, &at, 3, &Info->BatteryLevel, 1);
  PutItem(items, &at, 4, reinterpret_cast<UINT8*>(Info->CurrentVersion),
          StringLengthBounded(Info->CurrentVersion, sizeof(Info->CurrentVersion)));
  PutItem(items, &at, 5, reinterpret_cast<UINT8*>(Info->NewVersion),
          StringLengthBounded(Info->NewVersion, sizeof(Info->NewVersion)));
  PutItem(items, &at, 6, reinterpret_cast<UINT8*>(Info->CurrentModel),
          StringLengthBounded(Info->CurrentModel, sizeof(Info->CurrentModel)));
  PutItem(items, &at, 7, reinterpret_cast<UINT8*>(Info->NewModel),
          StringLengthBounded(Info->NewModel, sizeof(Info->NewModel)));

  UINT8* page = nullptr;
  const REQUEST_PAGE_RESULT got = AllocateRequestPage(&page);
  if (got == RequestPageAllocateFailed) {
    TraceLeave(WSTR("SMI_FlashByBiosCheck (allocate page fail)"));
    return FALSE;
  }
  if (got == RequestPageAtZero) {
    TraceLeave(WSTR("SMI_FlashByBiosCheck (buffer is NULL)"));
    return FALSE;
  }
  CopyBytes(page, items, sizeof(items));
  if (DataLength != 0) CopyBytes(page + kCommonFlashItemBytes, Data, DataLength);

  const SMI_ATTEMPTS attempts =
      SmiRetryFunction<0x44>([&] { return OlmicSmi_44h(page, page + kCommonFlashItemBytes); });
  if (attempts.Status == OLMIC_FUN_NOT_SUPPORTED) {
    FreeRequestPage(page);
    TraceLeave(WSTR("SMI_FlashByBiosCheck (byBiosReturn == OLMIC_FUN_NOT_SUPPORTED)"));
    return FALSE;
  }
  if (attempts.Status != OLMIC_SUCCESS) {
    FreeRequestPage(page);
    TraceLeave(WSTR("SMI_FlashByBiosCheck (byBiosReturn != OLMIC_SUCCESS)"));
    return FALSE;
  }
  const UINT8* answer = page + kCommonFlashItemBytes;
  Result->Allowed = ReadLe16(answer) == 1 ? 1 : 0;
  Result->MessageNumber = ReadLe16(answer + 2);
  Result->Action = ReadLe16(answer + 4);
  FreeRequestPage(page);
  TraceLeave(WSTR("SMI_FlashByBiosCheck"));
  return TRUE;
}

// Asks the firmware whether this update may go ahead, and returns FALSE only for an explicit
// refusal. When 44h is not supported or fails, m_bCommonFlashChecked becomes FALSE and the update
// is let through.
BOOLEAN CommonFlashFeatureCheck(CHAR16* Current, CHAR16* New) {
  TraceEnter(WSTR("CommonFlashFeatureCheck"));
  OLMIC_STATUS status;
  GetInterfaceStatus(&status);
  COMMON_FLASH_INFO info;
  ZeroBytes(&info, sizeof(info));
  info.AcPresent = status.Ac == 1 ? 1 : 0;
  // A charge of 101 stands for no battery and is sent as level 0, while 80 is sent as present with
  // level 80.
  info.BatteryPresent = status.Dc != kNoBattery ? 1 : 0;
  info.BatteryLevel = info.BatteryPresent ? status.Dc : 0;
  // Both buffers hold the model name in the first 256 characters and the version right behind it.
  // The null test comes before the addition, since a null pointer plus an offset would get past
  // the check in NarrowText.
  NarrowText(info.CurrentVersion, sizeof(info.CurrentVersion),
             Current != nullptr ? Current + kModelChars : nullptr, kModelChars);
  NarrowText(info.NewVersion, sizeof(info.NewVersion), New != nullptr ? New + kModelChars : nullptr,
             kModelChars);
  NarrowText(info.CurrentModel, sizeof(info.CurrentModel), Current, kModelChars);
  NarrowText(info.NewModel, sizeof(info.NewModel), New, kModelChars);

  // The switch words: each followed by a zero byte, then one FFh.
  const CHAR8* text = g_sIniSettings.szSwitchString;
  const UINTN length = StringLengthBounded(text, sizeof(g_sIniSettings.szSwitchString));
  // Each word gains a zero byte, but words are at least one blank apart, so words and zeros need
  // at most length + 1 bytes, and the closing FFh one more. "a b" has 3 characters and fills
  // exactly 5 bytes.
  auto* data = static_cast<UINT8*>(AllocateSmiPool(length + 2));
  if (data != nullptr) {
    UINTN at = 0;
    // The index moves inside the body, over blanks and then over a word: "a  b" becomes 61 00 62
    // 00 FF.
    for (UINTN i = 0; i < length;) {
      while (i < length && IsBlank(text[i])) ++i;
      // Without this exit, trailing blanks would add an empty word to the list.
      if (i == length) break;
      while (i < length && !IsBlank(text[i])) data[at++] = static_cast<UINT8>(text[i++]);
      data[at++] = 0;
    }
    data[at++] = 0xFF;
    m_bCommonFlashChecked =
        SMI_FlashByBiosCheck(&info, data, static_cast<UINT32>(at), &m_sCommonFlashResult);
    FreeSmiPool(data);
  }

  if (m_bCommonFlashChecked && m_sCommonFlashResult.Allowed == 0) {
    const UINT16 number = m_sCommonFlashResult.MessageNumber;
    // The number comes from the firmware, so its range is tested before it is used as an index. A
    // number without a text in the INI settings is printed as it is.
    if (number < kIniErrorMsgCount && g_sIniSettings.szErrorMsg[number][0] != 0) {
      CHAR16 message[256];
      const CHAR8* source = g_sIniSettings.szErrorMsg[number];
      UINTN n = 0;
      // Two limits apply: 255 leaves room for the terminator in message, and kIniTextBytes ends
      // the read in a text that has none.
      for (; n < 255 && n < kIniTextBytes && source[n] != 0; ++n) message[n] = source[n];
      message[n] = 0;
      Print(WSTR("%s\r\n"), message);
    } else {
      Print(WSTR("Not allow flash.\r\nMessage Number: 0x%02X"), number);
    }
    TraceLeave(WSTR("CommonFlashFeatureCheck (Not allow flash)"));
    return FALSE;
  }
  TraceLeave(WSTR("CommonFlashFeatureCheck"));
  return TRUE;
}

// ---------------------------------------------------------------------------
// 45h and 49h.

BOOLEAN SMI_CheckCondData(UINT8 DataType, UINT8 DataFormat, UINT16 DataLength, UINT8* Data,
                          UINT8* Result) {
  TraceEnter(WSTR("SMI_CheckCondData"));
  if (DataFormat > 3) {
    TraceLeave(WSTR("SMI_CheckCondData (unsupport data format)"));
    return FALSE;
  }
  // The record holds 112 data bytes: longer data is refused, not cut.
  if (DataLength > kConditionDataMax || (Data == nullptr && DataLength != 0)) {
    TraceLeave(WSTR("SMI_CheckCondData (data too long)"));
    return FALSE;
  }
  UINT8 record[kConditionRecordBytes];
  ZeroBytes(record, sizeof(record));
  BuildSignature(record, "#CHKCNDI", 8);
  WriteLe32(record + 8, static_cast<UINT32>(DataLength) + 16);
  record[12] = DataType;
  record[13] = DataFormat;
  WriteLe16(record + 14, DataLength);
  if (DataLength != 0) CopyBytes(record + 16, Data, DataLength);

  const SMI_ATTEMPTS attempts = SmiRetryFunction<0x45>([&] { return OlmicSmi_45h(record); });
  if (attempts.Status != OLMIC_SUCCESS) {
    TraceLeave(WSTR("SMI_CheckCondData"));
    return FALSE;
  }
  UINT8 answer[8];
  BuildSignature(answer, "#CHKCNDO", 8);
  if (!BytesEqual(record, answer, 8)) {
    TraceLeave(WSTR("SMI_CheckCondData (Signature not match)"));
    return FALSE;
  }
  if (ReadLe32(record + 8) < 13) {
    TraceLeave(WSTR("SMI_CheckCondData (Structure size error)"));
    return FALSE;
  }
  if (Result != nullptr) *Result = record[12];
  TraceLeave(WSTR("SMI_CheckCondData"));
  return TRUE;
}

BOOLEAN SMI_FactoryCopyRestore() {
  TraceEnter(WSTR("SMI_FactoryCopyRestore"));
  UINT8 record[kRestoreRecordBytes];
  ZeroBytes(record, sizeof(record));
  BuildSignature(record, "#RDI", 4);
  WriteLe32(record + 4, kRestoreRecordBytes);
  record[8] = 0x04;
  record[9] = 0xFE;
  WriteLe32(record + 10, 0);
  WriteLe16(record + 14, 0);
  const SMI_ATTEMPTS attempts = SmiRetryFunction<0x49>([&] { return OlmicSmi_49h(record); });
  if (attempts.Status != OLMIC_SUCCESS) {
    TraceLeave(WSTR("SMI_FactoryCopyRestore (byBiosReturn != OLMIC_SUCCESS)"));
    return FALSE;
  }
  if ((ReadLe16(record + 14) & 0x8000) != 0) {
    TraceLeave(WSTR("SMI_FactoryCopyRestore (BIOS cannot recognize the new type)"));
    return FALSE;
  }
  TraceLeave(WSTR("SMI_FactoryCopyRestore"));
  return TRUE;
}

// ---------------------------------------------------------------------------
// 48h.

BOOLEAN FuncSecureCapsuleFlash(CAPSULE_FLASH_REQUEST* Request) {
  TraceEnter(WSTR("FuncSecureCapsuleFlash"));
  if (Request == nullptr) {
    TraceLeave(WSTR("FuncSecureCapsuleFlash (Invalid parameter)"));
    return FALSE;
  }
  const UINT32 size = Request->ImageSize;
  UINT32 value = 0;
  if (!CallWithImageDescriptors<0x48>(Request->ImageAddress, size, TRUE, &value, [&](UINT8* Page) {
        return static_cast<UINT32>(OlmicSmi_48h(Page, size));
      })) {
    TraceLeave(WSTR("FuncSecureCapsuleFlash (Call fail)"));
    return FALSE;
  }
  Request->Status = static_cast<UINT8>(value);
  Request->Action = static_cast<UINT8>(value >> 8);
  TraceLeave(WSTR("FuncSecureCapsuleFlash"));
  return TRUE;
}

// ---------------------------------------------------------------------------
// 4Ch.

BOOLEAN FuncOemSecureFlash(OEM_SECURE_FLASH_REQUEST* Request, UINT8 Mode) {
  TraceEnter(WSTR("FuncOemSecureFlash"));
  // A null Request is refused inside this call, so it needs no test of its own here.
  if (!CallOemSecureFlash(Request, Mode, TRUE)) {
    TraceLeave(WSTR("FuncOemSecureFlash (Call fail)"));
    return FALSE;
  }
  TraceLeave(WSTR("FuncOemSecureFlash"));
  return TRUE;
}

BOOLEAN FuncOemSecureFlashNoErrorOutput(OEM_SECURE_FLASH_REQUEST* Request) {
  TraceEnter(WSTR("FuncOemSecureFlashNoErrorOutput"));
  // Sends a single descriptor with address 0, so no image data is handed over and ImageAddress is
  // ignored.
  if (!CallOemSecureFlash(Request, 1, FALSE)) {
    TraceLeave(WSTR("FuncOemSecureFlashNoErrorOutput (Call fail)"));
    return FALSE;
  }
  TraceLeave(WSTR("FuncOemSecureFlashNoErrorOutput"));
  return TRUE;
}

BOOLEAN SMI_OemSecureFlash(UINT8* Image, UINT32 ImageSize, BOOLEAN Validate,
                           OEM_SECURE_FLASH_RESULT* Result) {
  TraceEnter(WSTR("SMI_OemSecureFlash"));
  OEM_SECURE_FLASH_REQUEST request;
  ZeroBytes(&request, sizeof(request));
  request.ImageSize = ImageSize;
  request.ImageAddress = static_cast<UINT64>(reinterpret_cast<UINTN>(Image));
  // The request was zeroed above, so if the call cannot be made, Result receives zeros rather than
  // stale values.
  const BOOLEAN called = FuncOemSecureFlash(&request, Validate ? 1 : 0);
  if (Result != nullptr) {
    Result->Action = request.Action;
    Result->SignatureValid = request.SignatureValid;
    Result->ContinueOnFail = request.ContinueOnFail;
    Result->FlashDone = request.FlashDone;
  }
  if (!called) {
    TraceLeave(WSTR("SMI_OemSecureFlash (CallDriver OemSecureFlash fail)"));
    return FALSE;
  }
  // The call was made, but the firmware's own status still decides. Result is already filled at
  // this point, so a caller can read Action and ContinueOnFail after a FALSE.
  if (request.Status != OLMIC_SUCCESS) {
    TraceLeave(WSTR("SMI_OemSecureFlash (byBiosReturn != OLMIC_SUCCESS)"));
    return FALSE;
  }
  TraceLeave(WSTR("SMI_OemSecureFlash"));
  return TRUE;
}

// Probes for 4Ch with an empty request. Any answer except "not supported" counts as support, error
// statuses included, because it shows that the firmware knows the function.
BOOLEAN IsOemSecurePlatformCheck() {
  TraceEnter(WSTR("IsOemSecurePlatformCheck"));
  OEM_SECURE_FLASH_REQUEST request;
  ZeroBytes(&request, sizeof(request));
  if (!FuncOemSecureFlashNoErrorOutput(&request)) {
    TraceLeave(WSTR("IsOemSecurePlatformCheck (CallDriver OemSecureFlash fail)"));
    return FALSE;
  }
  if (request.Status == OLMIC_FUN_NOT_SUPPORTED) {
    TraceLeave(WSTR("IsOemSecurePlatformCheck (BIOS not support 4Ch)"));
    return FALSE;
  }
  // Set only on this path; a later probe that fails does not clear it, ResetOemCallsState does.
  m_bOemSecureFlashMode = TRUE;
  TraceLeave(WSTR("IsOemSecurePlatformCheck"));
  return TRUE;
}

// Also clears the checked flag, so that the zeroed result is not taken for a refusal, since
// Allowed is 0 in it.
void ResetOemCallsState() {
  ZeroBytes(&m_sCommonFlashResult, sizeof(m_sCommonFlashResult));
  m_bCommonFlashChecked = FALSE;
  m_bOemSecureFlashMode = FALSE;
}
