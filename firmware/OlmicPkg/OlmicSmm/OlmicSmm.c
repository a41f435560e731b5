/** @file
  The OLMIC software-SMI handler of this QEMU board.

  A root SMI handler that answers the interface's calls: the board's status
  and identity, its maps (the whole flash is the BIOS region, the variable
  store the NV storage a Secure Boot update keeps), the flash part, reads
  and writes of the flash, the completion and the hooks around the update.
  Every other function answers EFh. Every address and length taken from the
  caller's registers is checked against SMRAM, the flash window and the
  4 GiB limit of a 32-bit register before a byte is read or written.

  SPDX-License-Identifier: BSD-2-Clause-Patent
**/

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/IoLib.h>
#include <Library/PcdLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/SmmCpu.h>

#include "OlmicSmm.h"

//
// The fixed answers of this board.
//
#define OLMIC_INTERFACE_VERSION  0x1808
#define OLMIC_PERMISSION         1
#define OLMIC_VENDOR_ID          0x1A5C
#define OLMIC_AC_PRESENT         1
#define OLMIC_BATTERY_CHARGE     100
#define OLMIC_BATTERY_BOUND      20
#define OLMIC_STATUS_STRUCT_SIZE 38
#define OLMIC_POLICY             0x00

#define OLMIC_REGION_BIOS        1
#define OLMIC_MAP_NV_STORAGE     6

//
// Reset control (ICH9 port CF9h) and the ACPI PM1a control register of
// QEMU's q35 (PM base 600h): S5 is sleep type 0.
//
#define OLMIC_RESET_PORT         0xCF9
#define OLMIC_RESET_FULL         0x0E
#define OLMIC_PM1A_CONTROL       0x604
#define OLMIC_PM1_SLEEP_ENABLE   BIT13

#define OLMIC_ACTION_NONE        0
#define OLMIC_ACTION_SHUTDOWN    1
#define OLMIC_ACTION_REBOOT      2

//
// The BVDT record: "$BVDT$", '$' and the version text at 13, '$' and the
// model name at 38, each text ending at its NUL.
//
#define BVDT_WINDOW              64
#define BVDT_VERSION_MARKER      13
#define BVDT_MODEL_MARKER        38
#define OLMIC_MODEL_CHARS        32
#define OLMIC_VERSION_CHARS      127

STATIC EFI_SMM_CPU_PROTOCOL  *mSmmCpu;
STATIC EFI_SMRAM_DESCRIPTOR  *mSmramRanges;
STATIC UINTN                 mSmramRangeCount;
STATIC CHAR16                mModelName[OLMIC_MODEL_CHARS + 1];
STATIC CHAR16                mVersion[OLMIC_VERSION_CHARS + 1];
STATIC UINT8                 mBlock[OLMIC_BLOCK_SIZE];
STATIC UINT8                 mPendingAction;

STATIC
UINT32
Low32 (
  IN UINT64  Value
  )
{
  return (UINT32)Value;
}

/**
  Whether Length bytes at Address may serve as a caller's buffer: inside the
  address space, past the first page, outside SMRAM and outside the flash
  window. A refused buffer is logged with the function and what it was for.
**/
STATIC
BOOLEAN
CallerBuffer (
  IN UINT8        Function,
  IN UINT64       Address,
  IN UINT64       Length,
  IN CONST CHAR8  *What
  )
{
  UINTN  Index;
  UINT64 Start;
  UINT64 End;

  if (Address > MAX_UINT64 - Length) {
    OlmicLog ("OLMIC %02xh refused: %a at 0x%lx runs past the address space", Function, What, Address);
    return FALSE;
  }

  if (Address < SIZE_4KB) {
    OlmicLog ("OLMIC %02xh refused: %a at 0x%lx lies in the first page", Function, What, Address);
    return FALSE;
  }

  for (Index = 0; Index < mSmramRangeCount; Index++) {
    Start = mSmramRanges[Index].CpuStart;
    End   = Start + mSmramRanges[Index].PhysicalSize;
    if ((Address < End) && (Start < Address + Length)) {
      OlmicLog ("OLMIC %02xh refused: %a at 0x%lx overlaps SMRAM", Function, What, Address);
      return FALSE;
    }
  }

  Start = OlmicFlashBase ();
  End   = Start + OlmicFlashSize ();
  if ((Address < End) && (Start < Address + Length)) {
    OlmicLog ("OLMIC %02xh refused: %a at 0x%lx overlaps the flash", Function, What, Address);
    return FALSE;
  }

  return TRUE;
}

/**
  A buffer whose address the caller passes in a 32-bit register: the upper
  half of the register must be zero and the buffer must end at or below
  4 GiB. (A record passed by a full 64-bit pointer, the completion record
  of 16h, may lie anywhere CallerBuffer allows.)
**/
STATIC
BOOLEAN
CallerBuffer32 (
  IN UINT8        Function,
  IN UINT64       Register,
  IN UINT64       Length,
  IN CONST CHAR8  *What
  )
{
  if ((Register >= SIZE_4GB) || (Length > SIZE_4GB - Register)) {
    OlmicLog (
      "OLMIC %02xh refused: %a at 0x%lx (0x%lx bytes) does not lie wholly below 4 GiB",
      Function,
      What,
      Register,
      Length
      );
    return FALSE;
  }

  return CallerBuffer (Function, Register, Length, What);
}

STATIC
VOID
SetAh (
  IN OUT OLMIC_REGISTERS  *Regs,
  IN     UINT8            Value
  )
{
  Regs->Rax = (Regs->Rax & ~(UINT64)0xFF00) | LShiftU64 (Value, 8);
}

STATIC
VOID
SetCl (
  IN OUT OLMIC_REGISTERS  *Regs,
  IN     UINT8            Value
  )
{
  Regs->Rcx = (Regs->Rcx & ~(UINT64)0xFF) | Value;
}

STATIC
VOID
SetCx (
  IN OUT OLMIC_REGISTERS  *Regs,
  IN     UINT16           Value
  )
{
  Regs->Rcx = (Regs->Rcx & ~(UINT64)0xFFFF) | Value;
}

//
// 10h: interface status, 124 bytes at EDI (offset 4 of the caller's
// buffer); AH the permission, CX the interface version.
//
STATIC
UINT8
InterfaceStatus (
  IN OUT OLMIC_REGISTERS  *Regs
  )
{
  UINT8  Out[124];

  if (!CallerBuffer32 (0x10, Regs->Rdi, sizeof (Out), "status buffer")) {
    return OLMIC_STATUS_BAD_BUFFER;
  }

  ZeroMem (Out, sizeof (Out));
  Out[0] = OLMIC_AC_PRESENT;
  Out[1] = OLMIC_BATTERY_CHARGE;
  Out[2] = OLMIC_BATTERY_BOUND;
  WriteUnaligned16 ((UINT16 *)(Out + 11), OLMIC_VENDOR_ID);
  WriteUnaligned32 ((UINT32 *)(Out + 29), OLMIC_STATUS_STRUCT_SIZE);
  CopyMem ((VOID *)(UINTN)Regs->Rdi, Out, sizeof (Out));
  SetAh (Regs, OLMIC_PERMISSION);
  SetCx (Regs, OLMIC_INTERFACE_VERSION);
  return OLMIC_STATUS_SUCCESS;
}

//
// 11h: model name (64 bytes) and version (255 bytes) as UTF-16 at EDI, the
// policy in AH, the extension bits in ECX.
//
STATIC
UINT8
Identity (
  IN OUT OLMIC_REGISTERS  *Regs
  )
{
  UINT8  Out[319];
  UINTN  Index;

  if (!CallerBuffer32 (0x11, Regs->Rdi, sizeof (Out), "identity buffer")) {
    return OLMIC_STATUS_BAD_BUFFER;
  }

  ZeroMem (Out, sizeof (Out));
  for (Index = 0; mModelName[Index] != 0; Index++) {
    WriteUnaligned16 ((UINT16 *)(Out + 2 * Index), mModelName[Index]);
  }

  for (Index = 0; mVersion[Index] != 0; Index++) {
    WriteUnaligned16 ((UINT16 *)(Out + 64 + 2 * Index), mVersion[Index]);
  }

  CopyMem ((VOID *)(UINTN)Regs->Rdi, Out, sizeof (Out));
  SetAh (Regs, OLMIC_POLICY);
  Regs->Rcx = 0;
  return OLMIC_STATUS_SUCCESS;
}

//
// 12h: the protection map (9-byte entries, end type FFh) at EDI and the
// private map (8-byte entries, end address FFh) at ESI, 1 KiB each; this
// board keeps nothing there.
//
STATIC
UINT8
ProtectionMaps (
  IN OUT OLMIC_REGISTERS  *Regs
  )
{
  if (!CallerBuffer32 (0x12, Regs->Rdi, SIZE_1KB, "protection map buffer") ||
      !CallerBuffer32 (0x12, Regs->Rsi, SIZE_1KB, "private map buffer"))
  {
    return OLMIC_STATUS_BAD_BUFFER;
  }

  ZeroMem ((VOID *)(UINTN)Regs->Rdi, SIZE_1KB);
  ZeroMem ((VOID *)(UINTN)Regs->Rsi, SIZE_1KB);
  *(UINT8 *)(UINTN)Regs->Rdi = 0xFF;
  WriteUnaligned32 ((UINT32 *)((UINT8 *)(UINTN)Regs->Rsi), 0xFF);
  return OLMIC_STATUS_SUCCESS;
}

//
// 13h: the part (72 bytes) at EDI and its block map at ESI: one run of
// 4 KiB blocks (16 units of 256 bytes) and a zero entry.
//
STATIC
UINT8
FlashPart (
  IN OUT OLMIC_REGISTERS  *Regs
  )
{
  UINT8  Part[72];
  UINT8  Map[8];
  UINT8  SizeIndex;

  if (!CallerBuffer32 (0x13, Regs->Rdi, sizeof (Part), "part information buffer") ||
      !CallerBuffer32 (0x13, Regs->Rsi, sizeof (Map), "block map buffer"))
  {
    return OLMIC_STATUS_BAD_BUFFER;
  }

  ZeroMem (Part, sizeof (Part));
  for (SizeIndex = 0; SizeIndex <= 8; SizeIndex++) {
    if ((SIZE_64KB << SizeIndex) == OlmicFlashSize ()) {
      break;
    }
  }

  Part[0] = SizeIndex <= 8 ? SizeIndex : 0xFF;
  CopyMem (Part + 1, "QEMU", 4);
  CopyMem (Part + 32, "CFI pflash", 10);
  if (Part[0] == 0xFF) {
    WriteUnaligned32 ((UINT32 *)(Part + 68), OlmicFlashSize ());
  }

  ZeroMem (Map, sizeof (Map));
  WriteUnaligned16 ((UINT16 *)(Map), OLMIC_BLOCK_SIZE / 256);
  WriteUnaligned16 ((UINT16 *)(Map + 2), (UINT16)(OlmicFlashSize () / OLMIC_BLOCK_SIZE));
  CopyMem ((VOID *)(UINTN)Regs->Rdi, Part, sizeof (Part));
  CopyMem ((VOID *)(UINTN)Regs->Rsi, Map, sizeof (Map));
  return OLMIC_STATUS_SUCCESS;
}

//
// 14h: ECX bytes of the flash at physical address EDI into ESI.
//
STATIC
UINT8
ReadFlash (
  IN OUT OLMIC_REGISTERS  *Regs
  )
{
  UINT32  Count;
  UINT32  Address;

  Count   = Low32 (Regs->Rcx);
  Address = Low32 (Regs->Rdi);
  if (Count == 0) {
    return OLMIC_STATUS_SUCCESS;
  }

  if (!OlmicInFlash (Address, Count)) {
    return OLMIC_STATUS_INVALID_PARAMETER;
  }

  if (!CallerBuffer32 (0x14, Regs->Rsi, Count, "destination buffer")) {
    return OLMIC_STATUS_BAD_BUFFER;
  }

  OlmicFlashRead (Address - OlmicFlashBase (), (UINT8 *)(UINTN)Regs->Rsi, Count);
  return OLMIC_STATUS_SUCCESS;
}

//
// 15h: ECX bytes from ESI to the flash at physical address EDI. Every block
// the range touches is erased and programmed; the bytes of a block outside
// the range are programmed back as they were.
//
STATIC
UINT8
WriteFlash (
  IN OUT OLMIC_REGISTERS  *Regs
  )
{
  UINT32  Count;
  UINT32  Offset;
  UINT32  End;
  UINT32  Block;
  UINT32  From;
  UINT32  To;
  UINT8   *Source;

  Count = Low32 (Regs->Rcx);
  if (Count == 0) {
    return OLMIC_STATUS_SUCCESS;
  }

  if (!OlmicInFlash (Low32 (Regs->Rdi), Count)) {
    return OLMIC_STATUS_INVALID_PARAMETER;
  }

  if (!CallerBuffer32 (0x15, Regs->Rsi, Count, "source buffer")) {
    return OLMIC_STATUS_BAD_BUFFER;
  }

  Source = (UINT8 *)(UINTN)Regs->Rsi;
  Offset = Low32 (Regs->Rdi) - OlmicFlashBase ();
  End    = Offset + Count;
  for (Block = Offset & ~(UINT32)(OLMIC_BLOCK_SIZE - 1); Block < End; Block += OLMIC_BLOCK_SIZE) {
    From = MAX (Block, Offset);
    To   = MIN (Block + OLMIC_BLOCK_SIZE, End);
    if ((From != Block) || (To != Block + OLMIC_BLOCK_SIZE)) {
      OlmicFlashRead (Block, mBlock, OLMIC_BLOCK_SIZE);
    }

    CopyMem (mBlock + (From - Block), Source + (From - Offset), To - From);
    if (!OlmicFlashWriteBlock (Block, mBlock)) {
      OlmicLog ("OLMIC 15h block 0x%x did not program", Block);
      return OLMIC_STATUS_DEVICE_ERROR;
    }
  }

  return OLMIC_STATUS_SUCCESS;
}

//
// 16h: the "$FINISHI" record at RSI, the action in CL (0 none, 1 shut down,
// 2 reboot), clear CMOS in CH (accepted; this board keeps no CMOS
// settings). The action is taken once the registers are written back.
//
STATIC
UINT8
Completion (
  IN OUT OLMIC_REGISTERS  *Regs
  )
{
  CONST UINT8  *Record;
  UINT8        Action;
  UINT8        ClearCmos;

  if (!CallerBuffer (0x16, Regs->Rsi, 13, "completion record")) {
    return OLMIC_STATUS_BAD_BUFFER;
  }

  Record    = (CONST UINT8 *)(UINTN)Regs->Rsi;
  Action    = (UINT8)Regs->Rcx;
  ClearCmos = (UINT8)(Regs->Rcx >> 8);
  if ((CompareMem (Record, "$FINISHI", 8) != 0) ||
      (Record[8] != 13) || (Record[9] != 0) || (Record[10] != 0) || (Record[11] != 0) ||
      (Action > OLMIC_ACTION_REBOOT) || (ClearCmos > 1))
  {
    return OLMIC_STATUS_INVALID_PARAMETER;
  }

  OlmicLog ("OLMIC completion: action %d, clear CMOS %d, status %d", Action, ClearCmos, Record[12]);
  mPendingAction = Action;
  return OLMIC_STATUS_SUCCESS;
}

//
// 17h: the region maps, current at EDI and new at EDI + 100h (10-byte
// entries ending with type FFh); ESI holds the first 4 KiB of the new
// image, ECX is 1000h. Without a flash descriptor the whole flash is the
// BIOS region, writable, before and after the update.
//
STATIC
UINT8
RegionMaps (
  IN OUT OLMIC_REGISTERS  *Regs
  )
{
  UINT8  *Out;
  UINTN  At;

  if (Low32 (Regs->Rcx) != SIZE_4KB) {
    return OLMIC_STATUS_INVALID_PARAMETER;
  }

  if (!CallerBuffer32 (0x17, Regs->Rdi, SIZE_4KB, "region map buffer") ||
      !CallerBuffer32 (0x17, Regs->Rsi, SIZE_4KB, "new image copy"))
  {
    return OLMIC_STATUS_BAD_BUFFER;
  }

  Out = (UINT8 *)(UINTN)Regs->Rdi;
  ZeroMem (Out, SIZE_4KB);
  for (At = 0; At <= 0x100; At += 0x100) {
    Out[At] = OLMIC_REGION_BIOS;
    WriteUnaligned32 ((UINT32 *)(Out + At + 1), 0);
    WriteUnaligned32 ((UINT32 *)(Out + At + 5), OlmicFlashSize ());
    Out[At + 9]  = 1;
    Out[At + 10] = 0xFF;
  }

  return OLMIC_STATUS_SUCCESS;
}

//
// 19h: the hook before the confirmation prompt, a 100-byte request at EDI
// with CL 1; accepted.
//
STATIC
UINT8
ConfirmationHook (
  IN OUT OLMIC_REGISTERS  *Regs
  )
{
  if ((UINT8)Regs->Rcx != 1) {
    return OLMIC_STATUS_INVALID_PARAMETER;
  }

  if (!CallerBuffer32 (0x19, Regs->Rdi, 100, "request")) {
    return OLMIC_STATUS_BAD_BUFFER;
  }

  return OLMIC_STATUS_SUCCESS;
}

//
// 1Ah: the hook around the flash, CL phase 1 (CH 0) or 2 (CH 1 success, 2
// failure); accepted.
//
STATIC
UINT8
FlashHook (
  IN OUT OLMIC_REGISTERS  *Regs
  )
{
  UINT8  Phase;
  UINT8  Result;

  Phase  = (UINT8)Regs->Rcx;
  Result = (UINT8)(Regs->Rcx >> 8);
  if (!(((Phase == 1) && (Result == 0)) || ((Phase == 2) && ((Result == 1) || (Result == 2))))) {
    return OLMIC_STATUS_INVALID_PARAMETER;
  }

  return OLMIC_STATUS_SUCCESS;
}

//
// 1Bh: one unit of the new image, ECX bytes at ESI for flash address EDI;
// accepted and not kept (this board has no EC part).
//
STATIC
UINT8
ImageUnit (
  IN OUT OLMIC_REGISTERS  *Regs
  )
{
  UINT32  Count;

  Count = Low32 (Regs->Rcx);
  if ((Count == 0) || (Count > SIZE_64KB) || !OlmicInFlash (Low32 (Regs->Rdi), Count)) {
    return OLMIC_STATUS_INVALID_PARAMETER;
  }

  if (!CallerBuffer32 (0x1B, Regs->Rsi, Count, "unit data")) {
    return OLMIC_STATUS_BAD_BUFFER;
  }

  return OLMIC_STATUS_SUCCESS;
}

//
// 1Ch: the anti-theft state in CL (none).
//
STATIC
UINT8
AntiTheft (
  IN OUT OLMIC_REGISTERS  *Regs
  )
{
  SetCl (Regs, 0);
  return OLMIC_STATUS_SUCCESS;
}

//
// 1Eh: the internal BIOS map at EDI (13-byte entries ending with type FFh):
// the variable store as the NV storage.
//
STATIC
UINT8
BiosMap (
  IN OUT OLMIC_REGISTERS  *Regs
  )
{
  UINT8  *Out;

  if (!CallerBuffer32 (0x1E, Regs->Rdi, SIZE_4KB, "BIOS map buffer")) {
    return OLMIC_STATUS_BAD_BUFFER;
  }

  Out = (UINT8 *)(UINTN)Regs->Rdi;
  ZeroMem (Out, SIZE_4KB);
  Out[0] = OLMIC_MAP_NV_STORAGE;
  WriteUnaligned32 ((UINT32 *)(Out + 1), PcdGet32 (PcdCfvBase));
  WriteUnaligned32 ((UINT32 *)(Out + 5), PcdGet32 (PcdCfvRawDataSize));
  WriteUnaligned32 ((UINT32 *)(Out + 9), 0);
  Out[13] = 0xFF;
  return OLMIC_STATUS_SUCCESS;
}

STATIC
UINT8
Dispatch (
  IN     UINT8            Function,
  IN OUT OLMIC_REGISTERS  *Regs
  )
{
  switch (Function) {
    case 0x10:
      return InterfaceStatus (Regs);
    case 0x11:
      return Identity (Regs);
    case 0x12:
      return ProtectionMaps (Regs);
    case 0x13:
      return FlashPart (Regs);
    case 0x14:
      return ReadFlash (Regs);
    case 0x15:
      return WriteFlash (Regs);
    case 0x16:
      return Completion (Regs);
    case 0x17:
      return RegionMaps (Regs);
    case 0x19:
      return ConfirmationHook (Regs);
    case 0x1A:
      return FlashHook (Regs);
    case 0x1B:
      return ImageUnit (Regs);
    case 0x1C:
      return AntiTheft (Regs);
    case 0x1E:
      return BiosMap (Regs);
    default:
      return OLMIC_STATUS_NOT_SUPPORTED;
  }
}

STATIC
EFI_STATUS
ReadRegister (
  IN  UINTN                        Cpu,
  IN  EFI_SMM_SAVE_STATE_REGISTER  Register,
  OUT UINT64                       *Value
  )
{
  *Value = 0;
  return mSmmCpu->ReadSaveState (mSmmCpu, sizeof (UINT64), Register, Cpu, Value);
}

STATIC
EFI_STATUS
WriteRegister (
  IN UINTN                        Cpu,
  IN EFI_SMM_SAVE_STATE_REGISTER  Register,
  IN UINT64                       Value
  )
{
  return mSmmCpu->WriteSaveState (mSmmCpu, sizeof (UINT64), Register, Cpu, &Value);
}

/**
  Takes the action the completion asked for: S5 or a full reset.
**/
STATIC
VOID
TakePendingAction (
  VOID
  )
{
  UINT8  Action;

  Action         = mPendingAction;
  mPendingAction = OLMIC_ACTION_NONE;
  if (Action == OLMIC_ACTION_SHUTDOWN) {
    OlmicLog ("OLMIC power off");
    IoWrite16 (OLMIC_PM1A_CONTROL, OLMIC_PM1_SLEEP_ENABLE);
  } else if (Action == OLMIC_ACTION_REBOOT) {
    OlmicLog ("OLMIC reset");
    IoWrite8 (OLMIC_RESET_PORT, OLMIC_RESET_FULL);
  }
}

/**
  The root SMI handler: answers an SMI whose command byte is this
  interface's and whose caller holds the signature in EBX.
**/
STATIC
EFI_STATUS
EFIAPI
OlmicSmiHandler (
  IN     EFI_HANDLE  DispatchHandle,
  IN     CONST VOID  *Context         OPTIONAL,
  IN OUT VOID        *CommBuffer      OPTIONAL,
  IN OUT UINTN       *CommBufferSize  OPTIONAL
  )
{
  OLMIC_REGISTERS  Regs;
  OLMIC_REGISTERS  In;
  UINTN            Cpu;
  UINT8            Function;
  UINT8            Status;

  if (IoRead8 (OLMIC_SMI_PORT) != OLMIC_SMI_COMMAND) {
    return EFI_WARN_INTERRUPT_SOURCE_QUIESCED;
  }

  for (Cpu = 0; Cpu < gSmst->NumberOfCpus; Cpu++) {
    if (EFI_ERROR (ReadRegister (Cpu, EFI_SMM_SAVE_STATE_REGISTER_RAX, &Regs.Rax)) ||
        EFI_ERROR (ReadRegister (Cpu, EFI_SMM_SAVE_STATE_REGISTER_RBX, &Regs.Rbx)))
    {
      continue;
    }

    if (((UINT8)Regs.Rax == OLMIC_SMI_COMMAND) && (Low32 (Regs.Rbx) == OLMIC_SIGNATURE)) {
      break;
    }
  }

  if (Cpu == gSmst->NumberOfCpus) {
    return EFI_WARN_INTERRUPT_SOURCE_QUIESCED;
  }

  if (EFI_ERROR (ReadRegister (Cpu, EFI_SMM_SAVE_STATE_REGISTER_RCX, &Regs.Rcx)) ||
      EFI_ERROR (ReadRegister (Cpu, EFI_SMM_SAVE_STATE_REGISTER_RDX, &Regs.Rdx)) ||
      EFI_ERROR (ReadRegister (Cpu, EFI_SMM_SAVE_STATE_REGISTER_RSI, &Regs.Rsi)) ||
      EFI_ERROR (ReadRegister (Cpu, EFI_SMM_SAVE_STATE_REGISTER_RDI, &Regs.Rdi)))
  {
    OlmicLog ("OLMIC the caller's registers could not be read");
    return EFI_SUCCESS;
  }

  Function = (UINT8)(Regs.Rax >> 8);
  In       = Regs;
  Status   = Dispatch (Function, &Regs);
  Regs.Rax = (Regs.Rax & ~(UINT64)0xFF) | Status;
  WriteRegister (Cpu, EFI_SMM_SAVE_STATE_REGISTER_RAX, Regs.Rax);
  WriteRegister (Cpu, EFI_SMM_SAVE_STATE_REGISTER_RCX, Regs.Rcx);
  OlmicLog (
    "OLMIC %02xh ecx=%08x esi=%08x edi=%08x status=%02x",
    Function,
    Low32 (In.Rcx),
    Low32 (In.Rsi),
    Low32 (In.Rdi),
    Status
    );
  TakePendingAction ();
  return EFI_SUCCESS;
}

/**
  Identity from the BVDT record of the firmware that runs: the first
  "$BVDT$" in the flash.
**/
STATIC
VOID
ReadIdentity (
  VOID
  )
{
  CHAR8        Signature[6];
  CONST UINT8  *Flash;
  UINT32       Size;
  UINT32       At;
  UINTN        Index;

  //
  // Built here, so that this module does not hold the signature itself.
  //
  CopyMem (Signature, "#BVDT#", sizeof (Signature));
  Signature[0] = '$';
  Signature[5] = '$';
  StrCpyS (mModelName, ARRAY_SIZE (mModelName), L"UNKNOWN");
  StrCpyS (mVersion, ARRAY_SIZE (mVersion), L"UNKNOWN");
  Flash = (CONST UINT8 *)(UINTN)OlmicFlashBase ();
  Size  = OlmicFlashSize ();
  for (At = 0; At + BVDT_WINDOW <= Size; At++) {
    if ((Flash[At] != '$') || (CompareMem (Flash + At, Signature, sizeof (Signature)) != 0)) {
      continue;
    }

    if ((Flash[At + BVDT_VERSION_MARKER] != '$') || (Flash[At + BVDT_MODEL_MARKER] != '$')) {
      continue;
    }

    for (Index = 0; Index < OLMIC_VERSION_CHARS &&
         BVDT_VERSION_MARKER + 1 + Index < BVDT_MODEL_MARKER &&
         Flash[At + BVDT_VERSION_MARKER + 1 + Index] != 0; Index++)
    {
      mVersion[Index] = Flash[At + BVDT_VERSION_MARKER + 1 + Index];
    }

    mVersion[Index] = 0;
    for (Index = 0; Index < OLMIC_MODEL_CHARS &&
         BVDT_MODEL_MARKER + 1 + Index < BVDT_WINDOW &&
         Flash[At + BVDT_MODEL_MARKER + 1 + Index] != 0; Index++)
    {
      mModelName[Index] = Flash[At + BVDT_MODEL_MARKER + 1 + Index];
    }

    mModelName[Index] = 0;
    return;
  }
}

EFI_STATUS
EFIAPI
OlmicSmmEntryPoint (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS  Status;
  EFI_HANDLE  Handle;

  Status = gSmst->SmmLocateProtocol (&gEfiSmmCpuProtocolGuid, NULL, (VOID **)&mSmmCpu);
  if (EFI_ERROR (Status)) {
    OlmicLog ("OLMIC not started: no SMM CPU protocol (%r)", Status);
    return Status;
  }

  Status = OlmicSmramRanges (&mSmramRanges, &mSmramRangeCount);
  if (EFI_ERROR (Status)) {
    OlmicLog ("OLMIC not started: the SMRAM ranges are unknown (%r)", Status);
    return Status;
  }

  ReadIdentity ();
  Handle = NULL;
  Status = gSmst->SmiHandlerRegister (OlmicSmiHandler, NULL, &Handle);
  if (EFI_ERROR (Status)) {
    OlmicLog ("OLMIC not started: the handler could not be registered (%r)", Status);
    return Status;
  }

  OlmicLog (
    "OLMIC ready: model %s, version %s, flash 0x%x bytes at 0x%x",
    mModelName,
    mVersion,
    OlmicFlashSize (),
    OlmicFlashBase ()
    );
  return EFI_SUCCESS;
}
