/*
 * Chains the modules' own resets, with the SMI transport last, after modules such as the flash
 * part have freed their buffers.
 */
#include "smi/firmware_interface.h"

#include "smi/flash_part.h"
#include "smi/interface_status.h"
#include "smi/oem_calls.h"
#include "smi/rom_io.h"
#include "smi/rom_maps.h"
#include "smi/smi_transport.h"

void ResetFirmwareInterfaceState() {
  ResetOemCallsState();
  ResetRomIoState();
  ResetRomMapsState();
  ResetFlashPartState();
  ResetInterfaceStatusState();
  ResetSmiTransportState();
}
