// PFAT flashing: on platforms whose firmware reports PFAT mode the BIOS
// region is written only as signed packages. A PFAT update file holds the
// BIOS region's data from offset 0, then a "$PFATHDR" header with one
// header record per block and a "$PFATCER" certificate with one
// certificate record per block and the file's checksum. Each block goes to
// the firmware as the triple header record + data block + certificate
// record through functions 41h (status) and 42h (write).
#pragma once

#include <stddef.h>

#include "uefi.h"

#pragma pack(push, 1)
// Fixed part of the PFAT header; the header records follow at offset 32.
struct PFAT_HEADER {
  CHAR8 Signature[8];  // "$PFATHDR"
  UINT8 Unused8[4];
  UINT32 BlockCount;
  UINT32 HeaderSize;  // bytes of one header record
  UINT32 BlockSize;   // data bytes of one block
  UINT8 Unused24[8];
};

// Fixed part of the PFAT certificate; the certificate records follow at
// offset 32.
struct PFAT_CERTIFICATE {
  CHAR8 Signature[8];  // "$PFATCER"
  UINT8 Unused8[8];
  UINT32 CertificateSize;  // bytes of one certificate record
  UINT32 Checksum;         // 32-bit sum of the file's bytes, this field taken as 0
  UINT8 Unused24[8];
};

// One block of the plan.
struct PFAT_BLOCK {
  UINT32 Address;   // physical address of the block
  UINT32 Size;      // the file's BlockSize
  UINT8 Protected;  // 1: the block must not be written
};
#pragma pack(pop)

static_assert(sizeof(PFAT_HEADER) == 32);
static_assert(offsetof(PFAT_HEADER, BlockCount) == 12);
static_assert(offsetof(PFAT_HEADER, HeaderSize) == 16);
static_assert(offsetof(PFAT_HEADER, BlockSize) == 20);
static_assert(sizeof(PFAT_CERTIFICATE) == 32);
static_assert(offsetof(PFAT_CERTIFICATE, CertificateSize) == 16);
static_assert(offsetof(PFAT_CERTIFICATE, Checksum) == 20);
static_assert(sizeof(PFAT_BLOCK) == 9);

// The flag of every packet but the last one written (more follow).
constexpr UINT8 kPfatFlagMore = 0xEF;
// 41h types: a write request of a packet's size, and the result of it.
constexpr UINT8 kPfatRequestWrite = 0x58;
constexpr UINT8 kPfatQueryResult = 0x5A;
// The result of RunPfatFlash when no block was written (all protected):
// not an error.
constexpr EFI_STATUS kPfatNothingWritten = 0xFF;
// The block index goes to the firmware in CH: a file may hold at most
// this many blocks.
constexpr UINT32 kPfatMaxBlocks = 256;

// 1: Buffer is a PFAT file; *HeaderOffset and *CertificateOffset are where
// its two signatures lie, *Valid whether the stored checksum matches the
// byte sum of the whole buffer (a certificate too short to hold its
// checksum is not valid). 0: no "$PFATHDR" (both offsets 0). -1: a header
// without a certificate (*CertificateOffset 0). The buffer is only read.
// Each output may be NULL.
INT64 IsPfatImage(const UINT8* Buffer, UINT32 Size, UINT32* HeaderOffset, UINT32* CertificateOffset,
                  BOOLEAN* Valid);

// The plan of BlockCount blocks of BlockSize bytes from the start of the
// current BIOS region, each marked protected when a reserved row of the
// flash block table overlaps it. A pool array of BlockCount entries that
// the caller frees with FreePool; NULL for no blocks, blocks of size 0,
// blocks that would run past the end of the ROM, or without pool.
PFAT_BLOCK* GetPfatBlockTbl(UINT32 BlockCount, UINT32 BlockSize);

// A 41h query of Type (Parameter FFh) for DataSize bytes and its answer:
// FALSE when the firmware names both a block size code and a data size
// index, when its size limit is below DataSize, or when the answer carries
// a status bit other than a valid error code (each with its console line).
// The error code of the answer goes to *ErrorCode when given.
BOOLEAN GetStatus41h_Pfat(UINT8 Type, UINT8 Parameter, UINT32 DataSize, UINT64* ErrorCode);

// One packet: a write request of its size (58h), the write (42h with Flag
// and Index, which must be below kPfatMaxBlocks) and the result (5Ah).
// EFI_LOAD_ERROR: the request was refused; EFI_INVALID_PARAMETER: the
// write failed or the index is too large (nothing sent); EFI_UNSUPPORTED:
// the result query failed; EFI_BAD_BUFFER_SIZE: the firmware reported the
// error code in *ErrorCode (0 on every other result).
EFI_STATUS PfatWriteBlock(UINT8* Packet, UINT32 PacketSize, UINT32 Index, UINT8 Flag,
                          UINT64* ErrorCode);

// Writes every unprotected block of the PFAT file in Buffer (the offsets
// from IsPfatImage), the last one with LastFlag and every other with
// kPfatFlagMore, with a progress line on the console. EFI_SUCCESS, or
// kPfatNothingWritten when every block is protected; a PfatWriteBlock
// error ends the run with that status (blocks written before it stay
// written). Before anything reaches the firmware, a file is refused with
// EFI_VOLUME_CORRUPTED and a console line when its header or certificate
// does not fit the buffer, its tables or data blocks run past the buffer,
// it has no blocks, blocks of size 0 or more than kPfatMaxBlocks blocks,
// its packet would exceed 4 GiB, or its blocks would run past the end of
// the ROM; EFI_OUT_OF_RESOURCES when the packet or the plan cannot be
// allocated. *ErrorCode (when given) is the firmware's error code.
EFI_STATUS RunPfatFlash(const UINT8* Buffer, UINT32 Size, UINT32 HeaderOffset,
                        UINT32 CertificateOffset, UINT8 LastFlag, UINT64* ErrorCode);
