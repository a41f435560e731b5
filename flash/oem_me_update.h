// The OEM ME update: before the BIOS is flashed, the front-end's shell runs
// the ME firmware update tool "FwUpdLcl.efi" with the ME image and command
// named by [UpdateOEMME] MEFileName and Command.
#pragma once

#include "uefi.h"

// TRUE when the BIOS update may go on: no ME update is configured, or the
// tool ran and left no "error.log". FALSE (with a "Warning!" line on the
// console) when the tool or the ME image is missing, the settings are not
// safe to hand to the shell, no command-line service has been set, or the
// tool reported an error in "error.log".
BOOLEAN ProcUpdOemME_extern();
