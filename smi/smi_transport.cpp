// The SMI transport: the OUT routine, the entry routines and the retry
// policy.
#include "smi/smi_transport.h"

#include "base/pool.h"
#include "build_settings.h"
#include "efi_globals.h"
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

// A call whose buffers all fit: raises the SMI. Otherwise AL becomes
// kOlmicStatusNotIssued and the rest of the record stays as it was set.
void CallIf(BOOLEAN BuffersFit, UINT8 Function, SMI_REGISTERS* r) {
  if (!BuffersFit) {
    r->Rax = kOlmicStatusNotIssued;
    return;
  }
  OlmicSmiCall(Function, r);
}

UINT64 Byte2(UINT8 High, UINT8 Low) {
  return (static_cast<UINT64>(High) << 8) | Low;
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
  r.Rdi = Address(ToolInfo);
  CallIf(SmiBufferFits(ToolInfo, kToolInfoBufferBytes), 0x10, &r);
  return static_cast<UINT32>(static_cast<UINT16>(r.Rcx)) | (static_cast<UINT32>(Ax(r)) << 16);
}

UINT16 OlmicSmi_11h(VOID* Identity, UINT32* Extension) {
  SMI_REGISTERS r = {};
  r.Rdi = Address(Identity);
  CallIf(SmiBufferFits(Identity, kIdentityBufferBytes), 0x11, &r);
  if (Extension != nullptr) *Extension = static_cast<UINT32>(r.Rcx);
  return Ax(r);
}

UINT8 OlmicSmi_12h(VOID* ProtectMap, VOID* PrivateMap) {
  SMI_REGISTERS r = {};
  r.Rdi = Address(ProtectMap);
  r.Rsi = Address(PrivateMap);
  CallIf(SmiBufferFits(ProtectMap, kProtectMapBufferBytes) &&
             SmiBufferFits(PrivateMap, kProtectMapBufferBytes),
         0x12, &r);
  return Al(r);
}

UINT8 OlmicSmi_13h(VOID* PartInfo, VOID* BlockMap, UINT8 FlashDevice) {
  SMI_REGISTERS r = {};
  r.Rdi = Address(PartInfo);
  r.Rsi = Address(BlockMap);
  r.Rcx = FlashDevice;
  CallIf(SmiBufferFits(PartInfo, kPartInfoBufferBytes) &&
             SmiBufferFits(BlockMap, kPartInfoBufferBytes),
         0x13, &r);
  return Al(r);
}

// The functions that move Count bytes between a buffer (ESI) and a ROM
// address or EC offset (EDI).
static UINT8 BufferTransfer(UINT8 Function, const VOID* Buffer, UINT32 Count, UINT32 Address32) {
  SMI_REGISTERS r = {};
  r.Rsi = Address(Buffer);
  r.Rcx = Count;
  r.Rdi = Address32;
  CallIf(SmiBufferFits(Buffer, Count), Function, &r);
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
  r.Rcx = Byte2(ClearCmos, Action);
  r.Rsi = Address(Record);  // a full 64-bit pointer
  CallIf(Record != nullptr ? TRUE : FALSE, 0x16, &r);
  return Al(r);
}

UINT8 OlmicSmi_17h(VOID* Map, VOID* ImageStart, UINT32 Count) {
  SMI_REGISTERS r = {};
  r.Rdi = Address(Map);
  r.Rsi = Address(ImageStart);
  r.Rcx = Count;
  CallIf(SmiBufferFits(Map, kRegionMapBufferBytes) && SmiBufferFits(ImageStart, Count), 0x17, &r);
  return Al(r);
}

UINT8 OlmicSmi_19h(VOID* RequestPage) {
  SMI_REGISTERS r = {};
  r.Rdi = Address(RequestPage);
  r.Rcx = 1;
  CallIf(SmiBufferFits(RequestPage, kRequestPageBytes), 0x19, &r);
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
  r.Rdi = Address(Map);
  CallIf(SmiBufferFits(Map, kRegionMapBufferBytes), 0x1E, &r);
  return Al(r);
}

UINT8 OlmicSmi_20h(const VOID* Block, UINT32 BlockSize, UINT8 Control, UINT8 BlockNumber) {
  SMI_REGISTERS r = {};
  r.Rsi = Address(Block);
  r.Rdi = BlockSize;
  r.Rcx = Byte2(BlockNumber, Control);
  CallIf(SmiBufferFits(Block, BlockSize), 0x20, &r);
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
  r.Rcx = Address(Block);  // a full 64-bit pointer
  CallIf(Block != nullptr ? TRUE : FALSE, 0x41, &r);
  return Al(r);
}

UINT8 OlmicSmi_42h(UINT8 Flag, UINT8 Index, const VOID* Packet, UINT32 PacketSize) {
  SMI_REGISTERS r = {};
  r.Rcx = Byte2(Index, Flag);
  r.Rsi = Address(Packet);
  r.Rdi = PacketSize;
  CallIf(SmiBufferFits(Packet, PacketSize), 0x42, &r);
  return Al(r);
}

UINT8 OlmicSmi_44h(VOID* RequestPage, VOID* SwitchData) {
  SMI_REGISTERS r = {};
  r.Rsi = Address(RequestPage);
  r.Rdi = Address(SwitchData);
  CallIf(SmiBufferFits(RequestPage, kRequestPageBytes) && SmiBufferFits(SwitchData, 1), 0x44, &r);
  return Al(r);
}

UINT8 OlmicSmi_45h(VOID* Record) {
  SMI_REGISTERS r = {};
  r.Rcx = Address(Record);
  CallIf(Record != nullptr ? TRUE : FALSE, 0x45, &r);
  return Al(r);
}

UINT16 OlmicSmi_48h(VOID* DescriptorList, UINT32 ImageSize) {
  SMI_REGISTERS r = {};
  r.Rsi = Address(DescriptorList);
  r.Rcx = ImageSize;
  CallIf(SmiBufferFits(DescriptorList, kRequestPageBytes), 0x48, &r);
  return AlWithCl(r);
}

UINT8 OlmicSmi_49h(VOID* Record) {
  SMI_REGISTERS r = {};
  r.Rcx = Address(Record);
  CallIf(Record != nullptr ? TRUE : FALSE, 0x49, &r);
  return Al(r);
}

UINT32 OlmicSmi_4Ch(VOID* DescriptorList, UINT32 ImageSize, UINT32 Mode) {
  SMI_REGISTERS r = {};
  r.Rsi = Address(DescriptorList);
  r.Rcx = ImageSize;
  r.Rdi = Mode;
  CallIf(SmiBufferFits(DescriptorList, kRequestPageBytes), 0x4C, &r);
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

VOID* AllocateSmiBuffer(UINTN Bytes, UINT64 MaxAddress) {
  if (gBS == nullptr || Bytes == 0) return nullptr;
  if (MaxAddress > 0xFFFFFFFFull) MaxAddress = 0xFFFFFFFFull;
  EFI_PHYSICAL_ADDRESS address = MaxAddress;
  if (EFI_ERROR(gBS->AllocatePages(AllocateMaxAddress, EfiBootServicesData,
                                   EFI_SIZE_TO_PAGES(Bytes), &address))) {
    return nullptr;
  }
  if (address == 0) {
    // Physical page 0 cannot be told from "no buffer" by the firmware.
    gBS->FreePages(address, EFI_SIZE_TO_PAGES(Bytes));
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
