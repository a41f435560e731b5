// FindSMICommadPort: the legacy-area marker, then RSDP, RSDT and FADT.
#include "smi/smi_port.h"

#include "base/guid.h"
#include "base/signature.h"
#include "console/log.h"
#include "console/efi_globals.h"
#include "smi/smi_transport.h"

namespace {

constexpr UINTN kMarkerLength = 6;
constexpr UINTN kRsdpRsdtAddressOffset = 16;
constexpr UINT32 kSdtHeaderSize = 36;
constexpr UINTN kSdtLengthOffset = 4;
constexpr UINTN kFadtSmiCmdOffset = 48;

void ConsoleError(const CHAR16* Text) {
  if (gST != nullptr && gST->ConOut != nullptr)
    gST->ConOut->OutputString(gST->ConOut, const_cast<CHAR16*>(Text));
}

const UINT8* PhysicalPointer(UINT64 Address) {
  return reinterpret_cast<const UINT8*>(static_cast<UINTN>(Address));
}

// The marker, built here from its characters, so that the whole marker is
// not kept as one constant of the image.
void BuildMarker(UINT8 (&Marker)[kMarkerLength]) {
  const UINT8 text[kMarkerLength] = {'#', 'O', 'L', 'M', 'I', 'C'};
  BuildSignature(Marker, text, kMarkerLength);
}

// The byte after the first marker on a 16-byte boundary of the legacy BIOS
// area, read directly at its physical address; FALSE when there is none.
BOOLEAN FindMarkerCommand(UINT8* Command) {
  UINT8 marker[kMarkerLength];
  BuildMarker(marker);
  const volatile UINT8* area = reinterpret_cast<const volatile UINT8*>(kLegacyAreaBase);
  for (UINTN offset = 0; offset + kMarkerLength < kLegacyAreaSize; offset += kLegacyMarkerStep) {
    UINTN i = 0;
    while (i < kMarkerLength && area[offset + i] == marker[i]) ++i;
    if (i == kMarkerLength) {
      *Command = area[offset + kMarkerLength];
      return TRUE;
    }
  }
  return FALSE;
}

// The RSDP of the configuration table: the ACPI 2.0 entry when there is one,
// else the ACPI 1.0 entry; NULL when neither is present.
const UINT8* FindRsdp() {
  if (gST == nullptr || gST->ConfigurationTable == nullptr) return nullptr;
  const EFI_GUID acpi10 = ACPI_TABLE_GUID;
  const EFI_GUID acpi20 = ACPI_20_TABLE_GUID;
  const UINT8* rsdp = nullptr;
  for (UINTN i = 0; i < gST->NumberOfTableEntries; ++i) {
    const EFI_CONFIGURATION_TABLE& entry = gST->ConfigurationTable[i];
    if (GuidEqual(&entry.VendorGuid, &acpi10)) {
      rsdp = static_cast<const UINT8*>(entry.VendorTable);
      break;
    }
  }
  for (UINTN i = 0; i < gST->NumberOfTableEntries; ++i) {
    const EFI_CONFIGURATION_TABLE& entry = gST->ConfigurationTable[i];
    if (GuidEqual(&entry.VendorGuid, &acpi20)) {
      rsdp = static_cast<const UINT8*>(entry.VendorTable);
      break;
    }
  }
  return rsdp;
}

// The first non-zero RSDT entry whose table starts with "FACP".
const UINT8* FindFadt(const UINT8* Rsdt) {
  const UINT32 length = ReadLe32(Rsdt + kSdtLengthOffset);
  const UINT32 entries = length < kSdtHeaderSize ? 0 : (length - kSdtHeaderSize) / 4;
  for (UINT32 i = 0; i < entries; ++i) {
    const UINT32 address = ReadLe32(Rsdt + kSdtHeaderSize + 4 * static_cast<UINTN>(i));
    if (address == 0) continue;
    const UINT8* table = PhysicalPointer(address);
    if (table[0] == 'F' && table[1] == 'A' && table[2] == 'C' && table[3] == 'P') return table;
  }
  return nullptr;
}

}  // namespace

BOOLEAN FindSMICommadPort() {
  TraceEnter(WSTR("FindSMICommadPort"));

  UINT8 command = g_bySmiCommand;
  FindMarkerCommand(&command);
  g_bySmiCommand = command == 0 ? OLMIC_FUN_NOT_SUPPORTED : command;

  const UINT8* rsdp = FindRsdp();
  if (rsdp == nullptr) {
    ConsoleError(WSTR("Error: RSDP not found!\r\n"));
    TraceLeave(WSTR("FindSMICommadPort (RSDP not found)"));
    return FALSE;
  }
  // The 32-bit RSDT also for an ACPI 2.0 RSDP; the XSDT is not used.
  const UINT32 rsdtAddress = ReadLe32(rsdp + kRsdpRsdtAddressOffset);
  if (rsdtAddress == 0) {
    ConsoleError(WSTR("Error: RSDT not found!\r\n"));
    TraceLeave(WSTR("FindSMICommadPort (RSDT not found)"));
    return FALSE;
  }
  const UINT8* fadt = FindFadt(PhysicalPointer(rsdtAddress));
  if (fadt == nullptr) {
    ConsoleError(WSTR("Error: FADT not found!\r\n"));
    TraceLeave(WSTR("FindSMICommadPort (FADT not found)"));
    return FALSE;
  }
  g_wSmiPort = ReadLe16(fadt + kFadtSmiCmdOffset);
  LogMessage(4, WSTR("SMI port: %x\n"), g_wSmiPort);
  if (g_wSmiPort == 0) {
    ConsoleError(WSTR("Error: SMI Cmd not found!\r\n"));
    TraceLeave(WSTR("FindSMICommadPort (SMI command port not found)"));
    return FALSE;
  }
  TraceLeave(WSTR("FindSMICommadPort"));
  return TRUE;
}
