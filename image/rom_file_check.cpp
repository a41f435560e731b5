// ROM file checks and region fitting; see the header. Offsets and sizes
// are added in 64 bits before they are compared with a buffer, so no sum
// can wrap past a check.
#include "image/rom_file_check.h"

#include "base/bytes.h"
#include "console/log.h"
#include "console/print.h"
#include "image/rbu_image.h"
#include "settings/functional_switch.h"
#include "smi/block_plan.h"
#include "smi/completion.h"
#include "smi/flash_part.h"
#include "smi/image_buffers.h"
#include "smi/rom_io.h"
#include "smi/rom_maps.h"
#include "smi/smi_transport.h"

namespace {

SECURE_IMAGE_LOCATOR m_pfnSecureImageLocator = nullptr;

// Where the BIOS data lies in the input: Offset and Size bytes, inside it.
struct INPUT_DATA {
  UINT32 Offset;
  UINT32 Size;
};

BOOLEAN EcWithBios() {
  const FUNCTIONAL_SWITCH& sw = g_sFunctionalSwitch;
  return sw.UpdateEcWithBios != 0 || sw.UpdateEcWithBiosAndPercentage != 0 ? TRUE : FALSE;
}

BOOLEAN Fits(UINT64 Offset, UINT64 Size, UINT64 Extent) {
  return Offset <= Extent && Size <= Extent - Offset ? TRUE : FALSE;
}

// The shell file's BIOS data (InputSize is the size the flow asks for; it
// may be less than the loaded file, as for a PFAT file's BIOS part).
BOOLEAN LocateShellInput(UINT32 InputSize, INPUT_DATA* Data) {
  if (m_pbyRunInputData == nullptr) {
    LogMessage(4, WSTR("No input file\n"));
    return FALSE;
  }
  if (InputSize > m_dwRunInputDataSize) {
    LogMessage(4, WSTR("Input size 0x%x is beyond the loaded file (0x%x)\n"), InputSize,
               m_dwRunInputDataSize);
    return FALSE;
  }
  UINT32 offset = 0;
  UINT32 size = 0;
  if (m_bSecureImage) {
    if (m_pfnSecureImageLocator == nullptr) {
      LogMessage(4, WSTR("No search for the payload of a secure image\n"));
      return FALSE;
    }
    if (!m_pfnSecureImageLocator(m_pbyRunInputData, m_dwRunInputDataSize, &offset, &size)) {
      return FALSE;
    }
  } else if (GetRbuImageInfo(m_pbyRunInputData, m_dwRunInputDataSize, &offset, &size)) {
    LogMessage(4, WSTR("RBU image: data at 0x%x, 0x%x bytes\n"), offset, size);
  } else if (offset != 0 || size != m_dwRunInputDataSize) {
    LogMessage(4, WSTR("RBU image refused\n"));
    return FALSE;
  } else {
    size = InputSize;
  }
  if (!Fits(offset, size, m_dwRunInputDataSize)) return FALSE;
  Data->Offset = offset;
  Data->Size = size;
  return TRUE;
}

// Copies the EcSize bytes at Source (the first bytes of an EC-prefixed
// image) into m_pbyEcImage. An EC part larger than that buffer is refused
// before anything is copied.
BOOLEAN SplitEcPart(const UINT8* Source, UINT32 EcSize) {
  if (EcSize > kEcImageBufferSize) {
    Print(WSTR("Error: EC image size 0x%x is bigger than the EC buffer (0x%x)!\r\n"), EcSize,
          kEcImageBufferSize);
    return FALSE;
  }
  if (m_pbyEcImage == nullptr) {
    LogMessage(4, WSTR("No EC image buffer\n"));
    return FALSE;
  }
  CopyBytes(m_pbyEcImage, Source, EcSize);
  m_dwEcImageSize = EcSize;
  return TRUE;
}

// Copies Size bytes from Source to m_pbyNewBiosImage + Start, when they
// fit both the buffer and (Limit not 0) the first Limit bytes of it.
BOOLEAN PlaceInNewImage(UINT64 Start, const UINT8* Source, UINT32 Size, UINT32 Limit) {
  if (m_pbyNewBiosImage == nullptr) {
    LogMessage(4, WSTR("No new image buffer\n"));
    return FALSE;
  }
  if (!Fits(Start, Size, kNewBiosImageBufferSize) || (Limit != 0 && !Fits(Start, Size, Limit))) {
    Print(WSTR("Error: Image of 0x%x bytes at offset 0x%lx does not fit the ROM buffer!\r\n"), Size,
          Start);
    return FALSE;
  }
  CopyBytes(m_pbyNewBiosImage + Start, Source, Size);
  return TRUE;
}

// An image shorter than its region (an ME image may be) covers only the
// region's first bytes; the rest of m_pbyNewBiosImage holds nothing of this
// update, yet the blocks it shares with the image are written whole. The
// rest of the region, as far as it lies in the ROM, is read from the ROM
// into the buffer, so that those blocks keep their current bytes.
BOOLEAN KeepRegionTail(const REGION_RECORD& Region, UINT32 ImageSize, UINT32 RomSize) {
  const UINT64 tailStart = static_cast<UINT64>(Region.Offset) + ImageSize;
  UINT64 tailEnd = static_cast<UINT64>(Region.Offset) + Region.Size;
  if (tailEnd > RomSize) tailEnd = RomSize;
  if (tailEnd > kNewBiosImageBufferSize) tailEnd = kNewBiosImageBufferSize;
  if (tailStart >= tailEnd) return TRUE;
  const UINT32 tailSize = static_cast<UINT32>(tailEnd - tailStart);
  UINT8* current = nullptr;
  if (!FuncOlmic_14h(GetRomBase() + static_cast<UINT32>(tailStart), tailSize, &current, nullptr)) {
    LogMessage(4, WSTR("Reading the region's bytes behind the image failed\n"));
    return FALSE;
  }
  CopyBytes(m_pbyNewBiosImage + tailStart, current, tailSize);
  FreeSmiPool(current);
  return TRUE;
}

UINT8 ByteSum(const UINT8* Data, UINT32 Size) {
  UINT8 sum = 0;
  for (UINT32 i = 0; i < Size; ++i) sum = static_cast<UINT8>(sum + Data[i]);
  return sum;
}

// The size rule shared by both full-image checks. Shell: Data locates the
// image in Input; the secure flow passes offset 0 and its ImageSize.
enum class SizeRule { kWhole, kEcPrefixed, kRegion, kMismatch, kEcRefused };

SizeRule ApplySizeRule(const UINT8* Input, INPUT_DATA* Data, UINT32 RomSize) {
  if (Data->Size == RomSize) return SizeRule::kWhole;
  if (Data->Size > RomSize && EcWithBios()) {
    // The EC part is the first bytes of the data: for a plain file the
    // first bytes of the file, for a wrapped one those behind its header.
    const UINT32 ecSize = Data->Size - RomSize;
    if (!SplitEcPart(Input + Data->Offset, ecSize)) return SizeRule::kEcRefused;
    Data->Offset += ecSize;
    Data->Size = RomSize;
    return SizeRule::kEcPrefixed;
  }
  if (RegionFlashing()) return SizeRule::kRegion;
  return SizeRule::kMismatch;
}

// The region whose size test the image passed, in the order BIOS, GbE,
// ME, DESC, platform data; an absent region (size 0) passes none.
struct REGION_FIT {
  UINT8 Matched;  // kRegionTypes when none matched
  BOOLEAN BiosMismatch;
};

REGION_FIT FitRegion(UINT32 ImageSize, BOOLEAN Log) {
  const FUNCTIONAL_SWITCH& sw = g_sFunctionalSwitch;
  struct TEST {
    UINT8 Type;
    UINT8 Switch;
    BOOLEAN SmallerAllowed;
    const CHAR16* Line;
  };
  const TEST tests[] = {
      {kRegionBios, sw.Bios, FALSE, WSTR("BIOS region match : %d\n")},
      {kRegionGbe, sw.GbE, FALSE, WSTR("GbE region match : %d\n")},
      {kRegionMe, sw.ME, TRUE, WSTR("ME region match : %d\n")},
      {kRegionDesc, sw.DESC, FALSE, WSTR("DESC region match : %d\n")},
      {kRegionPlatformData, sw.PlatformData, FALSE, WSTR("PD region match : %d\n")},
  };
  REGION_FIT fit = {static_cast<UINT8>(kRegionTypes), FALSE};
  for (const TEST& test : tests) {
    const UINT32 regionSize = CurrentRegionRecord(test.Type)->Size;
    BOOLEAN match = FALSE;
    if (test.Switch != 0 && ImageSize != 0 && regionSize != 0) {
      match = test.SmallerAllowed ? ImageSize <= regionSize : ImageSize == regionSize;
    }
    if (test.Type == kRegionBios && test.Switch != 0 && !match) {
      Print(WSTR("Region size (0x%x) not match with current (0x%x).\n"), ImageSize, regionSize);
      fit.BiosMismatch = TRUE;
      return fit;
    }
    if (Log) LogMessage(4, test.Line, match ? 1 : 0);
    if (match && fit.Matched == kRegionTypes) fit.Matched = test.Type;
  }
  return fit;
}

// Only the placed region's blocks stay writable, then the protection maps
// apply again within it.
void PlanPlacedRegion(UINT8 Placed) {
  SetAloneFlashTableForRegionsMap();
  const FUNCTIONAL_SWITCH& sw = g_sFunctionalSwitch;
  const UINT8 switches[kRegionTypes] = {sw.DESC, sw.Bios, sw.ME, sw.GbE, sw.PlatformData};
  for (UINT8 type = 0; type < kRegionTypes; ++type) {
    if (type == Placed || switches[type] == 0) continue;
    const REGION_RECORD& r = *CurrentRegionRecord(type);
    const UINT64 start = static_cast<UINT64>(GetRomBase()) + r.Offset;
    if (r.Size == 0 || start > 0xFFFFFFFFull) continue;
    MarkRange(static_cast<UINT32>(start), r.Size, 1);
  }
  SetReservedTbl_13h();
  // The NV storage and factory copy switches clear the reserved flags of
  // their ranges wherever those lie; outside the placed region the buffer
  // holds nothing of this update, so every row there stays reserved.
  const REGION_RECORD& region = *CurrentRegionRecord(Placed);
  const UINT64 first = static_cast<UINT64>(GetRomBase()) + region.Offset;
  const UINT64 end = first + region.Size;  // exclusive
  if (first > 0) {
    MarkBlocks(0, first > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<UINT32>(first - 1), 1);
  }
  if (end <= 0xFFFFFFFFull) MarkBlocks(static_cast<UINT32>(end), 0xFFFFFFFFu, 1);
}

// The region fitting shared by both variants. Input is the whole input
// (the shell file, or the secure copy) and Data the image inside it.
INT32 FitRegionImage(const UINT8* Input, INPUT_DATA Data, UINT32 RomSize, BOOLEAN Shell) {
  const CHAR16* name = Shell ? WSTR("AloneFlashRegionMap") : WSTR("AloneFlashRegionMap_S");
  if (!FuncOlmic_17h()) {
    if (Shell) Print(WSTR("Error: the firmware's region map (17h) cannot be read\r\n"));
    FuncOlmic_16h(1, 0);
    TraceLeave(Shell ? WSTR("AloneFlashRegionMap (FuncOlmic_17h fail)")
                     : WSTR("AloneFlashRegionMap_S (FuncOlmic_17h return < -1)"));
    return -1;
  }
  REGION_RECORD regions[kRegionTypes];
  for (UINT8 type = 0; type < kRegionTypes; ++type) regions[type] = *CurrentRegionRecord(type);

  const FUNCTIONAL_SWITCH& sw = g_sFunctionalSwitch;
  const UINT32 biosSize = regions[kRegionBios].Size;
  if (sw.Bios != 0 && EcWithBios() && biosSize != 0 && Data.Size > biosSize) {
    const UINT32 ecSize = Data.Size - biosSize;
    if (!SplitEcPart(Input + Data.Offset, ecSize)) {
      TraceLeave(Shell ? WSTR("AloneFlashRegionMap (EC image too big)")
                       : WSTR("AloneFlashRegionMap_S (EC image too big)"));
      return -1;
    }
    Data.Offset += ecSize;
    Data.Size = biosSize;
  }

  const REGION_FIT fit = FitRegion(Data.Size, Shell);
  if (fit.BiosMismatch) {
    TraceLeave(Shell ? WSTR("AloneFlashRegionMap (BIOS region size not match)")
                     : WSTR("AloneFlashRegionMap_S (Size not correct)"));
    return -1;
  }
  if (fit.Matched == kRegionTypes) {
    if (Shell)
      Print(WSTR("Error: the image (0x%x bytes) is the size of none of the regions asked for\r\n"),
            Data.Size);
    else
      Print(WSTR("Error - region size not match with current\n"));
    TraceLeave(Shell ? WSTR("AloneFlashRegionMap (No region match)")
                     : WSTR("AloneFlashRegionMap_S (Size not correct)"));
    return -1;
  }
  const UINT32 start = regions[fit.Matched].Offset;
  if (Shell) {
    LogMessage(4, WSTR("2\n"));
    LogMessage(4, WSTR(" Region Start Offset - %x\n"), start);
    LogMessage(4, WSTR(" Input Image Size - %x\n"), Data.Size);
    LogMessage(4, WSTR(" Buffer Offset - %x\n"), Data.Offset);
  }
  // PlaceInNewImage says why it refuses a region that does not fit.
  if (!PlaceInNewImage(start, Input + Data.Offset, Data.Size, RomSize)) {
    TraceLeave(Shell ? WSTR("AloneFlashRegionMap (Region outside the ROM)")
                     : WSTR("AloneFlashRegionMap_S (Region outside the ROM)"));
    return -1;
  }
  if (!KeepRegionTail(regions[fit.Matched], Data.Size, RomSize)) {
    if (Shell)
      Print(WSTR("Error: the rest of the region at 0x%x could not be read from the ROM\r\n"),
            start);
    TraceLeave(Shell ? WSTR("AloneFlashRegionMap (Region tail not read)")
                     : WSTR("AloneFlashRegionMap_S (Region tail not read)"));
    return -1;
  }
  PlanPlacedRegion(fit.Matched);
  TraceLeave(name);
  return 0;
}

}  // namespace

void SetSecureImageLocator(SECURE_IMAGE_LOCATOR Locator) {
  m_pfnSecureImageLocator = Locator;
}

void ResetRomFileCheckState() {
  m_pfnSecureImageLocator = nullptr;
}

BOOLEAN NewFSACheck(UINT32 FileSize) {
  TraceEnter(WSTR("NewFSACheck"));
  FUNCTIONAL_SWITCH& sw = g_sFunctionalSwitch;
  LogMessage(4, WSTR(" Offset = 0x%08x\n Size = 0x%08x\n Address = 0x%08x\n"), sw.UpdateOffset,
             sw.UpdateSize, sw.UpdateAddress);
  if (sw.UpdateAddress == 0) {
    Print(WSTR("Error: Bad argument. Update Address is 0 \r\n"));
    TraceLeave(WSTR("NewFSACheck (Address is 0)"));
    return FALSE;
  }
  const UINT32 romBase = GetRomBase();
  if (sw.UpdateAddress < romBase) {
    Print(WSTR("Error: Bad argument. Update Address must higher than 0x%lX\r\n"),
          static_cast<UINT64>(romBase));
    TraceLeave(WSTR("NewFSACheck (Address not in ROM area)"));
    return FALSE;
  }
  if (sw.UpdateOffset > FileSize) {
    Print(WSTR("Error: File offest 0x%x is bigger than file size 0x%x\r\n"), sw.UpdateOffset,
          FileSize);
    TraceLeave(WSTR("NewFSACheck (Offset is bigger then image size)"));
    return FALSE;
  }
  if (sw.UpdateSize == 0) sw.UpdateSize = FileSize - sw.UpdateOffset;
  // In 64 bits: a 32-bit sum could wrap below the file size and let the
  // flash read far past the file.
  const UINT64 end = static_cast<UINT64>(sw.UpdateOffset) + sw.UpdateSize;
  if (end > FileSize) {
    Print(WSTR("Error: File offest + size 0x%lx is bigger than file size 0x%x\r\n"), end, FileSize);
    TraceLeave(WSTR("NewFSACheck (The end of update block is bigger the image size)"));
    return FALSE;
  }
  // The range written must end inside the 4 GiB the ROM ends at.
  if (static_cast<UINT64>(sw.UpdateAddress) + sw.UpdateSize > 0x100000000ull) {
    Print(WSTR("Error: Bad argument. Update Address 0x%x + size 0x%x runs past 4 GiB\r\n"),
          sw.UpdateAddress, sw.UpdateSize);
    TraceLeave(WSTR("NewFSACheck (Range beyond 4 GiB)"));
    return FALSE;
  }
  if ((FileSize & 0xFFFF) != 0) {
    Print(WSTR("Error: File size msut be sector size alignment.\r\n"));
    TraceLeave(WSTR("NewFSACheck (Update size is not the multiple of 4KB)"));
    return FALSE;
  }
  TraceLeave(WSTR("NewFSACheck"));
  return TRUE;
}

BOOLEAN NewROMFileCheck(UINT32 RomSize, UINT32 InputSize) {
  TraceEnter(WSTR("NewROMFileCheck"));
  INPUT_DATA data = {0, 0};
  if (!LocateShellInput(InputSize, &data)) {
    TraceLeave(WSTR("NewROMFileCheck (Get image data fail)"));
    return FALSE;
  }
  LogMessage(4, WSTR("dwInputImageSize = %x, dwRomSize = %x\n"), data.Size, RomSize);
  if (RomSize == 0) {
    TraceLeave(WSTR("NewROMFileCheck (ROM size unknown)"));
    return FALSE;
  }
  switch (ApplySizeRule(m_pbyRunInputData, &data, RomSize)) {
    case SizeRule::kMismatch:
      Print(WSTR("Error: Size not match!\nImage Size = 0x%x, ROM Size = 0x%x\r\n"), data.Size,
            RomSize);
      TraceLeave(WSTR("NewROMFileCheck (size not match)"));
      return FALSE;
    case SizeRule::kEcRefused:
      TraceLeave(WSTR("NewROMFileCheck (EC image too big)"));
      return FALSE;
    default:
      break;
  }
  LogMessage(4, WSTR("NewROMFileCheck: Data Offset - %x\n"), data.Offset);
  LogMessage(4, WSTR("NewROMFileCheck: Input Image Size - %x\n"), data.Size);
  if (!PlaceInNewImage(0, m_pbyRunInputData + data.Offset, data.Size, 0)) {
    TraceLeave(WSTR("NewROMFileCheck (Image too big)"));
    return FALSE;
  }
  if (g_sFunctionalSwitch.bVerifyChecksum != 0) {
    // The check refuses every image, whatever its sum: the reason only
    // tells the two apart.
    const BOOLEAN sumIsZero =
        data.Size == 0 || ByteSum(m_pbyNewBiosImage, data.Size) == 0 ? TRUE : FALSE;
    TraceLeave(sumIsZero ? WSTR("NewROMFileCheck (checksum incorrect) 2")
                         : WSTR("NewROMFileCheck (checksum incorrect)"));
    return FALSE;
  }
  if (RegionFlashing()) {
    const BOOLEAN mapped = FuncOlmic_17h();
    SetReservedTbl_17h();
    if (!mapped) {
      FuncOlmic_16h(1, 0);
      TraceLeave(WSTR("NewROMFileCheck (fail)"));
      return FALSE;
    }
  }
  TraceLeave(WSTR("NewROMFileCheck"));
  return TRUE;
}

BOOLEAN NewROMFileCheck_S(UINT32 RomSize, UINT32 ImageSize) {
  TraceEnter(WSTR("NewROMFileCheck_S"));
  if (m_pbyLoadImage == nullptr || RomSize == 0) {
    TraceLeave(WSTR("NewROMFileCheck_S (No image)"));
    return FALSE;
  }
  INPUT_DATA data = {0, ImageSize};
  switch (ApplySizeRule(m_pbyLoadImage, &data, RomSize)) {
    case SizeRule::kMismatch:
      TraceLeave(WSTR("NewROMFileCheck_S (size not match)"));
      return FALSE;
    case SizeRule::kEcRefused:
      TraceLeave(WSTR("NewROMFileCheck_S (EC image too big)"));
      return FALSE;
    default:
      break;
  }
  if (!PlaceInNewImage(0, m_pbyLoadImage + data.Offset, data.Size, 0)) {
    TraceLeave(WSTR("NewROMFileCheck_S (Image too big)"));
    return FALSE;
  }
  if (g_sFunctionalSwitch.bVerifyChecksum != 0) {
    LogMessage(4, WSTR("ERROR: g_sFunctionalSwitch.bVerifyChecksum\n"));
    TraceLeave(WSTR("NewROMFileCheck_S (checksum incorrect)"));
    return FALSE;
  }
  if (RegionFlashing() && !FuncOlmic_17h()) {
    FuncOlmic_16h(1, 0);
    TraceLeave(WSTR("NewROMFileCheck_S (fail)"));
    return FALSE;
  }
  TraceLeave(WSTR("NewROMFileCheck_S"));
  return TRUE;
}

INT32 AloneFlashRegionMap(UINT32 RomSize, UINT32 InputSize) {
  TraceEnter(WSTR("AloneFlashRegionMap"));
  INPUT_DATA data = {0, 0};
  if (!LocateShellInput(InputSize, &data)) {
    TraceLeave(WSTR("AloneFlashRegionMap (Get image data fail)"));
    return -1;
  }
  if (RomSize == 0) {
    TraceLeave(WSTR("AloneFlashRegionMap (ROM size unknown)"));
    return -1;
  }
  if (data.Size >= RomSize) {
    TraceLeave(WSTR("AloneFlashRegionMap (Full image)"));
    return 1;
  }
  return FitRegionImage(m_pbyRunInputData, data, RomSize, TRUE);
}

INT32 AloneFlashRegionMap_S(UINT32 RomSize, UINT32 ImageSize) {
  TraceEnter(WSTR("AloneFlashRegionMap_S"));
  if (m_pbyLoadImage == nullptr || RomSize == 0) {
    TraceLeave(WSTR("AloneFlashRegionMap_S (No image)"));
    return -1;
  }
  if (ImageSize >= RomSize) {
    TraceLeave(WSTR("AloneFlashRegionMap_S (Image size bigger then ROM size)"));
    return 1;
  }
  return FitRegionImage(m_pbyLoadImage, {0, ImageSize}, RomSize, FALSE);
}
