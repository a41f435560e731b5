// The CPU I/O protocol: memory and port access of the processor, as the
// platform firmware offers it. Only the layout is defined here; the system
// reads ports through Io.Read.
#pragma once

#include <stddef.h>

#include "uefi.h"

// {B0732526-38C8-4B40-8877-61C7B06AAC45}
#define CPU_IO_PROTOCOL_GUID                         \
  {                                                  \
    0xB0732526, 0x38C8, 0x4B40, {                    \
      0x88, 0x77, 0x61, 0xC7, 0xB0, 0x6A, 0xAC, 0x45 \
    }                                                \
  }

// Width of each access. The plain widths step the address by their size
// after each of Count accesses; the Fifo widths keep the address and step
// the buffer; the Fill widths keep the buffer and step the address.
typedef enum {
  CpuIoWidthUint8,
  CpuIoWidthUint16,
  CpuIoWidthUint32,
  CpuIoWidthUint64,
  CpuIoWidthFifoUint8,
  CpuIoWidthFifoUint16,
  CpuIoWidthFifoUint32,
  CpuIoWidthFifoUint64,
  CpuIoWidthFillUint8,
  CpuIoWidthFillUint16,
  CpuIoWidthFillUint32,
  CpuIoWidthFillUint64,
  CpuIoWidthMaximum
} CPU_IO_PROTOCOL_WIDTH;

struct CPU_IO_PROTOCOL;

typedef EFI_STATUS(EFIAPI* CPU_IO_PROTOCOL_IO_MEM)(CPU_IO_PROTOCOL* This,
                                                   CPU_IO_PROTOCOL_WIDTH Width, UINT64 Address,
                                                   UINTN Count, VOID* Buffer);

typedef struct {
  CPU_IO_PROTOCOL_IO_MEM Read;
  CPU_IO_PROTOCOL_IO_MEM Write;
} CPU_IO_PROTOCOL_ACCESS;

struct CPU_IO_PROTOCOL {
  CPU_IO_PROTOCOL_ACCESS Mem;
  CPU_IO_PROTOCOL_ACCESS Io;
};

static_assert(sizeof(CPU_IO_PROTOCOL) == 4 * sizeof(VOID*));
static_assert(offsetof(CPU_IO_PROTOCOL, Io) == 2 * sizeof(VOID*));
static_assert(CpuIoWidthMaximum == 12);
