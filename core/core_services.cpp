// The protocol's own services; see the header.
#include "core/core_services.h"

#include "base/byte_order.h"
#include "base/strings.h"
#include "console/file_access.h"
#include "console/log.h"
#include "console/print.h"
#include "console/progress.h"
#include "flash/initialize.h"
#include "flash/shell_update.h"
#include "flash/secure_update.h"
#include "image/bvdt.h"
#include "image/multi_image.h"
#include "settings/command_line_filter.h"
#include "settings/filter_block.h"
#include "settings/settings_loader.h"
#include "settings/settings_variable.h"
#include "smi/block_plan.h"
#include "smi/completion.h"
#include "smi/interface_status.h"
#include "smi/rom_maps.h"
#include "console/efi_globals.h"
#include "settings/functional_switch.h"
#include "settings/ini_reader.h"
#include "settings/ini_settings.h"

// Implements the core's small protocol services, mostly as thin fronts over the settings, image,
// flash and console modules. A shell update saves the query switches, initialises the switch
// record, then either prints one map or runs the update and finishes with a pause and a final
// action chosen by what was flashed. Warning texts go from a configured message name through
// LookUpMessage, which falls back to a built-in text, to LayoutWarningText, which returns a new
// buffer. The filter fronts fetch a block copy, point into it past its header and free it after
// use. The stored exit code and reserved pointer keep their values between calls until
// ResetCoreServicesState clears them.
UINT32 m_dwExitCode = 0;
VOID* m_pReserved = nullptr;

namespace {

constexpr UINTN kNameChars = 256;
constexpr UINTN kPlatformInfoBytes = 2 * kNameChars * sizeof(CHAR16);  // 1024
static_assert(kPlatformInfoBytes == 2 * kNewPlatformInfoChars * sizeof(CHAR16),
              "slot 2's output is the layout the front-ends read");
constexpr UINTN kDriverVersionChars = 15;
constexpr UINTN kMessageNameBytes = 1024;
constexpr UINTN kFilterHeaderSize = 12;  // "$CMDFILT" and the UINT32 length
constexpr UINTN kKeyPollMicroseconds = 10000;

// Defaults of the message lookups; GetMessageString may hand them back
// itself, so they are writable arrays rather than literals.
CHAR16 m_wcDefaultAcWarning[] = {'P', 'l', 'e', 'a', 's', 'e', ' ', 'd', 'o', ' ', 'n', 'o',
                                 't', ' ', 'r', 'e', 'm', 'o', 'v', 'e', ' ', 't', 'h', 'e',
                                 ' ', 'A', 'C', ' ', 'p', 'o', 'w', 'e', 'r', '!', 0};
CHAR16 m_wcDefaultPauseWarning[] = {'P', 'r', 'e', 's', 's', ' ', 'a', 'n', 'y', ' ',
                                    'k', 'e', 'y', ' ', 't', 'o', ' ', 'c', 'o', 'n',
                                    't', 'i', 'n', 'u', 'e', '.', '.', '.', ' ', 0};

// Copies up to and including the NUL and knows no size limit, so Destination must have room for
// all of Source, and neither pointer may be null.
void CopyStringW(CHAR16* Destination, const CHAR16* Source) {
  UINTN i = 0;
  for (; Source[i] != 0; ++i) Destination[i] = Source[i];
  Destination[i] = 0;
}

// "Version " followed by Number, written into Destination.
void CopyVersionW(CHAR16* Destination, const CHAR16* Number) {
  // The prefix is 8 characters long, so the number starts at index 8, over the prefix's NUL:
  // "1.2t" gives "Version 1.2t", 12 characters and a new NUL.
  CopyStringW(Destination, WSTR("Version "));
  CopyStringW(Destination + StringLength(Destination), Number);
}

// Shared by both header slots, which differ only in trace name and version number. No buffer sizes
// are passed, so the caller must provide the room: 29 characters for the title, 16 for the longer
// version text "Version 1.00.22" and 4 for the build, NULs included.
void WriteHeader(const CHAR16* TraceName, const CHAR16* VersionNumber, CHAR16* Title,
                 CHAR16* Version, CHAR16* Build) {
  TraceEnter(TraceName);
  if (Title != nullptr) CopyStringW(Title, WSTR("TarvexK4N BIOS Flash Utility"));
  if (Version != nullptr) CopyVersionW(Version, VersionNumber);
  if (Build != nullptr) CopyStringW(Build, WSTR(".00"));
  TraceLeave(TraceName);
}

// The message named by the Platform.ini value Name (a message name of
// [MessageStringTable]), or Default when no name is configured or the
// table has no such message. The lookup lower-cases its argument, so it
// gets a copy and the stored name stays as it is. *Allocated tells whether
// the caller must free the result.
CHAR16* LookUpMessage(const CHAR8* Name, CHAR16* Default, BOOLEAN* Allocated) {
  *Allocated = FALSE;
  if (Name[0] == 0) return Default;
  CHAR8 copy[kMessageNameBytes];
  StringCopy(copy, kMessageNameBytes, Name);
  // Ownership is decided by comparing pointers, not texts: a result that is neither null nor
  // Default itself is a separate buffer that the caller has to free. Freeing Default would hand a
  // static array to FreePool.
  CHAR16* text = GetMessageString(copy, Default);
  *Allocated = (text != nullptr && text != Default) ? TRUE : FALSE;
  // A null result also falls back to Default, so callers that pass a real default can use the text
  // without a check.
  return text != nullptr ? text : Default;
}

// The layout is a buffer of its own, so the looked-up message can be freed as soon as
// LayoutWarningText returns, even when that returned null. The built-in default is never freed.
CHAR16* BuildWarning(const CHAR8* MessageName) {
  BOOLEAN allocated = FALSE;
  CHAR16* text = LookUpMessage(MessageName, m_wcDefaultAcWarning, &allocated);
  CHAR16* layout = LayoutWarningText(text);
  if (allocated) gBS->FreePool(text);
  return layout;
}

// CR and LF each count as a line end of their own. A CR LF pair therefore encloses an empty line,
// which LayoutWarningText drops, so both line-end styles give the same rows.
BOOLEAN IsLineEnd(CHAR16 c) {
  return (c == '\r' || c == '\n') ? TRUE : FALSE;
}

// A pool copy of a CHAR16 text of at most Capacity characters stored at
// Bytes (a packed record field, so possibly unaligned), always
// NUL-terminated; NULL without pool.
CHAR16* DuplicatePackedText(const UINT8* Bytes, UINTN Capacity) {
  // Joins two bytes, low byte first, instead of reading a CHAR16, because the field may start at
  // an odd address. The bytes 0x41 0x00 give 'A'.
  const auto charAt = [Bytes](UINTN i) {
    return static_cast<CHAR16>(Bytes[2 * i] | (Bytes[2 * i + 1] << 8));
  };
  // The capacity is tested before the character, so a field filled to the end without a NUL is not
  // read past. With a capacity of 256 such a field gives length 256 and an allocation of 257
  // characters, the last one for the NUL.
  UINTN length = 0;
  while (length < Capacity && charAt(length) != 0) ++length;
  VOID* copy = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiRuntimeServicesData, (length + 1) * sizeof(CHAR16), &copy)) ||
      copy == nullptr) {
    return nullptr;
  }
  auto* out = static_cast<CHAR16*>(copy);
  for (UINTN i = 0; i < length; ++i) out[i] = charAt(i);
  out[length] = 0;
  return out;
}

// Table bytes and length of a filter block copy from GetFilterTable.
void SplitFilterCopy(UINT8* Copy, UINT8** Table, UINT32* Length) {
  *Table = nullptr;
  *Length = 0;
  // Without a copy the outputs stay at null and 0, which callers pass on as "no table". Otherwise
  // the length stands at offset 8, after the 8 characters of "$CMDFILT", and the table at offset
  // 12. Table points into Copy, so Copy must not be freed while the table is in use.
  if (Copy == nullptr) return;
  *Length = ReadLe32(Copy + 8);
  *Table = Copy + kFilterHeaderSize;
}

}  // namespace

EFI_STATUS EFIAPI RunShellFlash(UINT8* Buffer, UINT32 Size) {
  TraceEnter(WSTR("RunShellFlash"));
  // Read before the initialisation can reset the switch.
  const BOOLEAN queryProtectMap = g_sFunctionalSwitch.QueryProtectMap == 1 ? TRUE : FALSE;
  const BOOLEAN queryRegionMap = g_sFunctionalSwitch.QueryRegionMap == 1 ? TRUE : FALSE;
  const BOOLEAN updateFsa = g_sFunctionalSwitch.UpdateFSA == 1 ? TRUE : FALSE;
  InitialFunctionalSwitch(FALSE);

  if (queryProtectMap) {
    PrintProtectMap();
    FuncOlmic_16h(1, 0);
    FreeResource();
    TraceLeave(WSTR("RunShellFlash"));
    return EFI_SUCCESS;
  }
  if (queryRegionMap) {
    FuncOlmic_17h();
    PrintRegionMap();
    FuncOlmic_16h(1, 0);
    FreeResource();
    TraceLeave(WSTR("RunShellFlash"));
    return EFI_SUCCESS;
  }

  const BOOLEAN updated = RunShellUpdate(Buffer, Size);
  FreeResource();
  if (!updated) {
    FuncOlmic_16h(1, 0);
    TraceLeave(WSTR("RunShellFlash (RunShellUpdate fail)"));
    return EFI_UNSUPPORTED;
  }

  // The front-end shows the update complete now: the completion's final
  // action may reset the machine before RunShellFlash returns.
  ReportCompleted();
  PauseAfterFlash();
  if (g_sFunctionalSwitch.UpdateEc == 1 || g_sFunctionalSwitch.UpdateEcWithPercentage == 1) {
    FuncOlmic_16h(0, 0);
  } else if (updateFsa) {
    FuncOlmic_16h(0, 2);
  } else if (IsSecureImageOnSecurePlatform()) {
    // The firmware finishes a secure capsule update itself.
  } else {
    FuncOlmic_16h(0, 1);
  }
  TraceLeave(WSTR("RunShellFlash"));
  return EFI_SUCCESS;
}

// The names are first stored in m_sNewModel and reach Out only when the lookup succeeds, so an
// error leaves Out untouched.
EFI_STATUS EFIAPI GetNewPlatformInfo(UINT8* Image, UINT32 ImageSize, VOID* Out) {
  if (Out == nullptr || Image == nullptr) return EFI_INVALID_PARAMETER;
  // One character less than the buffers hold: the lookup stores Length
  // characters and a NUL, which then stays inside each buffer.
  EFI_STATUS status =
      GetPlatformInfoFromImageBuffer(reinterpret_cast<CHAR8*>(Image), ImageSize, m_sNewModel.Name,
                                     kNameChars - 1, m_sNewModel.Version, kNameChars - 1);
  if (EFI_ERROR(status)) return status;
  auto* out = static_cast<UINT8*>(Out);
  const auto* model = reinterpret_cast<const UINT8*>(m_sNewModel.Name);
  const auto* version = reinterpret_cast<const UINT8*>(m_sNewModel.Version);
  // Each half is copied in full, including whatever follows the NUL: the model fills bytes 0 to
  // 511 and the version bytes 512 to 1023. Copying bytes puts no alignment demand on Out.
  for (UINTN i = 0; i < kPlatformInfoBytes / 2; ++i) out[i] = model[i];
  for (UINTN i = 0; i < kPlatformInfoBytes / 2; ++i) out[kPlatformInfoBytes / 2 + i] = version[i];
  return EFI_SUCCESS;
}

VOID EFIAPI SetProgressCallback(FLASH_PROGRESS_CALLBACK Callback) {
  m_pfnProgress = Callback;
}

EFI_STATUS EFIAPI LoadSettings(CHAR8* IniText, UINT32* IniSize) {
  // The order of the tests gives the firmware variable priority: IniText is parsed only when the
  // variable did not load and both pointers are given. With neither source the call still
  // succeeds, and the multi-image selection runs on the switch as it stands.
  if (!LoadOptionFromVariable() && IniText != nullptr && IniSize != nullptr) {
    LoadOption(IniText, IniSize);
  }
  ProcessMultiFd(&g_sFunctionalSwitch);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RunSecureFlash(UINT8* Image, UINT32 ImageSize, UINT8* EcImage, UINT32 EcSize) {
  return RunSecureUpdate(Image, ImageSize, EcImage, EcSize) ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

VOID EFIAPI InitFunctionalSwitch(FUNCTIONAL_SWITCH* Switch, BOOLEAN Force) {
  // Must come before the copy, or the caller would get the record as it was before its defaults
  // were set.
  InitialFunctionalSwitch(Force);
  CopyFunctionalSwitch(Switch, &g_sFunctionalSwitch);
}

VOID EFIAPI GetShellFlashHeader(CHAR16* Title, CHAR16* Version, CHAR16* Build) {
  WriteHeader(WSTR("GetShellFlashHeader"), WSTR("1.2t"), Title, Version, Build);
}

VOID EFIAPI GetEfiToolHeader(CHAR16* Title, CHAR16* Version, CHAR16* Build) {
  WriteHeader(WSTR("GetEfiToolHeader"), WSTR("1.00.22"), Title, Version, Build);
}

// Copies at most 15 characters and then a NUL, so i ends at 15 or less and 16 bytes are enough.
// The text is copied whether or not the marker was found; only the return value tells the two
// cases apart.
BOOLEAN EFIAPI GetDriverVersion(CHAR8* Buffer) {
  if (Buffer == nullptr) return FALSE;
  UINTN i = 0;
  for (; i < kDriverVersionChars && m_szDriverVersion[i] != 0; ++i)
    Buffer[i] = m_szDriverVersion[i];
  Buffer[i] = 0;
  return m_bDriverMarkerFound;
}

BOOLEAN EFIAPI ChkFilterTblArgvFront(CHAR16* CommandLine, CHAR16* Error) {
  UINT8* copy = nullptr;
  GetFilterTable(&copy);
  UINT8* table = nullptr;
  UINT32 length = 0;
  SplitFilterCopy(copy, &table, &length);
  const BOOLEAN result = ChkFilterTblArgv(table, length, CommandLine, Error);
  // The table lies inside this copy, so it is freed only after the check. With no filter block the
  // check still runs, with a null table and length 0.
  if (copy != nullptr) gBS->FreePool(copy);
  return result;
}

VOID EFIAPI DisplayUsageFront() {
  UINT8* copy = nullptr;
  GetFilterTable(&copy);
  UINT8* table = nullptr;
  UINT32 length = 0;
  SplitFilterCopy(copy, &table, &length);
  DisplayUsage(table, length);
  // Freed after the usage text is printed, since the table passed to DisplayUsage points into this
  // copy.
  if (copy != nullptr) gBS->FreePool(copy);
}

VOID EFIAPI SetReservedPointer(VOID* Pointer) {
  m_pReserved = Pointer;
}

VOID EFIAPI SetExitCode(UINT32 Code) {
  m_dwExitCode = Code;
}

EFI_STATUS EFIAPI GetExitStatus() {
  if (m_dwExitCode == 0) return EFI_SUCCESS;
  // The code is widened before the error bit is added, so its 32 bits stay intact. Code 2, for
  // example, gives EFI_ERROR_MASK | 2, which is EFI_INVALID_PARAMETER.
  return static_cast<EFI_STATUS>(EFI_ERROR_MASK | static_cast<EFI_STATUS>(m_dwExitCode));
}

CHAR16* EFIAPI BuildSecurityAcWarning() {
  return BuildWarning(g_sIniSettings.szSecurityAcWarning);
}

CHAR16* EFIAPI BuildLauncherAcWarning() {
  return BuildWarning(g_sIniSettings.szLauncherAcWarning);
}

VOID EFIAPI GetCurrentPlatformInfo(CHAR16** Model, CHAR16** Version, UINT8* Flag) {
  PLATFORM_IDENTITY identity;
  GetPlatformIdentity(&identity);
  // The text fields are reached by byte offset, without forming a CHAR16 pointer to a possibly
  // unaligned member. The record itself is a local, which is why the names are handed out as pool
  // copies; each is null if its allocation fails.
  const auto* bytes = reinterpret_cast<const UINT8*>(&identity);
  if (Model != nullptr) {
    *Model = DuplicatePackedText(bytes + offsetof(PLATFORM_IDENTITY, ModelName), kNameChars);
  }
  if (Version != nullptr) {
    *Version = DuplicatePackedText(bytes + offsetof(PLATFORM_IDENTITY, ModelVersion), kNameChars);
  }
  if (Flag != nullptr) *Flag = identity.AllowAlpCommandBit;
}

VOID EFIAPI GetVendorId(UINT16* VendorId) {
  if (VendorId == nullptr) return;
  OLMIC_STATUS status;
  GetInterfaceStatus(&status);
  *VendorId = status.VendorID;
}

VOID EFIAPI PauseAfterFlash() {
  if (g_sIniSettings.byFlashCompletePause == 0) return;
  BOOLEAN allocated = FALSE;
  CHAR16* text = LookUpMessage(g_sIniSettings.szPauseWarning, m_wcDefaultPauseWarning, &allocated);
  Print(WSTR("\n                           %s "), text);
  if (allocated) gBS->FreePool(text);

  // The message has been printed by now, but without console input there is nothing to wait for.
  if (gST == nullptr || gST->ConIn == nullptr) return;
  for (;;) {
    EFI_INPUT_KEY key;
    // ReadKeyStroke does not block: EFI_NOT_READY means that no key is there yet, and it is the
    // one status that keeps the loop going.
    EFI_STATUS status = gST->ConIn->ReadKeyStroke(gST->ConIn, &key);
    if (status == EFI_SUCCESS) break;
    // A console that fails for another reason will not deliver a key.
    if (status != EFI_NOT_READY) break;
    gBS->Stall(kKeyPollMicroseconds);
  }
}

VOID EFIAPI SetFileAccessCallbackFront(FLASH_FILE_ACCESS_CALLBACK Callback) {
  SetFileAccessCallback(Callback);
}

// Works in two passes that split the text by the same rule: the first counts non-empty lines to
// size the buffer, the second fills one row for each. Both must change together, or rows would be
// written past the end. "AB\r\n\r\nCD" gives 2 rows and 161 characters.
CHAR16* LayoutWarningText(const CHAR16* Text) {
  if (Text == nullptr || gBS == nullptr) return nullptr;
  UINTN rows = 0;
  for (UINTN i = 0; Text[i] != 0;) {
    if (IsLineEnd(Text[i])) {
      ++i;
      continue;
    }
    ++rows;
    while (Text[i] != 0 && !IsLineEnd(Text[i])) ++i;
  }

  // A text that is empty or holds only line ends has 0 rows and gives a buffer of one character,
  // an empty string rather than null.
  const UINTN chars = rows * kWarningColumns + 1;
  VOID* buffer = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiRuntimeServicesData, chars * sizeof(CHAR16), &buffer)) ||
      buffer == nullptr) {
    return nullptr;
  }
  auto* out = static_cast<CHAR16*>(buffer);
  // Every cell becomes a blank first, so the centred text below needs no padding on either side.
  for (UINTN i = 0; i + 1 < chars; ++i) out[i] = ' ';
  out[chars - 1] = 0;

  UINTN row = 0;
  for (UINTN i = 0; Text[i] != 0;) {
    if (IsLineEnd(Text[i])) {
      ++i;
      continue;
    }
    const UINTN start = i;
    while (Text[i] != 0 && !IsLineEnd(Text[i])) ++i;
    UINTN length = i - start;
    if (length > kWarningColumns) length = kWarningColumns;
    CHAR16* line = out + row * kWarningColumns;
    // The division rounds down, so an odd remainder goes to the right. The default AC warning has
    // 34 characters and starts in column (80 - 34) / 2 = 23; a line of 79 starts in column 0 and
    // ends in column 78, just before the LF.
    const UINTN column = (kWarningColumns - length) / 2;
    for (UINTN k = 0; k < length; ++k) line[column + k] = Text[start + k];
    // Written after the text so that it replaces the 80th character of a line that was cut to 80.
    line[kWarningColumns - 1] = '\n';
    ++row;
  }
  return out;
}

// The reserved pointer is only forgotten, not freed, because the core does not own what it points
// to.
void ResetCoreServicesState() {
  m_dwExitCode = 0;
  m_pReserved = nullptr;
}
