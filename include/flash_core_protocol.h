// FLASH_CORE_PROTOCOL: the 35-slot function table that FlashCore installs
// and every front-end (FlashLauncher among them) calls. Slot N is the N-th
// pointer; there is no revision field. All slots, callbacks and named
// entries cross image boundaries and use the UEFI (Microsoft x64) ABI.
#pragma once

#include <stddef.h>

#include "include/functional_switch_record.h"
#include "uefi.h"

// {530D4469-5683-4EAD-AF79-54D1882B8A35}
#define FLASH_CORE_PROTOCOL_GUID                     \
  {                                                  \
    0x530D4469, 0x5683, 0x4EAD, {                    \
      0xAF, 0x79, 0x54, 0xD1, 0x88, 0x2B, 0x8A, 0x35 \
    }                                                \
  }

// Slot 2's output: the new image's model name, then its BIOS version,
// CHAR16[kNewPlatformInfoChars] each (1024 bytes).
constexpr UINTN kNewPlatformInfoChars = 256;

// Slot 22's answers besides EFI_SUCCESS that a front-end tells apart: no
// image of the name asked for, and a [MULTI_FD] selection that failed at a
// matching entry whose file name does not fit (the core names the entry on
// the console).
constexpr EFI_STATUS kPackageNoImageOfThatName = 0x8000000000000004ULL;
constexpr EFI_STATUS kMultiFdSelectionFailed = 0x800000000000000CULL;

// Callbacks a front-end hands to the core. The progress callback gets 0 to
// 100, and kProgressCompleted once the update is complete, before the
// completion call (16h), whose final action may reset the machine.
typedef VOID(EFIAPI* FLASH_PROGRESS_CALLBACK)(UINTN Percent);
constexpr UINTN kProgressCompleted = 101;
typedef EFI_STATUS(EFIAPI* FLASH_FILE_ACCESS_CALLBACK)(CHAR16* CommandLine);

typedef BOOLEAN(EFIAPI* FLASH_CORE_INITIAL_SMI)(VOID);
typedef EFI_STATUS(EFIAPI* FLASH_CORE_RUN_SHELL_FLASH)(UINT8* Buffer, UINT32 Size);
// Out is untyped, so the compiler cannot check what a front-end passes; caller and core have to
// agree on its layout outside this signature.
typedef EFI_STATUS(EFIAPI* FLASH_CORE_GET_NEW_PLATFORM_INFO)(UINT8* Image, UINT32 ImageSize,
                                                             VOID* Out);
typedef VOID(EFIAPI* FLASH_CORE_SET_PROGRESS_CALLBACK)(FLASH_PROGRESS_CALLBACK Callback);
// IniSize travels by address, unlike the sizes of RunSecureFlash, so the callee can hand back a
// changed length. The variable behind it has to be a full UINT32.
typedef EFI_STATUS(EFIAPI* FLASH_CORE_LOAD_SETTINGS)(CHAR8* IniText, UINT32* IniSize);
typedef EFI_STATUS(EFIAPI* FLASH_CORE_RUN_SECURE_FLASH)(UINT8* Image, UINT32 ImageSize,
                                                        UINT8* EcImage, UINT32 EcSize);
// Size points to a UINTN, while most other image sizes here are UINT32. On x64 the callee may
// write 8 bytes through it, so casting the address of a UINT32 variable would let the write run
// over its neighbour.
typedef BOOLEAN(EFIAPI* FLASH_CORE_COPY_IMAGE)(VOID** Buffer, UINTN* Size);
typedef BOOLEAN(EFIAPI* FLASH_CORE_HAS_EC_IMAGE)(VOID);
typedef BOOLEAN(EFIAPI* FLASH_CORE_GET_EC_SIZE_INDEX)(UINTN* Value);
// Buffer is a single pointer, so this call cannot return an address of its own; the bytes can only
// go to storage the caller names. Compare FLASH_CORE_COPY_IMAGE, which takes VOID**.
typedef BOOLEAN(EFIAPI* FLASH_CORE_GET_ONBOARD_BIOS_IMAGE)(UINT8* Buffer, UINT32* Size);
typedef VOID(EFIAPI* FLASH_CORE_INIT_FUNCTIONAL_SWITCH)(FUNCTIONAL_SWITCH* Switch, BOOLEAN Force);
// Shared by the set and the get slot. The direction of the copy is not visible in the type, and
// the record's Revision decides which field groups take part, so it must be valid before either
// call.
typedef VOID(EFIAPI* FLASH_CORE_EXCHANGE_FUNCTIONAL_SWITCH)(FUNCTIONAL_SWITCH* Switch);
// No capacities are passed for the three texts, so the callee cannot learn from the arguments how
// much room each one has.
typedef VOID(EFIAPI* FLASH_CORE_GET_HEADER)(CHAR16* Title, CHAR16* Version, CHAR16* Build);
typedef BOOLEAN(EFIAPI* FLASH_CORE_GET_DRIVER_VERSION)(CHAR8* Buffer);
typedef BOOLEAN(EFIAPI* FLASH_CORE_IS_SECURE_IMAGE_CHECK)(UINT8* Image, UINT32 ImageSize);
typedef BOOLEAN(EFIAPI* FLASH_CORE_CHK_FILTER_TBL_ARGV)(CHAR16* CommandLine, CHAR16* Error);
typedef VOID(EFIAPI* FLASH_CORE_DISPLAY_USAGE)(VOID);
typedef VOID(EFIAPI* FLASH_CORE_SET_RESERVED_POINTER)(VOID* Pointer);
typedef EFI_STATUS(EFIAPI* FLASH_CORE_LOAD_PACKAGE_FD)(UINT8* Package, UINT32 PackageSize,
                                                       CHAR16* FdName, VOID** Image,
                                                       UINT32* ImageSize);
// Code holds 32 bits while EFI_STATUS holds 64. A status such as 0x8000000000000001 would arrive
// as 1, without its error bit.
typedef VOID(EFIAPI* FLASH_CORE_SET_EXIT_CODE)(UINT32 Code);
typedef EFI_STATUS(EFIAPI* FLASH_CORE_GET_EXIT_STATUS)(VOID);
typedef BOOLEAN(EFIAPI* FLASH_CORE_GET_ME_LOCK_STATUS)(VOID);
typedef CHAR16*(EFIAPI* FLASH_CORE_BUILD_WARNING)(VOID);
typedef BOOLEAN(EFIAPI* FLASH_CORE_CHECK_PWR_STATUS)(VOID);
typedef BOOLEAN(EFIAPI* FLASH_CORE_FUNC_OLMIC_16H)(UINT8 SkipAction, UINT8 CompletionStatus);
// Model and Version are pointers to string pointers: the call yields addresses of texts rather
// than filling character arrays, as FLASH_CORE_GET_HEADER does.
typedef VOID(EFIAPI* FLASH_CORE_GET_CURRENT_PLATFORM_INFO)(CHAR16** Model, CHAR16** Version,
                                                           UINT8* Flag);
typedef VOID(EFIAPI* FLASH_CORE_GET_VENDOR_ID)(UINT16* VendorId);
typedef VOID(EFIAPI* FLASH_CORE_PAUSE_AFTER_FLASH)(VOID);
typedef VOID(EFIAPI* FLASH_CORE_SET_FILE_ACCESS_CALLBACK)(FLASH_FILE_ACCESS_CALLBACK Callback);
// The result carries no type. The name alone tells which signature to cast to, and a wrong cast
// compiles without complaint.
typedef VOID*(EFIAPI* FLASH_CORE_GET_NAMED_ENTRY)(CHAR16* Name);

// Position is the whole contract between separately built images. A moved or inserted member makes
// an older front-end call a different function with the wrong arguments, and the table holds
// nothing by which it could notice.
struct FLASH_CORE_PROTOCOL {
  FLASH_CORE_INITIAL_SMI InitialSmi;                            // 0
  FLASH_CORE_RUN_SHELL_FLASH RunShellFlash;                     // 1
  FLASH_CORE_GET_NEW_PLATFORM_INFO GetNewPlatformInfo;          // 2
  FLASH_CORE_SET_PROGRESS_CALLBACK SetProgressCallback;         // 3
  FLASH_CORE_LOAD_SETTINGS LoadSettings;                        // 4
  FLASH_CORE_RUN_SECURE_FLASH RunSecureFlash;                   // 5
  // Slots 6 to 8 have one type, so exchanging them would compile and pass every assertion below.
  FLASH_CORE_COPY_IMAGE CopyBiosImage;                          // 6
  FLASH_CORE_COPY_IMAGE CopySettingsImage;                      // 7
  FLASH_CORE_COPY_IMAGE CopyEcImage;                            // 8
  FLASH_CORE_HAS_EC_IMAGE HasEcImage;                           // 9
  FLASH_CORE_GET_EC_SIZE_INDEX GetEcSizeIndex;                  // 10
  FLASH_CORE_GET_ONBOARD_BIOS_IMAGE GetOnboardBiosImage;        // 11
  FLASH_CORE_INIT_FUNCTIONAL_SWITCH InitFunctionalSwitch;       // 12
  // Same type as slot 17 but the opposite direction; mixing up the two compiles and overwrites the
  // wrong record.
  FLASH_CORE_EXCHANGE_FUNCTIONAL_SWITCH SetFunctionalSwitch;    // 13
  FLASH_CORE_GET_HEADER GetShellFlashHeader;                    // 14
  FLASH_CORE_GET_DRIVER_VERSION GetDriverVersion;               // 15
  FLASH_CORE_GET_HEADER GetEfiToolHeader;                       // 16
  FLASH_CORE_EXCHANGE_FUNCTIONAL_SWITCH GetFunctionalSwitch;    // 17
  FLASH_CORE_IS_SECURE_IMAGE_CHECK IsSecureImageCheck;          // 18
  FLASH_CORE_CHK_FILTER_TBL_ARGV ChkFilterTblArgv;              // 19
  FLASH_CORE_DISPLAY_USAGE DisplayUsage;                        // 20
  FLASH_CORE_SET_RESERVED_POINTER SetReservedPointer;           // 21
  FLASH_CORE_LOAD_PACKAGE_FD LoadPackageFD;                     // 22
  FLASH_CORE_SET_EXIT_CODE SetExitCode;                         // 23
  FLASH_CORE_GET_EXIT_STATUS GetExitStatus;                     // 24
  FLASH_CORE_GET_ME_LOCK_STATUS GetMeLockStatus;                // 25
  FLASH_CORE_BUILD_WARNING BuildSecurityAcWarning;              // 26
  FLASH_CORE_BUILD_WARNING BuildLauncherAcWarning;              // 27
  FLASH_CORE_CHECK_PWR_STATUS CheckPwrStatus;                   // 28
  FLASH_CORE_FUNC_OLMIC_16H FuncOlmic_16h;                      // 29
  FLASH_CORE_GET_CURRENT_PLATFORM_INFO GetCurrentPlatformInfo;  // 30
  FLASH_CORE_GET_VENDOR_ID GetVendorId;                         // 31
  FLASH_CORE_PAUSE_AFTER_FLASH PauseAfterFlash;                 // 32
  FLASH_CORE_SET_FILE_ACCESS_CALLBACK SetFileAccessCallback;    // 33
  // Functions reached by name through this slot can be added without changing the table's size or
  // any slot number.
  FLASH_CORE_GET_NAMED_ENTRY GetNamedEntry;                     // 34
};
// With 8-byte pointers this is 280 bytes. It catches an added or dropped slot, but not two members
// that trade places.
static_assert(sizeof(FLASH_CORE_PROTOCOL) == 35 * sizeof(VOID*));
static_assert(offsetof(FLASH_CORE_PROTOCOL, GetNamedEntry) == 34 * sizeof(VOID*));
// Pins the early slots, which the size alone cannot. A member inserted before this one and another
// removed after it would still give 280 bytes, yet move RunSecureFlash from offset 40 to 48.
static_assert(offsetof(FLASH_CORE_PROTOCOL, RunSecureFlash) == 5 * sizeof(VOID*));
static_assert(offsetof(FLASH_CORE_PROTOCOL, SetFileAccessCallback) == 33 * sizeof(VOID*));

// Named entries returned by slot 34 (cast the VOID* to these types).
typedef EFI_STATUS(EFIAPI* FLASH_NAMED_DRIVER_INIT)(VOID);
typedef VOID(EFIAPI* FLASH_NAMED_SET_SHELL_CUR_DIR)(CHAR16* Path);
typedef VOID(EFIAPI* FLASH_NAMED_SET_ENABLE_DBG_LOG)(UINT8 Level);
// Buffer and Size are both outputs by address here, while FLASH_NAMED_BUFFER_TO_FILE takes the
// same pair by value.
typedef BOOLEAN(EFIAPI* FLASH_NAMED_LOAD_FILE_TO_BUFFER)(CHAR16* Name, UINT8** Buffer,
                                                         UINT32* Size);
typedef BOOLEAN(EFIAPI* FLASH_NAMED_BUFFER_TO_FILE)(CHAR16* Name, UINT8* Buffer, UINT32 Size);

// One row of the named-entry table; the table ends with Function NULL.
struct NAMED_ENTRY {
  // The text is stored in the row itself, 128 bytes, so a terminated name has at most 63
  // characters. With the pointer a row takes 136 bytes on x64.
  CHAR16 Name[64];
  // Since NULL here marks the end, a row left without a function in the middle of the table would
  // hide all rows after it, whatever its Name says.
  VOID* Function;
};
