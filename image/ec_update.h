// EC update: the EC part's size for an image (function 21h), the block
// writes (function 20h) and the EC flashes of the update flows. The image
// to flash is the m_dwEcImageSize bytes at m_pbyEcImage
// (smi/image_buffers.h).
#pragma once

#include "uefi.h"

// FuncOlmic_21h's answer when the image does not fit the EC part or the
// part is unknown.
constexpr UINT32 kNoEcPartSize = 0xFFFFFFFF;
// Size of one block of the block sequence.
constexpr UINT32 kEcBlockBytes = 0x10000;
// Interface versions: from 0x1806 on the shell flow checks the EC size
// itself before the BIOS flash; from 0x1808 on the last block of the
// sequence carries the last flag, earlier versions get a closing call.
constexpr UINT16 kOlmicVersionEcSizeCheckedEarly = 0x1806;
constexpr UINT16 kOlmicVersionLastBlockFlag = 0x1808;

// The EC part's size for an EC image of EcSize bytes (a size of the size
// table: 64 KiB << k), or kNoEcPartSize when the size has no index, the
// firmware gives no answer or the part is smaller than the image.
UINT32 FuncOlmic_21h(UINT32 EcSize);
// Function 21h with retries. Index: in, the index of the image size; out,
// that of the EC part size. With [UpdateEC] Ignore_21h on every answer
// counts as success and *Index stays as it was.
BOOLEAN Olmic_21h(UINT8* Index);

// Hands block Block of Length bytes (the bytes of m_pbyEcImage at Block x
// Length) to the firmware in a zeroed copy below 4 GiB. Bytes that lie
// behind the end of m_pbyEcImage's 2 MiB are never read: they go as zeros.
// Every block is also written to the file "Olmic20h_<Block>.bin" after its
// name is shown and a key is pressed.
BOOLEAN FuncOlmic_20h(UINT8 Block, UINT32 Length, BOOLEAN Last);
// Function 20h with retries; Control is 00h for the last block, EFh else.
BOOLEAN Olmic_20h(UINT8* Buffer, UINT32 Length, UINT8 Control, UINT8 Block);

// The EC flashes of the shell flow. With UpdateEc (UpdateEcWithPercentage)
// on the shell's input file is the EC image and is copied into
// m_pbyEcImage first. EcForceFlash writes the image in one call,
// EcForceFlashWithPercentage in the block sequence.
BOOLEAN EcForceFlash();
BOOLEAN EcForceFlashWithPercentage();
// The EC flashes of the secure flow: the block sequence (FlashEc) or one
// call (FlashEcWithoutProcess), without a size query.
BOOLEAN FlashEc();
BOOLEAN FlashEcWithoutProcess();
