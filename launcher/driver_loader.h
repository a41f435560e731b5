// Loading the carried core: the copy of the "$_PEMBRO_DRV_IMG" container,
// the blanking of one firmware volume of the core's BIOS payload before the
// firmware's image loader sees the copy, LoadImage and StartImage, and the
// write-back of the blanked bytes into the loaded image.
#pragma once

#include "flash_core_protocol.h"
#include "uefi.h"

// Stage codes that LoadDriverFromBuffer reports with its failures.
constexpr UINTN kLoadStageEmptyContainer = 1;  // EFI_NOT_FOUND
constexpr UINTN kLoadStagePrepareFailed = 2;   // EFI_LOAD_ERROR
constexpr UINTN kLoadStageLoadImage = 3;       // LoadImage's status
constexpr UINTN kLoadStageStartImage = 4;      // StartImage's or HandleProtocol's status

// Image handle of the loaded core; NULL until LoadImage succeeds.
extern EFI_HANDLE m_hFlashCoreImage;
// The located protocol interface of the core.
extern FLASH_CORE_PROTOCOL* m_pFlashCore;
// Pool copy (EfiRuntimeServicesData) of the bytes taken out of the core copy.
extern UINT8* m_pbySavedArea;
// A volume was found and its bytes were saved.
extern BOOLEAN m_bAreaSaved;
// The saved region: offset from the start of the core image and length.
extern UINT32 m_dwSavedAreaOffset;
extern UINT32 m_dwSavedAreaSize;

// Copies, prepares, loads and starts the core and writes the saved bytes
// back. Sets *Stage (when Stage is not NULL) only on the failures that have
// a stage code; a failure to write back is EFI_LOAD_ERROR without one.
EFI_STATUS LoadDriverFromBuffer(EFI_HANDLE ImageHandle, UINTN* Stage);

// The console line of a failed LoadDriverFromBuffer: "Driver not in
// buffer", "LoadDriverFromBuffer fail!", "LoadImage() Failed! <status>" or
// "StartImage() Failed! <status>"; nothing for a failure without a stage.
VOID PrintLoadStageMessage(UINTN Stage, EFI_STATUS Status);

// A pool copy (EfiRuntimeServicesData) of the container's data, prepared
// for loading. Refuses an empty container and one whose DataSize exceeds
// its capacity; on any failure nothing stays allocated.
BOOLEAN CopyDriverImage(VOID** Buffer, UINTN* Size);

// Finds the volume of the core's BIOS payload that holds the file
// gBlankVolumeFileGuid, saves the region defined by it and fills that
// region of Buffer with 0xFF. TRUE also when there is no such volume
// (nothing saved); FALSE when the region cannot be saved.
BOOLEAN PrepareDriverImage(UINT8* Buffer, UINT32 Size);

// Writes the saved region back at ImageBase, whose Size bytes are the
// loaded image, and frees the saved copy. TRUE when nothing was saved.
BOOLEAN RestoreDriverImage(UINT8* ImageBase, UINT32 Size);

// Frees the saved copy (if any) and forgets the saved region.
VOID DiscardSavedArea(VOID);
