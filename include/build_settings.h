// Values fixed when the images are built. Each can be replaced on the
// compiler command line (for example -DFLASH_VENDOR_ID_ORLA=0x1234); the
// values below are this tree's defaults.
#pragma once

#include "uefi.h"

// VendorID that the switch carries until the firmware's interface status
// reports the real one.
#ifndef FLASH_VENDOR_ID_DEFAULT
#define FLASH_VENDOR_ID_DEFAULT 0x1A5C
#endif

// VendorIDs that select OEM behaviour.
#ifndef FLASH_VENDOR_ID_ORLA
#define FLASH_VENDOR_ID_ORLA 0x2C41
#endif
#ifndef FLASH_VENDOR_ID_MORVAIN
#define FLASH_VENDOR_ID_MORVAIN 0x3D17
#endif
#ifndef FLASH_VENDOR_ID_KESTRA
#define FLASH_VENDOR_ID_KESTRA 0x4E92
#endif
#ifndef FLASH_VENDOR_ID_QUORNE
#define FLASH_VENDOR_ID_QUORNE 0x5F28
#endif

// Signature the firmware's SMI interface expects in EBX: the text "$K4N"
// read from the most significant byte down ('$' in bits 24-31).
#ifndef FLASH_OLMIC_SIGNATURE
#define FLASH_OLMIC_SIGNATURE 0x244B344E
#endif

// Brace initialisation: an override that does not fit the type is a
// compile error rather than a silently cut value.
constexpr UINT16 kVendorIdDefault{FLASH_VENDOR_ID_DEFAULT};
constexpr UINT16 kVendorIdOrla{FLASH_VENDOR_ID_ORLA};
constexpr UINT16 kVendorIdMorvain{FLASH_VENDOR_ID_MORVAIN};
constexpr UINT16 kVendorIdKestra{FLASH_VENDOR_ID_KESTRA};
constexpr UINT16 kVendorIdQuorne{FLASH_VENDOR_ID_QUORNE};
constexpr UINT32 kOlmicSignature{FLASH_OLMIC_SIGNATURE};

// Each OEM value selects its own behaviour, so two OEMs may not share one.
// (The default may equal an OEM value: a build for that OEM.)
static_assert(kVendorIdOrla != kVendorIdMorvain && kVendorIdOrla != kVendorIdKestra &&
                  kVendorIdOrla != kVendorIdQuorne && kVendorIdMorvain != kVendorIdKestra &&
                  kVendorIdMorvain != kVendorIdQuorne && kVendorIdKestra != kVendorIdQuorne,
              "the OEM VendorIDs must be distinct");
