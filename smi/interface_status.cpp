// Functions 10h, 11h and 1Ch and the records they keep.
#include "smi/interface_status.h"

#include "base/signature.h"
#include "console/log.h"
#include "console/print.h"
#include "build_settings.h"
#include "settings/filter_block.h"
#include "settings/functional_switch.h"
#include "smi/smi_transport.h"

// Asks the firmware through SMI calls for its interface status, the model identity and the
// anti-theft state, and keeps the answers in the globals below, from which the accessors copy or
// read. The Olmic_ functions make the bare call with its retries; the FuncOlmic_ functions turn
// the returned registers and buffer into records and decisions. FuncOlmic_10h has to run before
// FuncOlmic_1Ch, which takes the interface version from the 10h record: while that record is still
// zero the version reads as 0 and the anti-theft call is skipped.
OLMIC_STATUS g_sOlmicStatus = {};
UINT16 g_wVendorId = kVendorIdDefault;
PLATFORM_IDENTITY g_sPlatformIdentity = {};
BOOLEAN g_bAtCheckPassed = FALSE;

namespace {

// The tool information with '#' in place of each '$': the texts are put
// together when the record is sent, so they are no constants of the image.
const UINT8 kToolInfoTemplate[kToolInfoBytes] = {'#', 'V', 'E', 'R', 0x04, 0x00, '1', '2', 't', '#',
                                                 'O', 'L', 'M', 'I', 'C',  '2',  '0', '3', 0xFF};

// Major in the high byte and minor in the low one, so versions compare as plain numbers: major 15h
// and minor 04h give 0x1504.
UINT16 InterfaceVersion(const OLMIC_STATUS& Status) {
  return static_cast<UINT16>(Status.MajorVersion * 256 + Status.MinorVersion);
}

// The packed CHAR16 text at Source (Bytes bytes) into an aligned buffer of
// Capacity characters, always terminated.
void CopyPackedText(CHAR16* Out, UINTN Capacity, const UINT8* Source, UINTN Bytes) {
  // The zero fill supplies the terminator, because the copy stops at least one character short.
  // With 256 characters and 512 source bytes, 510 bytes are copied and the last character stays
  // zero.
  ZeroBytes(Out, Capacity * sizeof(CHAR16));
  CopyBytes(Out, Source,
            Bytes < (Capacity - 1) * sizeof(CHAR16) ? Bytes : (Capacity - 1) * sizeof(CHAR16));
}

}  // namespace

BOOLEAN Olmic_10h(UINT8* Buffer) {
  TraceEnter(WSTR("Olmic_10h"));
  BuildSignature(Buffer + 4, kToolInfoTemplate, kToolInfoBytes);
  LogMessage(4, WSTR("===== Tool Information ===== \n"));
  LogDump(Buffer + 4, 64);
  LogMessage(4, WSTR("===== Tool Information ===== \n\n"));

  UINT32 value = 0;
  const SMI_ATTEMPTS attempts = SmiRetryFunction<0x10>([&] {
    value = OlmicSmi_10h(Buffer + 4);
    return static_cast<UINT8>(value >> 16);
  });
  if (attempts.Status != OLMIC_SUCCESS) {
    TraceLeave(WSTR("Olmic_10h (not suppport)"));
    return FALSE;
  }
  WriteLe32(Buffer, value);
  LogMessage(4, WSTR("===== 10h Info ===== \n"));
  LogDump(Buffer, 80);
  LogMessage(4, WSTR("===== 10h Info ===== \n\n"));
  TraceLeave(WSTR("Olmic_10h"));
  return TRUE;
}

BOOLEAN FuncOlmic_10h() {
  TraceEnter(WSTR("FuncOlmic_10h"));
  auto* buffer = static_cast<UINT8*>(AllocateSmiBuffer(kInterfaceStatusBufferBytes));
  if (buffer == nullptr) {
    TraceLeave(WSTR("FuncOlmic_10h (Allocate memory failed)"));
    return FALSE;
  }
  // A failed call leaves the kept status, the vendor ID and the switch as they were.
  if (!Olmic_10h(buffer)) {
    FreeSmiBuffer(buffer, kInterfaceStatusBufferBytes);
    TraceLeave(WSTR("FuncOlmic_10h"));
    return FALSE;
  }

  // The plain copy works because OLMIC_STATUS is packed and its offsets are pinned by the
  // static_asserts; a field added or moved there shifts what is read here.
  CopyBytes(&g_sOlmicStatus, buffer, sizeof(g_sOlmicStatus));
  const OLMIC_STATUS& s = g_sOlmicStatus;
  LogMessage(4,
             WSTR("\r\n Platform Status (10h)\r\n------------------+-----------\r\n       "
                  "Permission | %d \r\n      return code | 0x%x \r\n    Major version | 0x%x "
                  "\r\n    Minor version | 0x%x \r\n               Ac | %d \r\n               Dc "
                  "| %d \r\n            Bound | %d \r\n           Help 1 | %d \r\n           "
                  "Help 2 | %d \r\n         VendorID | 0x%x \r\n      Struct size | %d \r\n      "
                  " Skip Check | %d \r\n\r\n"),
             s.Permission, s.ReturnCode, s.MajorVersion, s.MinorVersion, s.Ac, s.Dc, s.Bound,
             static_cast<UINT32>(s.Help1), static_cast<UINT32>(s.Help2),
             static_cast<UINT32>(s.VendorID), static_cast<UINT32>(s.StructSize), s.SkipCheck);

  // These take effect even when the firmware is refused below.
  g_wVendorId = s.VendorID;
  g_sFunctionalSwitch.VendorID = s.VendorID;
  g_sFunctionalSwitch.OLMICVersion = InterfaceVersion(s);
  // This reads the answer buffer itself, so it has to come before the release on the next line.
  KeepFilterBlock(buffer, kInterfaceStatusBufferBytes);
  FreeSmiBuffer(buffer, kInterfaceStatusBufferBytes);

  // Any permission value other than 1 is a refusal, and the user is told. The version test further
  // down fails with a trace only.
  if (s.Permission != 1) {
    Print(
        WSTR("\r\nError: Update failed!\r\nCurrent system cannot support this version of "
             "flash utility.\r\n"));
    TraceLeave(WSTR("FuncOlmic_10h (Not support OLMIC)"));
    return FALSE;
  }
  if (InterfaceVersion(s) < kOldestOlmicVersion) {
    TraceLeave(WSTR("FuncOlmic_10h (BIOS OLMIC version too old)"));
    return FALSE;
  }
  TraceLeave(WSTR("FuncOlmic_10h"));
  return TRUE;
}

// Until 10h has succeeded the copy is all zeros, which callers cannot tell from an answer by the
// return type.
void GetInterfaceStatus(OLMIC_STATUS* Status) {
  if (Status != nullptr) CopyBytes(Status, &g_sOlmicStatus, sizeof(*Status));
}

BOOLEAN IsVendorId(UINT16 VendorId) {
  return g_wVendorId == VendorId ? TRUE : FALSE;
}

void GetPlatformIdentity(PLATFORM_IDENTITY* Identity) {
  if (Identity != nullptr) CopyBytes(Identity, &g_sPlatformIdentity, sizeof(*Identity));
}

BOOLEAN Olmic_11h(UINT8** Buffer, UINT8* Flags, UINT32* Extension) {
  auto* buffer = static_cast<UINT8*>(AllocateSmiBuffer(kIdentityBufferBytes));
  if (buffer == nullptr) return FALSE;

  UINT16 ax = 0;
  UINT32 ecx = 0;
  const SMI_ATTEMPTS attempts = SmiRetryFunction<0x11>([&] {
    ax = OlmicSmi_11h(buffer, &ecx);
    return static_cast<UINT8>(ax);
  });
  if (attempts.Status != OLMIC_SUCCESS) {
    LogMessage(4, WSTR("Olmic_11h fail. (0x%x)\n"), attempts.Status);
    FreeSmiBuffer(buffer, kIdentityBufferBytes);
    return FALSE;
  }
  LogMessage(4, WSTR("===== 11h Info ===== \n"));
  LogDump(buffer, 160);
  LogMessage(4, WSTR("===== 11h Info ===== \n"));
  if (Flags != nullptr) *Flags = static_cast<UINT8>(ax >> 8);
  if (Extension != nullptr) *Extension = ecx;
  if (Buffer != nullptr) {
    *Buffer = buffer;
  } else {
    FreeSmiBuffer(buffer, kIdentityBufferBytes);
  }
  return TRUE;
}

BOOLEAN FuncOlmic_11h() {
  TraceEnter(WSTR("FuncOlmic_11h"));
  // The identity is put together in this local and published in one copy, so a failed call leaves
  // the previous identity in place.
  PLATFORM_IDENTITY identity;
  ZeroBytes(&identity, sizeof(identity));

  UINT8* buffer = nullptr;
  UINT8 flags = 0;
  UINT32 extension = 0;
  if (!Olmic_11h(&buffer, &flags, &extension)) {
    TraceLeave(WSTR("FuncOlmic_11h (Olmic_11h fail)"));
    return FALSE;
  }
  auto* bytes = reinterpret_cast<UINT8*>(&identity);
  // The answer holds 64 bytes of name, then 255 bytes of version, 319 in all. Each lands at the
  // start of a 512-byte field whose rest is already zero, which also terminates the text.
  CopyBytes(bytes + offsetof(PLATFORM_IDENTITY, ModelName), buffer, kIdentityNameBytes);
  CopyBytes(bytes + offsetof(PLATFORM_IDENTITY, ModelVersion), buffer + kIdentityVersionOffset,
            kIdentityVersionBytes);
  FreeSmiBuffer(buffer, kIdentityBufferBytes);

  // The first eight bytes of the record are the check bits in the order of the AH bits, so the
  // index serves both. Flags of 0x85 set bytes 0, 2 and 7. Reordering those fields breaks this
  // loop.
  for (UINT32 bit = 0; bit < 8; ++bit) bytes[bit] = static_cast<UINT8>((flags >> bit) & 1);
  identity.AllowAlpCommandBit = (flags & 0x80) != 0 ? static_cast<UINT8>(extension & 1) : 0;
  CopyBytes(&g_sPlatformIdentity, &identity, sizeof(identity));

  // The record's texts are not aligned: the log gets aligned copies.
  CHAR16 name[256];
  CHAR16 version[256];
  CopyPackedText(name, 256, bytes + offsetof(PLATFORM_IDENTITY, ModelName), 512);
  CopyPackedText(version, 256, bytes + offsetof(PLATFORM_IDENTITY, ModelVersion), 512);
  LogMessage(4,
             WSTR("\r\n platform information (11h)\r\n-------------------------+-----------\r\n "
                  "             Model Name | %s \r\n           Model Version | %s \r\n          "
                  "               | \r\n        Model name check | %d \r\n     Model version "
                  "check | %d \r\n      Allow same version | %d \r\n    Verify file checksum | %d "
                  "\r\n    Disable display name | %d \r\n Disable display version | %d \r\n      "
                  "Disable comparison | %d \r\n         Enable extended | %d \r\n                 "
                  "        | \r\n       Allow ALP command | %d \r\n\r\n"),
             name, version, bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6],
             bytes[7], bytes[8]);
  TraceLeave(WSTR("FuncOlmic_11h"));
  return TRUE;
}

BOOLEAN Olmic_1Ch(UINT8* State) {
  UINT16 value = 0;
  const SMI_ATTEMPTS attempts = SmiRetryFunction<0x1C>([&] {
    value = OlmicSmi_1Ch();
    return static_cast<UINT8>(value);
  });
  if (attempts.Status != OLMIC_SUCCESS) {
    LogMessage(4, WSTR("Olmic_1Ch fail. (0x%x)\n"), attempts.Status);
    return FALSE;
  }
  if (State != nullptr) *State = static_cast<UINT8>(value >> 8);
  return TRUE;
}

EFI_STATUS FuncOlmic_1Ch() {
  TraceEnter(WSTR("FuncOlmic_1Ch"));
  OLMIC_STATUS status;
  GetInterfaceStatus(&status);
  // Version 0x1804 still returns here and 0x1805 is the first that makes the call. The passed flag
  // is not touched on this path.
  if (InterfaceVersion(status) <= kLastVersionWithoutAt) {
    TraceLeave(WSTR("FuncOlmic_1Ch (No anti-theft call)"));
    return EFI_SUCCESS;
  }
  UINT8 state = 0;
  if (!Olmic_1Ch(&state)) {
    TraceLeave(WSTR("FuncOlmic_1Ch (Olmic_1Ch fail)"));
    return EFI_LOAD_ERROR;
  }
  // Without bit 7 the other bits are not looked at. The update may go on, but the passed flag is
  // not set.
  if ((state & 0x80) == 0) {
    TraceLeave(WSTR("FuncOlmic_1Ch (Anti-theft not present)"));
    return EFI_SUCCESS;
  }
  // Bit 0 clear ends the check with a pass, before bits 1, 6 and 2 are tested.
  if ((state & 0x01) == 0) {
    g_bAtCheckPassed = TRUE;
    TraceLeave(WSTR("FuncOlmic_1Ch (Not enrolled)"));
    return EFI_SUCCESS;
  }
  // From here on bits 1, 6 and 2 must all be set, and the first one missing decides the error. A
  // state of 0xC7 passes; 0xC3 lacks only bit 2 and ends as timer too short.
  if ((state & 0x02) == 0) {
    TraceLeave(WSTR("FuncOlmic_1Ch (Stolen mode)"));
    return EFI_INVALID_PARAMETER;
  }
  if ((state & 0x40) == 0) {
    TraceLeave(WSTR("FuncOlmic_1Ch (Anti-theft 4.0 protection)"));
    return EFI_BAD_BUFFER_SIZE;
  }
  if ((state & 0x04) == 0) {
    TraceLeave(WSTR("FuncOlmic_1Ch (Timer too short)"));
    return EFI_UNSUPPORTED;
  }
  g_bAtCheckPassed = TRUE;
  TraceLeave(WSTR("FuncOlmic_1Ch"));
  return EFI_SUCCESS;
}

// FALSE does not mean that the update is barred: FuncOlmic_1Ch also returns EFI_SUCCESS without
// setting the flag when the interface is too old or anti-theft is not present.
BOOLEAN IsAtCheckPassed() {
  return g_bAtCheckPassed;
}

// Covers the four globals of this module only. The values that 10h put into g_sFunctionalSwitch
// and the kept filter block are not reset here.
void ResetInterfaceStatusState() {
  ZeroBytes(&g_sOlmicStatus, sizeof(g_sOlmicStatus));
  ZeroBytes(&g_sPlatformIdentity, sizeof(g_sPlatformIdentity));
  g_wVendorId = kVendorIdDefault;
  g_bAtCheckPassed = FALSE;
}
