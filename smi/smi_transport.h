// The firmware's software-SMI service interface: the register file of one
// call, the one routine that raises the SMI with an OUT instruction, the
// entry routine of every function number (registers only), the firmware
// status codes and the retry policy that every wrapper shares.
//
// An entry routine loads EBX with the interface signature, AH with its
// function number, AL with the SMI command value and DX with the SMI
// command port, puts exactly its listed arguments into their registers
// (every other register it hands over is 0) and returns exactly its listed
// results. Buffers in ESI or EDI are passed as 32-bit values, so every one
// lies below 4 GiB: a buffer that lies above is bounced (SmiBounceEnter),
// the firmware works on a copy in pages below 4 GiB, and what it wrote is
// copied back. The records passed by a full 64-bit pointer (RSI of 16h,
// RCX of 41h, 45h and 49h) are the caller's own records, handed over
// where they lie, since the register reaches them. An entry routine that gets a
// NULL buffer, cannot have the bounce pages or runs before the port is
// known raises no SMI and reports kOlmicStatusNotIssued in AL instead,
// which ends the attempts at once.
#pragma once

#include <stddef.h>

#include "base/byte_order.h"
#include "base/bytes.h"
#include "smi/olmic_functions.h"
#include "uefi.h"

// ---------------------------------------------------------------------------
// Port and command value, set by FindSMICommadPort (smi/smi_port.h).

extern UINT16 g_wSmiPort;
extern UINT8 g_bySmiCommand;

// ---------------------------------------------------------------------------
// The register file of one call: the inputs on the way in, the firmware's
// registers on the way out. Offsets are fixed: the OUT routine addresses
// the fields by them.

struct SMI_REGISTERS {
  UINT64 Rax;
  UINT64 Rbx;
  UINT64 Rcx;
  UINT64 Rdx;
  UINT64 Rsi;
  UINT64 Rdi;
  UINT64 R8;
};
static_assert(sizeof(SMI_REGISTERS) == 56);
static_assert(offsetof(SMI_REGISTERS, Rax) == 0x00 && offsetof(SMI_REGISTERS, Rbx) == 0x08 &&
              offsetof(SMI_REGISTERS, Rcx) == 0x10 && offsetof(SMI_REGISTERS, Rdx) == 0x18 &&
              offsetof(SMI_REGISTERS, Rsi) == 0x20 && offsetof(SMI_REGISTERS, Rdi) == 0x28 &&
              offsetof(SMI_REGISTERS, R8) == 0x30);

// Loads RAX, RBX, RCX, RDX, RSI, RDI and R8 from *Registers, writes AL to
// the port DX, stores the seven registers back. Every register that the
// Microsoft or the System V convention asks a callee to preserve (RBX,
// RBP, RSI, RDI, R12 to R15) is restored, and the direction flag is
// cleared, whatever the firmware left in them.
extern "C" __attribute__((sysv_abi, visibility("hidden"))) void OlmicSmiInvoke(
    SMI_REGISTERS* Registers);

// Fills RAX (AH = Function, AL = g_bySmiCommand), RBX (kOlmicSignature) and
// RDX (g_wSmiPort) of *Registers and raises the SMI; the other registers
// are taken as the caller set them. Without a port (0) no SMI is raised
// and AL of the result is kOlmicStatusNotIssued.
void OlmicSmiCall(UINT8 Function, SMI_REGISTERS* Registers);

// TRUE when Length bytes at Buffer can be handed to the firmware as a
// 32-bit address: Buffer is not NULL and the last byte lies below 4 GiB.
BOOLEAN SmiBufferFits(const VOID* Buffer, UINT64 Length);

// A caller's buffer as the firmware reaches it: the buffer itself when it
// lies wholly below 4 GiB, otherwise EfiBootServicesData pages allocated
// below 4 GiB (AllocateMaxAddress) that hold a copy of it.
struct SMI_BOUNCE {
  VOID* Caller;     // the caller's buffer
  VOID* Firmware;   // what goes to the firmware; NULL when none could be had
  UINTN Bytes;      // bytes of the buffer
  BOOLEAN Bounced;  // Firmware is a page copy, freed by SmiBounceLeave
};

// Sets up *Bounce for Bytes bytes at Caller. FALSE (Firmware NULL) when
// Caller is NULL or no pages below 4 GiB were left.
BOOLEAN SmiBounceEnter(SMI_BOUNCE* Bounce, const VOID* Caller, UINTN Bytes);
// Copies the firmware's bytes back into the caller's buffer when CopyBack
// is set and a copy was used, and frees the copy. Safe after a failed
// SmiBounceEnter.
void SmiBounceLeave(SMI_BOUNCE* Bounce, BOOLEAN CopyBack);

// ---------------------------------------------------------------------------
// Buffer sizes that the entry routines hand over, from the functions' rows
// (smi/olmic_functions.h), for the wrappers that allocate them.

constexpr UINT32 kToolInfoBufferBytes = OlmicBufferBytes(0x10, 0);  // the buffer from offset 4
constexpr UINT32 kIdentityBufferBytes = OlmicBufferBytes(0x11, 0);
constexpr UINT32 kProtectMapBufferBytes = OlmicBufferBytes(0x12, 0);  // each of the two maps
constexpr UINT32 kPartInfoBufferBytes = OlmicBufferBytes(0x13, 0);    // part info, block map each
constexpr UINT32 kRegionMapBufferBytes = OlmicBufferBytes(0x17, 0);   // 17h map; 1Eh map
constexpr UINT32 kRequestPageBytes = OlmicBufferBytes(0x19, 0);       // 19h, 44h, 48h, 4Ch
constexpr UINT32 kCompletionRecordBytes = OlmicBufferBytes(0x16, 0);
constexpr UINT32 kExtraDataBlockBytes = OlmicBufferBytes(0x41, 0);
constexpr UINT32 kConditionRecordBytes = OlmicBufferBytes(0x45, 0);
constexpr UINT32 kRestoreRecordBytes = OlmicBufferBytes(0x49, 0);
static_assert(OlmicBufferBytes(0x12, 1) == kProtectMapBufferBytes &&
              OlmicBufferBytes(0x13, 1) == kPartInfoBufferBytes &&
              OlmicBufferBytes(0x1E, 0) == kRegionMapBufferBytes &&
              OlmicBufferBytes(0x44, 0) == kRequestPageBytes &&
              OlmicBufferBytes(0x48, 0) == kRequestPageBytes &&
              OlmicBufferBytes(0x4C, 0) == kRequestPageBytes);

// ---------------------------------------------------------------------------
// Entry routines, one per function number.

// EAX with the firmware's CX in bits 0-15 and its AX in bits 16-31.
UINT32 OlmicSmi_10h(VOID* ToolInfo);
// AL status, AH flag bits; ECX through Extension (not NULL).
UINT16 OlmicSmi_11h(VOID* Identity, UINT32* Extension);
UINT8 OlmicSmi_12h(VOID* ProtectMap, VOID* PrivateMap);
UINT8 OlmicSmi_13h(VOID* PartInfo, VOID* BlockMap, UINT8 FlashDevice);
UINT8 OlmicSmi_14h(VOID* Destination, UINT32 Count, UINT32 Address);
UINT8 OlmicSmi_15h(const VOID* Source, UINT32 Count, UINT32 Address);
UINT8 OlmicSmi_16h(UINT8 ClearCmos, UINT8 Action, VOID* Record);
UINT8 OlmicSmi_17h(VOID* Map, VOID* ImageStart, UINT32 Count);
UINT8 OlmicSmi_19h(VOID* RequestPage);
UINT8 OlmicSmi_1Ah(UINT8 Phase, UINT8 Result);
UINT8 OlmicSmi_1Bh(const VOID* Data, UINT32 Count, UINT32 Address);
// AX with AH replaced by the CL the firmware returned.
UINT16 OlmicSmi_1Ch();
UINT8 OlmicSmi_1Eh(VOID* Map);
UINT8 OlmicSmi_20h(const VOID* Block, UINT32 BlockSize, UINT8 Control, UINT8 BlockNumber);
// AX with AH replaced by the returned CL.
UINT16 OlmicSmi_21h(UINT8 SizeIndex);
UINT8 OlmicSmi_41h(VOID* Block);
UINT8 OlmicSmi_42h(UINT8 Flag, UINT8 Index, const VOID* Packet, UINT32 PacketSize);
UINT8 OlmicSmi_44h(VOID* RequestPage, VOID* SwitchData);
UINT8 OlmicSmi_45h(VOID* Record);
// AX with AH replaced by the returned CL.
UINT16 OlmicSmi_48h(VOID* DescriptorList, UINT32 ImageSize);
UINT8 OlmicSmi_49h(VOID* Record);
// EAX with the firmware's AX in bits 0-15 and its CX in bits 16-31.
UINT32 OlmicSmi_4Ch(VOID* DescriptorList, UINT32 ImageSize, UINT32 Mode);

// ---------------------------------------------------------------------------
// Retry policy, from the switch's SMIErrorRetryCount and SMIErrorRetryDelay.

// Number of attempts the form allows now.
UINT32 SmiAttemptLimit(SMI_RETRY_FORM Form);
// The wait after a failed attempt (Stall of SMIErrorRetryDelay microseconds).
void SmiRetryWait();

struct SMI_ATTEMPTS {
  UINT8 Status;  // AL of the last attempt; kOlmicStatusNoAttempt when none was made
  UINT32 Made;   // attempts made
};

// Runs Call() (which returns AL) as the form allows: AL 00h ends with
// success; FinalStatus (when not 00h) and kOlmicStatusNotIssued (no SMI was
// raised) end at once without a wait; any other status waits
// (SmiRetryWait, also after the last attempt, in every form) and tries
// again while attempts remain.
template <typename CALL>
SMI_ATTEMPTS SmiRetry(SMI_RETRY_FORM Form, UINT8 FinalStatus, CALL Call) {
  SMI_ATTEMPTS result = {kOlmicStatusNoAttempt, 0};
  const UINT32 limit = SmiAttemptLimit(Form);
  while (result.Made < limit) {
    result.Status = Call();
    ++result.Made;
    if (result.Status == OLMIC_SUCCESS || result.Status == kOlmicStatusNotIssued) break;
    if (FinalStatus != OLMIC_SUCCESS && result.Status == FinalStatus) break;
    SmiRetryWait();
  }
  return result;
}

// SmiRetry with the retry form and the final status of function Number's
// row (read at compile time).
template <UINT8 Number, typename CALL>
SMI_ATTEMPTS SmiRetryFunction(CALL Call) {
  constexpr OLMIC_FUNCTION f = OlmicFunction(Number);
  return SmiRetry(f.Retry, f.FinalStatus, Call);
}

// ---------------------------------------------------------------------------
// Buffers of the firmware calls.

// Zeroed EfiBootServicesData pages below 4 GiB (below MaxAddress when it
// is lower) for Bytes bytes; NULL when none are left. *Status (when given)
// is the allocation's status: EFI_NOT_READY without services,
// EFI_INVALID_PARAMETER for 0 bytes, EFI_OUT_OF_RESOURCES for a run at
// address 0 (given back: the firmware cannot tell it from no buffer).
VOID* AllocateSmiBuffer(UINTN Bytes, UINT64 MaxAddress = 0xFFFFFFFF, EFI_STATUS* Status = nullptr);
// Releases a buffer of AllocateSmiBuffer of the same Bytes; NULL is ignored.
void FreeSmiBuffer(VOID* Buffer, UINTN Bytes);
// Zeroed EfiBootServicesData pool; NULL when none is left.
VOID* AllocateSmiPool(UINTN Bytes);
void FreeSmiPool(VOID* Buffer);

// Back to the state of a freshly loaded driver: no port, no command value.
void ResetSmiTransportState();
