// A carried payload: a fixed 24-byte header (16-character tag, capacity,
// bytes present) followed by a data area of fixed capacity. Containers are
// globals of an image's initialised data; a packaging step fills them after
// linking.
#pragma once

#include <stddef.h>

#include "uefi.h"

#pragma pack(push, 1)
template <UINT32 kAreaSize>
struct IMAGE_CONTAINER_OF {
  CHAR8 Tag[16];    // ASCII, exactly 16 characters, no terminator
  UINT32 AreaSize;  // capacity of Data, fixed at build time
  UINT32 DataSize;  // payload bytes present; 0 = empty
  UINT8 Data[kAreaSize > 0 ? kAreaSize : 1];
};

// The header alone, as found in a buffer.
struct IMAGE_CONTAINER {
  CHAR8 Tag[16];
  UINT32 AreaSize;
  UINT32 DataSize;
};
#pragma pack(pop)

static_assert(sizeof(IMAGE_CONTAINER) == 24);
static_assert(offsetof(IMAGE_CONTAINER, AreaSize) == 16);
static_assert(offsetof(IMAGE_CONTAINER, DataSize) == 20);
static_assert(offsetof(IMAGE_CONTAINER_OF<16>, Data) == 24);

constexpr UINT32 kImageContainerHeaderSize = 24;
constexpr UINT32 kImageContainerTagSize = 16;
