// The payload containers that FlashCore carries in its initialised data,
// the two markers beside them, and the services that hand the payloads to
// a front-end (protocol slots 6 to 10) or find them in an input file.
//
// Each tag and marker occurs exactly once in the built image: in its own
// container or marker object. Code never holds one as a string or byte
// constant; searches use the Tag field of the core's own container, and
// the tag refresh writes the tags byte by byte from immediate values.
#pragma once

#include "image_container.h"
#include "uefi.h"

#if !defined(FLASH_BIOS_AREA_SIZE) || !defined(FLASH_INI_AREA_SIZE) || \
    !defined(FLASH_EC_AREA_SIZE) || !defined(FLASH_CER_AREA_SIZE) || !defined(FLASH_CR2_AREA_SIZE)
#error "the container capacities FLASH_*_AREA_SIZE come from the build settings"
#endif

static_assert(FLASH_BIOS_AREA_SIZE >= 0 && FLASH_BIOS_AREA_SIZE <= 0xFFFFFFFF);
static_assert(FLASH_INI_AREA_SIZE >= 0 && FLASH_INI_AREA_SIZE <= 0xFFFFFFFF);
static_assert(FLASH_EC_AREA_SIZE >= 0 && FLASH_EC_AREA_SIZE <= 0xFFFFFFFF);
static_assert(FLASH_CER_AREA_SIZE >= 0 && FLASH_CER_AREA_SIZE <= 0xFFFFFFFF);
static_assert(FLASH_CR2_AREA_SIZE >= 0 && FLASH_CR2_AREA_SIZE <= 0xFFFFFFFF);

constexpr UINT32 kBiosAreaSize = FLASH_BIOS_AREA_SIZE;
constexpr UINT32 kIniAreaSize = FLASH_INI_AREA_SIZE;
constexpr UINT32 kEcAreaSize = FLASH_EC_AREA_SIZE;
constexpr UINT32 kCerAreaSize = FLASH_CER_AREA_SIZE;
constexpr UINT32 kCr2AreaSize = FLASH_CR2_AREA_SIZE;

// "$_PEMBRO_BIOSIMG", "$_PEMBRO_INI_IMG", "$_PEMBRO_EC_IMG_",
// "$_PEMBRO_BIOSCER" and "$_PEMBRO_BIOSCR2". The packaging step fills the
// data areas and DataSize after linking.
extern IMAGE_CONTAINER_OF<kBiosAreaSize> g_sBiosImageContainer;
extern IMAGE_CONTAINER_OF<kIniAreaSize> g_sIniImageContainer;
extern IMAGE_CONTAINER_OF<kEcAreaSize> g_sEcImageContainer;
extern IMAGE_CONTAINER_OF<kCerAreaSize> g_sBiosCerContainer;
extern IMAGE_CONTAINER_OF<kCr2AreaSize> g_sBiosCr2Container;

// The NUL-terminated driver-version marker: a 10-byte prefix and the
// core's version text.
constexpr UINT32 kDriverVersionMarkerPrefixSize = 10;
constexpr UINT32 kDriverVersionMarkerSize = 15;
extern CHAR8 DRIVER_VERSION_MARKER[kDriverVersionMarkerSize];

// The secure-image marker: four ASCII bytes and a GUID in UEFI byte order.
constexpr UINT32 kSecureImageMarkerSize = 20;
extern UINT8 SECURE_IMAGE_MARKER[kSecureImageMarkerSize];

// Writes the tags of the BIOS, settings and EC containers into their Tag
// fields one byte at a time, whatever the loaded image held there. Called
// by the initialisation.
void RefreshContainerTags();

// Slots 6 to 8: a new EfiRuntimeServicesData pool buffer of exactly
// DataSize bytes holding the payload; the caller frees it. FALSE (nothing
// allocated, outputs untouched) for an empty container, a container whose
// DataSize exceeds its area, NULL outputs or no pool. The settings copy
// prints why it failed on the console.
BOOLEAN EFIAPI CopyBiosImage(VOID** Buffer, UINTN* Size);
BOOLEAN EFIAPI CopySettingsImage(VOID** Buffer, UINTN* Size);
BOOLEAN EFIAPI CopyEcImage(VOID** Buffer, UINTN* Size);

// Slot 9: the EC container's DataSize is not 0.
BOOLEAN EFIAPI HasEcImage();

// Slot 10: the EC part size that FuncOlmic_21h reports for the carried EC
// image, zero-extended into *Value. FALSE when the call fails, when the EC
// container is broken or Value is NULL.
BOOLEAN EFIAPI GetEcSizeIndex(UINTN* Value);

// Finds the BIOS payload in an input file that carries a FlashCore image
// (the first occurrence of the core's BIOS tag): *DataOffset and *DataSize
// locate it in Buffer. An EC container found in the file with a payload is
// sized with FuncOlmic_21h and copied into m_pbyEcImage (m_dwEcImageSize,
// m_bEcImageFound). A container whose header or payload would reach past
// the end of Buffer, whose DataSize exceeds its AreaSize, or an EC payload
// larger than m_pbyEcImage, gives FALSE with a trace reason.
BOOLEAN GetSecureImage(UINT8* Buffer, UINT32 BufferSize, UINT32* DataOffset, UINT32* DataSize);
