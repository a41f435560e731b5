// EC update: functions 21h and 20h and the four EC flashes.
#include "image/ec_update.h"

#include "base/bytes.h"
#include "base/pool.h"
#include "base/strings.h"
#include "console/file_access.h"
#include "console/format.h"
#include "console/log.h"
#include "console/print.h"
#include "console/wait_key.h"
#include "console/efi_globals.h"
#include "settings/functional_switch.h"
#include "settings/ini_reader.h"
#include "settings/ini_settings.h"
#include "smi/flash_part.h"
#include "smi/image_buffers.h"
#include "smi/smi_transport.h"

namespace {

constexpr UINT8 kControlLast = 0x00;
constexpr UINT8 kControlMore = 0xEF;
constexpr UINTN kDebugFileNameChars = 32;  // "Olmic20h_%d.bin", terminator included
constexpr UINTN kTraceTextChars = 128;

CHAR16* ReasonTooBig() {
  return WSTR("EC size too big. bigger then 2M.");
}
CHAR16* ReasonWriteFail() {
  return WSTR("EC write fail");
}
void PrintTooBig(UINT32 Size) {
  Print(WSTR("Error: the EC image (0x%x bytes) is larger than the 2 MiB an EC image may have\r\n"),
        Size);
}
void PrintStartLine() {
  Print(WSTR("\r\n                           Start EC Update "));
}
void PrintCompleteLine() {
  Print(WSTR("\r                           Updating EC complete.\n"));
}

// Trace leave with a reason: "Name (Reason)".
void TraceLeaveWith(const CHAR16* Name, const CHAR16* Reason) {
  CHAR16 text[kTraceTextChars];
  FormatW(text, kTraceTextChars, WSTR("%s (%s)"), Name, Reason);
  TraceLeave(text);
}

// The console text for a failed 21h call: the [MessageStringTable] entry
// named by [UpdateEC] EC_DockWarning, or the built-in text. The text is
// shown as it is, never used as a format.
void ShowEcPartInfoFailure() {
  CHAR16* fallback = WSTR("Get EC part information fail.\n");
  CHAR16* text = fallback;
  if (g_sIniSettings.szEcDockWarning[0] != 0) {
    // The lookup lower-cases the name it is given: a copy keeps the setting.
    CHAR8 name[kIniTextBytes];
    StringCopy(name, kIniTextBytes, g_sIniSettings.szEcDockWarning);
    text = GetMessageString(name, fallback);
    if (text == nullptr) text = fallback;
  }
  Print(WSTR("%s"), text);
  if (text != fallback) FreePoolIfSet(gBS, text);
}

// The size checks before an EC image is written, for the image of
// m_dwEcImageSize bytes: at most the buffer's 2 MiB, not empty, and for
// the block sequence whole 64 KiB blocks (the sequence writes only whole
// blocks, so a tail would be lost without a word). FALSE after the trace
// leave of Name with the reason; with Say (the shell flow) the reason is
// also one line on the console.
BOOLEAN EcImageWritable(const CHAR16* Name, BOOLEAN InBlocks, BOOLEAN Say) {
  if (m_dwEcImageSize > kEcImageBufferSize) {
    if (Say) PrintTooBig(m_dwEcImageSize);
    TraceLeaveWith(Name, ReasonTooBig());
    return FALSE;
  }
  if (m_dwEcImageSize == 0) {
    if (Say) Print(WSTR("Error: there is no EC image to flash\r\n"));
    TraceLeaveWith(Name, WSTR("No EC image"));
    return FALSE;
  }
  if (InBlocks && m_dwEcImageSize % kEcBlockBytes != 0) {
    LogMessage(4, WSTR("EC image size 0x%x is not a whole number of 64 KiB blocks\r\n"),
               m_dwEcImageSize);
    if (Say)
      Print(WSTR("Error: the EC image (0x%x bytes) is not a whole number of 64 KiB blocks\r\n"),
            m_dwEcImageSize);
    TraceLeaveWith(Name, WSTR("EC size not whole blocks"));
    return FALSE;
  }
  return TRUE;
}

// The image in n = size / 64 KiB blocks. From interface version 0x1808 on
// the last block carries the last flag; before it every block goes
// without, then one closing call of block n with the flag.
BOOLEAN WriteEcBlocks() {
  const UINT32 blocks = m_dwEcImageSize / kEcBlockBytes;  // at most 32
  const BOOLEAN lastFlag =
      g_sFunctionalSwitch.OLMICVersion >= kOlmicVersionLastBlockFlag ? TRUE : FALSE;
  for (UINT32 i = 0; i < blocks; ++i) {
    const BOOLEAN last = (lastFlag && i + 1 == blocks) ? TRUE : FALSE;
    if (!FuncOlmic_20h(static_cast<UINT8>(i), kEcBlockBytes, last)) return FALSE;
  }
  if (lastFlag) return TRUE;
  return FuncOlmic_20h(static_cast<UINT8>(blocks), kEcBlockBytes, TRUE);
}

// Writes the checked EC image, in blocks or in one call, and leaves the
// trace of Name with the outcome.
BOOLEAN WriteCheckedEcImage(const CHAR16* Name, BOOLEAN InBlocks) {
  PrintStartLine();
  const BOOLEAN written = InBlocks ? WriteEcBlocks() : FuncOlmic_20h(0, m_dwEcImageSize, TRUE);
  if (!written) {
    TraceLeaveWith(Name, ReasonWriteFail());
    return FALSE;
  }
  if (InBlocks) PrintCompleteLine();
  TraceLeave(Name);
  return TRUE;
}

// The shared body of the two shell-flow flashes. EcOnly: the switch of the
// EC-only mode is on. InBlocks: the block sequence instead of one call.
BOOLEAN ShellEcFlash(const CHAR16* Name, BOOLEAN EcOnly, BOOLEAN InBlocks) {
  TraceEnter(Name);
  if (EcOnly) {
    // The whole input file is the EC image; refused before anything is
    // copied when the buffer cannot hold it.
    if (m_dwRunInputDataSize > kEcImageBufferSize) {
      PrintTooBig(m_dwRunInputDataSize);
      TraceLeaveWith(Name, ReasonTooBig());
      return FALSE;
    }
    if (m_pbyRunInputData == nullptr || m_pbyEcImage == nullptr) {
      TraceLeaveWith(Name, WSTR("No EC buffer"));
      return FALSE;
    }
    CopyBytes(m_pbyEcImage, m_pbyRunInputData, m_dwRunInputDataSize);
    m_dwEcImageSize = m_dwRunInputDataSize;
  }
  if (!EcImageWritable(Name, InBlocks, TRUE)) return FALSE;

  if (g_sFunctionalSwitch.OLMICVersion < kOlmicVersionEcSizeCheckedEarly || EcOnly) {
    if (FuncOlmic_21h(m_dwEcImageSize) == kNoEcPartSize) {
      // Only the one-call flash tells the console.
      if (!InBlocks) Print(WSTR("Check EC size fail. (OLMIC 21h)"));
      TraceLeaveWith(Name, WSTR(""));
      return FALSE;
    }
  }

  return WriteCheckedEcImage(Name, InBlocks);
}

// The shared body of the two secure-flow flashes.
BOOLEAN SecureEcFlash(const CHAR16* Name, BOOLEAN InBlocks) {
  TraceEnter(Name);
  if (!EcImageWritable(Name, InBlocks, FALSE)) return FALSE;
  return WriteCheckedEcImage(Name, InBlocks);
}

}  // namespace

BOOLEAN Olmic_21h(UINT8* Index) {
  TraceEnter(WSTR("Olmic_21h"));
  if (Index == nullptr) {
    TraceLeave(WSTR("Olmic_21h (Invalid parameter)"));
    return FALSE;
  }
  UINT8 partIndex = *Index;
  const SMI_ATTEMPTS attempts = SmiRetryFunction<0x21>([&] {
    const UINT16 ax = OlmicSmi_21h(*Index);
    partIndex = static_cast<UINT8>(ax >> 8);
    return static_cast<UINT8>(ax);
  });
  UINT8 status = attempts.Status;
  BOOLEAN keepIndex = FALSE;
  if (g_sIniSettings.byEcIgnore21h != 0) {
    LogMessage(4, WSTR("Ignore 21h enabled. (0x%x)\r\n"), status);
    status = OLMIC_SUCCESS;
    keepIndex = TRUE;
  }
  if (status != OLMIC_SUCCESS) {
    LogMessage(4, WSTR("Olmic_21h fail. (0x%x)\n"), status);
    TraceLeave(WSTR("Olmic_21h (OLMIC Fail)"));
    return FALSE;
  }
  if (!keepIndex) *Index = partIndex;
  LogMessage(4, WSTR("Ec Size Index. (0x%x)\n"), *Index);
  TraceLeave(WSTR("Olmic_21h"));
  return TRUE;
}

UINT32 FuncOlmic_21h(UINT32 EcSize) {
  TraceEnter(WSTR("FuncOlmic_21h"));
  const UINT8 imageIndex = SizeToSizeIndex(EcSize);
  LogMessage(4, WSTR("size  - 0x%x\nindex - %d\n"), EcSize, imageIndex);
  if (imageIndex == 0xFF) {
    Print(WSTR("Error - EC File size error (0x%x)\n"), EcSize);
    TraceLeave(WSTR("FuncOlmic_21h (EC file size error)"));
    return kNoEcPartSize;
  }
  UINT8 partIndex = imageIndex;
  if (!Olmic_21h(&partIndex)) {
    ShowEcPartInfoFailure();
    TraceLeave(WSTR("FuncOlmic_21h (Get EC part information fail)"));
    return kNoEcPartSize;
  }
  // An index outside the size table stands for 0 bytes: no image fits.
  const UINT32 partSize = SizeIndexToSize(partIndex);
  if (partSize < EcSize) {
    TraceLeave(WSTR("FuncOlmic_21h (Ec file is larger than Ec rom part)"));
    return kNoEcPartSize;
  }
  TraceLeave(WSTR("FuncOlmic_21h"));
  return partSize;
}

BOOLEAN Olmic_20h(UINT8* Buffer, UINT32 Length, UINT8 Control, UINT8 Block) {
  TraceEnter(WSTR("Olmic_20h"));
  const SMI_ATTEMPTS attempts =
      SmiRetryFunction<0x20>([&] { return OlmicSmi_20h(Buffer, Length, Control, Block); });
  if (attempts.Status != OLMIC_SUCCESS) {
    LogMessage(4, WSTR("Olmic_20h fail. (0x%x), times=%d\n"), attempts.Status, attempts.Made);
    TraceLeave(WSTR("Olmic_20h (OLMIC Fail)"));
    return FALSE;
  }
  TraceLeave(WSTR("Olmic_20h"));
  return TRUE;
}

BOOLEAN FuncOlmic_20h(UINT8 Block, UINT32 Length, BOOLEAN Last) {
  TraceEnter(WSTR("FuncOlmic_20h"));
  const UINT8 control = Last ? kControlLast : kControlMore;
  if (Length == 0) {
    TraceLeave(WSTR("FuncOlmic_20h (Empty block)"));
    return FALSE;
  }
  // The firmware takes the block at a 32-bit address: pages below 4 GiB.
  auto* buffer = static_cast<UINT8*>(AllocateSmiBuffer(Length));
  if (buffer == nullptr) {
    TraceLeave(WSTR("FuncOlmic_20h (Allocate memory failed)"));
    return FALSE;
  }
  if (m_pbyEcImage == nullptr) {
    LogMessage(4, WSTR("EC buffer is NULL\r\n"));
    FreeSmiBuffer(buffer, Length);
    TraceLeave(WSTR("FuncOlmic_20h (EC buffer is NULL)"));
    return FALSE;
  }

  // Only bytes inside m_pbyEcImage are read. The closing call of the
  // earlier protocol asks for the 64 KiB behind the image, for a 2 MiB
  // image behind the whole buffer: what lies outside stays zero.
  const UINT64 offset = static_cast<UINT64>(Block) * Length;
  UINT64 inside = 0;
  if (offset < kEcImageBufferSize) {
    inside = kEcImageBufferSize - offset;
    if (inside > Length) inside = Length;
    CopyBytes(buffer, m_pbyEcImage + offset, static_cast<UINTN>(inside));
  }
  if (inside < Length) {
    LogMessage(4, WSTR("EC block %d: 0x%x bytes behind the EC buffer sent as zeros\r\n"), Block,
               static_cast<UINT32>(Length - inside));
  }

  // Debug copy of the block: its name on the console, a key, the file.
  CHAR16 name[kDebugFileNameChars];
  FormatW(name, kDebugFileNameChars, WSTR("Olmic20h_%d.bin"), Block);
  Print(WSTR("%s\r\n"), name);
  WaitForAnyKey();
  // A longer file of that name would keep its tail behind the copy.
  DeleteFileByName(name);
  BufferToFile(name, buffer, Length);

  const BOOLEAN sent = Olmic_20h(buffer, Length, control, Block);
  FreeSmiBuffer(buffer, Length);
  if (!sent) {
    TraceLeave(WSTR("FuncOlmic_20h (Olmic_20h fail)"));
    return FALSE;
  }
  TraceLeave(WSTR("FuncOlmic_20h"));
  return TRUE;
}

BOOLEAN EcForceFlash() {
  return ShellEcFlash(WSTR("EcForceFlash"), g_sFunctionalSwitch.UpdateEc == 1 ? TRUE : FALSE,
                      FALSE);
}

BOOLEAN EcForceFlashWithPercentage() {
  return ShellEcFlash(WSTR("EcForceFlashWithPercentage"),
                      g_sFunctionalSwitch.UpdateEcWithPercentage == 1 ? TRUE : FALSE, TRUE);
}

BOOLEAN FlashEc() {
  return SecureEcFlash(WSTR("FlashEc"), TRUE);
}

BOOLEAN FlashEcWithoutProcess() {
  return SecureEcFlash(WSTR("FlashEcWithoutProcess"), FALSE);
}
