// Little-endian loads and stores at any byte position, for the packed
// records of the firmware, the images and the containers.
#pragma once

#include "uefi.h"

inline UINT16 ReadLe16(const UINT8* p) {
  return static_cast<UINT16>(p[0] | (p[1] << 8));
}
inline UINT32 ReadLe24(const UINT8* p) {
  return static_cast<UINT32>(p[0]) | (static_cast<UINT32>(p[1]) << 8) |
         (static_cast<UINT32>(p[2]) << 16);
}
inline UINT32 ReadLe32(const UINT8* p) {
  return ReadLe24(p) | (static_cast<UINT32>(p[3]) << 24);
}
inline UINT64 ReadLe64(const UINT8* p) {
  return static_cast<UINT64>(ReadLe32(p)) | (static_cast<UINT64>(ReadLe32(p + 4)) << 32);
}

inline void WriteLe16(UINT8* p, UINT16 v) {
  p[0] = static_cast<UINT8>(v);
  p[1] = static_cast<UINT8>(v >> 8);
}
inline void WriteLe32(UINT8* p, UINT32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<UINT8>(v >> (8 * i));
}
inline void WriteLe64(UINT8* p, UINT64 v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<UINT8>(v >> (8 * i));
}
