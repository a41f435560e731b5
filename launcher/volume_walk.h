// The launcher's search of a BIOS payload for the firmware volume that holds
// a file of a given name: a walk over the volumes of a data area and over
// the FFS files of each volume. Everything read is taken from the caller's
// buffer and bounded by the sizes given; nothing is read outside them.
#pragma once

#include "uefi.h"

// Name of the file whose volume the launcher blanks before loading the core:
// {171F3C16-F178-4B6B-11D6-7E2F17C09A10}.
extern const EFI_GUID gBlankVolumeFileGuid;
// File-system GUID of the platform's NV-data volume; such a volume is never
// searched: {FFF12B8D-7696-4C8B-A985-2747075B4F50}.
extern const EFI_GUID gNvDataVolumeGuid;

// Layout of a firmware volume header with one block-map entry and of an FFS
// file header, as the walk reads them.
constexpr UINT32 kFvFileSystemGuidOffset = 16;
constexpr UINT32 kFvLengthOffset = 32;
constexpr UINT32 kFvSignatureOffset = 40;
constexpr UINT32 kFvHeaderLengthOffset = 48;
constexpr UINT32 kFvHeaderLength = 72;
constexpr UINT32 kFfsNameOffset = 0;
constexpr UINT32 kFfsFileChecksumOffset = 17;
constexpr UINT32 kFfsTypeOffset = 18;
constexpr UINT32 kFfsAttributesOffset = 19;
constexpr UINT32 kFfsSizeOffset = 20;
constexpr UINT32 kFfsStateOffset = 23;
constexpr UINT32 kFfsLargeSizeOffset = 24;
constexpr UINT32 kFfsHeaderSize = 24;
constexpr UINT8 kFfsTypePad = 0xF0;
constexpr UINT8 kFfsAttributeLargeFile = 0x01;

// A volume header at Volume, of which Available bytes are readable: the
// signature "_FVH", a header of exactly 72 bytes and a zero 16-bit checksum.
BOOLEAN IsValidVolumeHeader(const UINT8* Volume, UINT64 Available);

// An FFS file header (24 readable bytes): its header checksum holds and its
// name is neither all 0xFF nor all 0x00.
BOOLEAN IsValidFileHeader(const UINT8* File);

// TRUE when the volume of VolumeLength bytes at Volume (its header already
// found valid) holds a file named Name.
BOOLEAN VolumeHoldsFile(const UINT8* Volume, UINT32 VolumeLength, const EFI_GUID* Name);

// Walks the Size bytes at Data for a volume that holds a file named Name.
// On success, *Offset is the volume's offset within Data and *Length its
// FvLength. A header whose FvLength is shorter than its header (0 among
// them) or runs past the end of Data is no volume: the walk steps over it
// 16 bytes at a time like over any other data.
BOOLEAN FindVolumeWithFile(const UINT8* Data, UINT32 Size, const EFI_GUID* Name, UINT32* Offset,
                           UINT32* Length);
