// The driver's UEFI Component Name protocol: one supported language,
// "eng", for which the driver name is the driver's version text.
#pragma once

#include "uefi.h"

extern EFI_COMPONENT_NAME_PROTOCOL g_sComponentName;

// EFI_INVALID_PARAMETER when Language or DriverName is NULL; for "eng"
// *DriverName = "1.00.14.02" and EFI_SUCCESS; any other language
// EFI_UNSUPPORTED.
EFI_STATUS EFIAPI GetDriverName(EFI_COMPONENT_NAME_PROTOCOL* This, CHAR8* Language,
                                CHAR16** DriverName);

// The driver manages no controllers: always EFI_UNSUPPORTED.
EFI_STATUS EFIAPI GetControllerName(EFI_COMPONENT_NAME_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                    EFI_HANDLE ChildHandle, CHAR8* Language,
                                    CHAR16** ControllerName);
