// The boot-services table of the test bed: thunks with the Microsoft x64
// ABI that find the live test bed through TestBed::Current() and call its
// memory, handle database, image loader, platform tables and clock.
//
// The services the images do not use (events, timers, TPL, memory map,
// driver model, ...) are thunks that report the call through
// TestBed::ReportError and return EFI_UNSUPPORTED, so an unexpected use
// fails the test instead of passing silently.
#pragma once

#include <cstddef>
#include <cstdint>

#include "uefi.h"

namespace sim {

// The revision the test bed's tables carry (UEFI 2.70; gnu-efi's own
// revision macros name 1.02).
constexpr UINT32 kUefiTableRevision = (2u << 16) | 70u;

// Fills the header and every service of bs.
void FillBootServices(EFI_BOOT_SERVICES& bs);

// The CRC-32 of CalculateCrc32 (IEEE 802.3 polynomial, reflected, as UEFI
// table headers use).
uint32_t Crc32(const void* data, size_t length);

}  // namespace sim
