// The SMI transport: the OUT routine, the entry routines and the retry
// policy.
#include "smi/smi_transport.h"

#include "base/pool.h"
#include "build_settings.h"
#include "console/efi_globals.h"
#include "settings/functional_switch.h"

UINT16 g_wSmiPort = 0;
UINT8 g_bySmiCommand = 0;

// The only assembly of the core. System V entry (the record in RDI); it
// saves the union of both conventions' callee-saved registers, because the
// firmware may hand any register back changed. The record pointer stays on
// the stack across the OUT, so nothing the firmware returns can redirect
// the stores.
__asm__(
    ".pushsection .text\n"
    ".p2align 4\n"
    ".globl OlmicSmiInvoke\n"
    ".hidden OlmicSmiInvoke\n"
    ".type OlmicSmiInvoke, @function\n"
    "OlmicSmiInvoke:\n"
    "  pushq %rbx\n"
    "  pushq %rbp\n"
    "  pushq %r12\n"
    "  pushq %r13\n"
    "  pushq %r14\n"
    "  pushq %r15\n"
    "  pushq %rsi\n"
    "  pushq %rdi\n"
    "  movq 0x00(%rdi), %rax\n"
    "  movq 0x08(%rdi), %rbx\n"
    "  movq 0x10(%rdi), %rcx\n"
    "  movq 0x18(%rdi), %rdx\n"
    "  movq 0x20(%rdi), %rsi\n"
    "  movq 0x30(%rdi), %r8\n"
    "  movq 0x28(%rdi), %rdi\n"
    "  outb %al, %dx\n"
    "  cld\n"
    "  xchgq %rdi, (%rsp)\n"
    "  movq %rax, 0x00(%rdi)\n"
    "  movq %rbx, 0x08(%rdi)\n"
    "  movq %rcx, 0x10(%rdi)\n"
    "  movq %rdx, 0x18(%rdi)\n"
    "  movq %rsi, 0x20(%rdi)\n"
    "  movq %r8, 0x30(%rdi)\n"
    "  popq %rax\n"
    "  movq %rax, 0x28(%rdi)\n"
    "  popq %rsi\n"
    "  popq %r15\n"
    "  popq %r14\n"
    "  popq %r13\n"
    "  popq %r12\n"
    "  popq %rbp\n"
    "  popq %rbx\n"
    "  ret\n"
    ".size OlmicSmiInvoke, .-OlmicSmiInvoke\n"
    ".popsection\n");

namespace {

constexpr UINT64 k4GiB = 0x100000000ull;

UINT64 Address(const VOID* Buffer) {
  return static_cast<UINT64>(reinterpret_cast<UINTN>(Buffer));
}

UINT8 Al(const SMI_REGISTERS& r) {
  return static_cast<UINT8>(r.Rax);
}

UINT16 Ax(const SMI_REGISTERS& r) {
  return static_cast<UINT16>(r.Rax);
}

UINT8 Cl(const SMI_REGISTERS& r) {
  return static_cast<UINT8>(r.Rcx);
}

// AX with AH replaced by CL.
UINT16 AlWithCl(const SMI_REGISTERS& r) {
  return static_cast<UINT16>((Ax(r) & 0x00FF) | (static_cast<UINT16>(Cl(r)) << 8));
}

// The buffers of one call as the firmware reaches them (SmiBounceEnter).
// Take() adds one; a buffer that cannot be had makes the call one that
// raises no SMI. Finish() copies back what the firmware may have written
// and frees the copies.
constexpr UINTN kMaxCallBuffers = 2;

struct CALL_BUFFERS {
  SMI_BOUNCE Bounce[kMaxCallBuffers];
  BOOLEAN CopyBack[kMaxCallBuffers];
  UINTN Count;
  BOOLEAN Failed;
};

void StartBuffers(CALL_BUFFERS* b) {
  ZeroBytes(b, sizeof(*b));
}

// The address to put into the register for Bytes at Caller; 0 when the
// buffer cannot be handed over.
UINT64 Take(CALL_BUFFERS* b, const VOID* Caller, UINTN Bytes, BOOLEAN CopyBack) {
  if (b->Count == kMaxCallBuffers) {
    b->Failed = TRUE;
    return 0;
  }
  SMI_BOUNCE* bounce = &b->Bounce[b->Count];
  b->CopyBack[b->Count] = CopyBack;
  ++b->Count;
  if (!SmiBounceEnter(bounce, Caller, Bytes)) {
    b->Failed = TRUE;
    return 0;
  }
  return Address(bounce->Firmware);
}

// Raises the SMI when every buffer could be handed over; otherwise AL
// becomes kOlmicStatusNotIssued. Then the copies go back and are freed.
void CallWith(CALL_BUFFERS* b, UINT8 Function, SMI_REGISTERS* r) {
  if (b->Failed) {
    r->Rax = kOlmicStatusNotIssued;
  } else {
    OlmicSmiCall(Function, r);
  }
  for (UINTN i = 0; i < b->Count; ++i) SmiBounceLeave(&b->Bounce[i], b->CopyBack[i]);
}

// A record passed by a full 64-bit pointer: the caller's own, wherever it
// lies (a 64-bit register reaches it). A NULL record raises no SMI.
UINT64 FullPointer(CALL_BUFFERS* b, const VOID* Record) {
  if (Record == nullptr) b->Failed = TRUE;
  return Address(Record);
}

UINT64 Byte2(UINT8 High, UINT8 Low) {
  return (static_cast<UINT64>(High) << 8) | Low;
}

UINT64* RegisterOf(SMI_REGISTERS* r, OLMIC_REGISTER Register) {
  switch (Register) {
    case OlmicRcx:
      return &r->Rcx;
    case OlmicRsi:
      return &r->Rsi;
    case OlmicRdi:
      break;
  }
  return &r->Rdi;
}

// Hands buffer Index of function Number's row over, into the register the
// row names: a record by its full address, a buffer of the row's size (or
// Count bytes) as the firmware reaches it.
void Pass(CALL_BUFFERS* b, SMI_REGISTERS* r, UINT8 Number, UINTN Index, const VOID* Buffer,
          UINT32 Count = 0) {
  const OLMIC_BUFFER& buffer = OlmicFunction(Number).Buffers[Index];
  *RegisterOf(r, buffer.Register) = buffer.Kind == OlmicRecord
                                        ? FullPointer(b, Buffer)
                                        : Take(b, Buffer, buffer.Bytes != 0 ? buffer.Bytes : Count,
                                               buffer.Kind == OlmicBufferOut ? TRUE : FALSE);
}

}  // namespace

void OlmicSmiCall(UINT8 Function, SMI_REGISTERS* Registers) {
  if (g_wSmiPort == 0) {
    // No firmware call before the port is known: an OUT to port 0 would
    // program the DMA controller, not raise an SMI.
    Registers->Rax = kOlmicStatusNotIssued;
    return;
  }
  Registers->Rax = (static_cast<UINT64>(Function) << 8) | g_bySmiCommand;
  Registers->Rbx = kOlmicSignature;
  Registers->Rdx = g_wSmiPort;
  OlmicSmiInvoke(Registers);
}

BOOLEAN SmiBufferFits(const VOID* Buffer, UINT64 Length) {
  if (Buffer == nullptr) return FALSE;
  const UINT64 start = Address(Buffer);
  if (start >= k4GiB) return FALSE;
  return Length <= k4GiB - start ? TRUE : FALSE;
}

UINT32 OlmicSmi_10h(VOID* ToolInfo) {
  SMI_REGISTERS r = {};
  CALL_BUFFERS b;
  StartBuffers(&b);
  Pass(&b, &r, 0x10, 0, ToolInfo);
  CallWith(&b, 0x10, &r);
  return static_cast<UINT32>(static_cast<UINT16>(r.Rcx)) | (static_cast<UINT32>(Ax(r)) << 16);
}

UINT16 OlmicSmi_11h(VOID* Identity, UINT32* Extension) {
  SMI_REGISTERS r = {};
  CALL_BUFFERS b;
  StartBuffers(&b);
  Pass(&b, &r, 0x11, 0, Identity);
  CallWith(&b, 0x11, &r);
  if (Extension != nullptr) *Extension = static_cast<UINT32>(r.Rcx);
  return Ax(r);
}

UINT8 OlmicSmi_12h(VOID* ProtectMap, VOID* PrivateMap) {
  SMI_REGISTERS r = {};
  CALL_BUFFERS b;
  StartBuffers(&b);
  Pass(&b, &r, 0x12, 0, ProtectMap);
  Pass(&b, &r, 0x12, 1, PrivateMap);
  CallWith(&b, 0x12, &r);
  return Al(r);
}

UINT8 OlmicSmi_13h(VOID* PartInfo, VOID* BlockMap, UINT8 FlashDevice) {
  SMI_REGISTERS r = {};
  CALL_BUFFERS b;
  StartBuffers(&b);
  Pass(&b, &r, 0x13, 0, PartInfo);
  Pass(&b, &r, 0x13, 1, BlockMap);
  r.Rcx = FlashDevice;
  CallWith(&b, 0x13, &r);
  return Al(r);
}

// The functions that move Count bytes between a buffer (ESI) and a ROM
// address or EC offset (EDI); the row says which way.
static UINT8 BufferTransfer(UINT8 Function, const VOID* Buffer, UINT32 Count, UINT32 Address32) {
  SMI_REGISTERS r = {};
  CALL_BUFFERS b;
  StartBuffers(&b);
  Pass(&b, &r, Function, 0, Buffer, Count);
  r.Rcx = Count;
  r.Rdi = Address32;
  CallWith(&b, Function, &r);
  return Al(r);
}

UINT8 OlmicSmi_14h(VOID* Destination, UINT32 Count, UINT32 Address32) {
  return BufferTransfer(0x14, Destination, Count, Address32);
}

UINT8 OlmicSmi_15h(const VOID* Source, UINT32 Count, UINT32 Address32) {
  return BufferTransfer(0x15, Source, Count, Address32);
}

UINT8 OlmicSmi_16h(UINT8 ClearCmos, UINT8 Action, VOID* Record) {
  SMI_REGISTERS r = {};
  CALL_BUFFERS b;
  StartBuffers(&b);
  r.Rcx = Byte2(ClearCmos, Action);
  Pass(&b, &r, 0x16, 0, Record);
  CallWith(&b, 0x16, &r);
  return Al(r);
}

UINT8 OlmicSmi_17h(VOID* Map, VOID* ImageStart, UINT32 Count) {
  SMI_REGISTERS r = {};
  CALL_BUFFERS b;
  StartBuffers(&b);
  Pass(&b, &r, 0x17, 0, Map);
  Pass(&b, &r, 0x17, 1, ImageStart, Count);
  r.Rcx = Count;
  CallWith(&b, 0x17, &r);
  return Al(r);
}

UINT8 OlmicSmi_19h(VOID* RequestPage) {
  SMI_REGISTERS r = {};
  CALL_BUFFERS b;
  StartBuffers(&b);
  Pass(&b, &r, 0x19, 0, RequestPage);
  r.Rcx = 1;
  CallWith(&b, 0x19, &r);
  return Al(r);
}

UINT8 OlmicSmi_1Ah(UINT8 Phase, UINT8 Result) {
  SMI_REGISTERS r = {};
  r.Rcx = Byte2(Result, Phase);
  OlmicSmiCall(0x1A, &r);
  return Al(r);
}

UINT8 OlmicSmi_1Bh(const VOID* Data, UINT32 Count, UINT32 Address32) {
  return BufferTransfer(0x1B, Data, Count, Address32);
}

UINT16 OlmicSmi_1Ch() {
  SMI_REGISTERS r = {};
  OlmicSmiCall(0x1C, &r);
  return AlWithCl(r);
}

UINT8 OlmicSmi_1Eh(VOID* Map) {
  SMI_REGISTERS r = {};
  CALL_BUFFERS b;
  StartBuffers(&b);
  Pass(&b, &r, 0x1E, 0, Map);
  CallWith(&b, 0x1E, &r);
  return Al(r);
}

UINT8 OlmicSmi_20h(const VOID* Block, UINT32 BlockSize, UINT8 Control, UINT8 BlockNumber) {
  SMI_REGISTERS r = {};
  CALL_BUFFERS b;
  StartBuffers(&b);
  Pass(&b, &r, 0x20, 0, Block, BlockSize);
  r.Rdi = BlockSize;
  r.Rcx = Byte2(BlockNumber, Control);
  CallWith(&b, 0x20, &r);
  return Al(r);
}

UINT16 OlmicSmi_21h(UINT8 SizeIndex) {
  SMI_REGISTERS r = {};
  r.Rcx = Byte2(SizeIndex, 0);
  OlmicSmiCall(0x21, &r);
  return AlWithCl(r);
}

UINT8 OlmicSmi_41h(VOID* Block) {
  SMI_REGISTERS r = {};
  CALL_BUFFERS b;
  StartBuffers(&b);
  Pass(&b, &r, 0x41, 0, Block);
  CallWith(&b, 0x41, &r);
  return Al(r);
}

UINT8 OlmicSmi_42h(UINT8 Flag, UINT8 Index, const VOID* Packet, UINT32 PacketSize) {
  SMI_REGISTERS r = {};
  CALL_BUFFERS b;
  StartBuffers(&b);
  r.Rcx = Byte2(Index, Flag);
  Pass(&b, &r, 0x42, 0, Packet, PacketSize);
  r.Rdi = PacketSize;
  CallWith(&b, 0x42, &r);
  return Al(r);
}

UINT8 OlmicSmi_44h(VOID* RequestPage, VOID* SwitchData) {
  SMI_REGISTERS r = {};
  CALL_BUFFERS b;
  StartBuffers(&b);
  Pass(&b, &r, 0x44, 0, RequestPage);
  // The switch data and the answer lie inside the request page: they move
  // with it. Elsewhere their length is unknown, so they must fit as they are.
  const UINT64 page = Address(RequestPage), data = Address(SwitchData);
  if (RequestPage != nullptr && data >= page && data - page < kRequestPageBytes) {
    r.Rdi = r.Rsi == 0 ? 0 : r.Rsi + (data - page);
  } else if (SmiBufferFits(SwitchData, 1)) {
    r.Rdi = data;
  } else {
    b.Failed = TRUE;
  }
  CallWith(&b, 0x44, &r);
  return Al(r);
}

UINT8 OlmicSmi_45h(VOID* Record) {
  SMI_REGISTERS r = {};
  CALL_BUFFERS b;
  StartBuffers(&b);
  Pass(&b, &r, 0x45, 0, Record);
  CallWith(&b, 0x45, &r);
  return Al(r);
}

UINT16 OlmicSmi_48h(VOID* DescriptorList, UINT32 ImageSize) {
  SMI_REGISTERS r = {};
  CALL_BUFFERS b;
  StartBuffers(&b);
  Pass(&b, &r, 0x48, 0, DescriptorList);
  r.Rcx = ImageSize;
  CallWith(&b, 0x48, &r);
  return AlWithCl(r);
}

UINT8 OlmicSmi_49h(VOID* Record) {
  SMI_REGISTERS r = {};
  CALL_BUFFERS b;
  StartBuffers(&b);
  Pass(&b, &r, 0x49, 0, Record);
  CallWith(&b, 0x49, &r);
  return Al(r);
}

UINT32 OlmicSmi_4Ch(VOID* DescriptorList, UINT32 ImageSize, UINT32 Mode) {
  SMI_REGISTERS r = {};
  CALL_BUFFERS b;
  StartBuffers(&b);
  Pass(&b, &r, 0x4C, 0, DescriptorList);
  r.Rcx = ImageSize;
  r.Rdi = Mode;
  CallWith(&b, 0x4C, &r);
  return static_cast<UINT32>(Ax(r)) | (static_cast<UINT32>(static_cast<UINT16>(r.Rcx)) << 16);
}

UINT32 SmiAttemptLimit(SMI_RETRY_FORM Form) {
  const UINT8 count = g_sFunctionalSwitch.SMIErrorRetryCount;
  switch (Form) {
    case SmiRetryCountPlusOne:
      return static_cast<UINT8>(count + 1);  // 8-bit sum: 255 wraps to 0
    case SmiRetryCount:
      return count;
    case SmiRetrySingle:
      return 1;
  }
  return 0;
}

void SmiRetryWait() {
  if (gBS != nullptr) gBS->Stall(g_sFunctionalSwitch.SMIErrorRetryDelay);
}

VOID* AllocateSmiBuffer(UINTN Bytes, UINT64 MaxAddress, EFI_STATUS* Status) {
  EFI_STATUS ignored = EFI_SUCCESS;
  EFI_STATUS& status = Status != nullptr ? *Status : ignored;
  if (gBS == nullptr) {
    status = EFI_NOT_READY;
    return nullptr;
  }
  if (Bytes == 0) {
    status = EFI_INVALID_PARAMETER;
    return nullptr;
  }
  if (MaxAddress > 0xFFFFFFFFull) MaxAddress = 0xFFFFFFFFull;
  EFI_PHYSICAL_ADDRESS address = MaxAddress;
  status = gBS->AllocatePages(AllocateMaxAddress, EfiBootServicesData, EFI_SIZE_TO_PAGES(Bytes),
                              &address);
  if (EFI_ERROR(status)) return nullptr;
  if (address == 0) {
    // Physical page 0 cannot be told from "no buffer" by the firmware.
    gBS->FreePages(address, EFI_SIZE_TO_PAGES(Bytes));
    status = EFI_OUT_OF_RESOURCES;
    return nullptr;
  }
  VOID* buffer = reinterpret_cast<VOID*>(static_cast<UINTN>(address));
  ZeroBytes(buffer, Bytes);
  return buffer;
}

void FreeSmiBuffer(VOID* Buffer, UINTN Bytes) {
  if (Buffer == nullptr || gBS == nullptr || Bytes == 0) return;
  gBS->FreePages(Address(Buffer), EFI_SIZE_TO_PAGES(Bytes));
}

BOOLEAN SmiBounceEnter(SMI_BOUNCE* Bounce, const VOID* Caller, UINTN Bytes) {
  Bounce->Caller = const_cast<VOID*>(Caller);  // written only by a copy-back
  Bounce->Firmware = nullptr;
  Bounce->Bytes = Bytes;
  Bounce->Bounced = FALSE;
  if (Caller == nullptr) return FALSE;
  if (SmiBufferFits(Caller, Bytes)) {
    Bounce->Firmware = Bounce->Caller;
    return TRUE;
  }
  // An empty buffer still needs an address below 4 GiB: one page.
  VOID* copy = AllocateSmiBuffer(Bytes == 0 ? 1 : Bytes);
  if (copy == nullptr) return FALSE;
  CopyBytes(copy, Caller, Bytes);
  Bounce->Firmware = copy;
  Bounce->Bounced = TRUE;
  return TRUE;
}

void SmiBounceLeave(SMI_BOUNCE* Bounce, BOOLEAN CopyBack) {
  if (!Bounce->Bounced) return;
  if (CopyBack) CopyBytes(Bounce->Caller, Bounce->Firmware, Bounce->Bytes);
  FreeSmiBuffer(Bounce->Firmware, Bounce->Bytes == 0 ? 1 : Bounce->Bytes);
  Bounce->Firmware = nullptr;
  Bounce->Bounced = FALSE;
}

VOID* AllocateSmiPool(UINTN Bytes) {
  return AllocateZeroedPool(gBS, EfiBootServicesData, Bytes == 0 ? 1 : Bytes);
}

void FreeSmiPool(VOID* Buffer) {
  FreePoolIfSet(gBS, Buffer);
}

void ResetSmiTransportState() {
  g_wSmiPort = 0;
  g_bySmiCommand = 0;
}
