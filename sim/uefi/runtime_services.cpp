#include "sim/uefi/runtime_services.h"

#include <cstdio>
#include <string>

#include "sim/uefi/clock.h"
#include "sim/uefi/testbed.h"
#include "sim/uefi/variable_store.h"

namespace sim {

namespace {

TestBed* Bed(const char* service) {
  return LiveTestBed(service);
}

EFI_STATUS Unsupported(const char* service) {
  return ServiceNotProvided(service, std::string("runtime service ") + service);
}

EFI_STATUS EFIAPI GetTime(EFI_TIME* Time, EFI_TIME_CAPABILITIES* Capabilities) {
  TestBed* bed = Bed("GetTime");
  if (bed == nullptr) return EFI_DEVICE_ERROR;
  if (Time == nullptr) return EFI_INVALID_PARAMETER;
  *Time = bed->clock().GetTime();
  if (Capabilities != nullptr) {
    Capabilities->Resolution = 1;       // counts seconds, like a CMOS clock
    Capabilities->Accuracy = 50000000;  // 50 ppm, in millionths of a ppm
    Capabilities->SetsToZero = FALSE;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetTime(EFI_TIME* Time) {
  TestBed* bed = Bed("SetTime");
  if (bed == nullptr) return EFI_DEVICE_ERROR;
  if (Time == nullptr || !Clock::IsValid(*Time)) return EFI_INVALID_PARAMETER;
  bed->clock().SetTime(*Time);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetWakeupTime(BOOLEAN*, BOOLEAN*, EFI_TIME*) {
  return Unsupported("GetWakeupTime");
}

EFI_STATUS EFIAPI SetWakeupTime(BOOLEAN, EFI_TIME*) {
  return Unsupported("SetWakeupTime");
}

EFI_STATUS EFIAPI SetVirtualAddressMap(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR*) {
  return Unsupported("SetVirtualAddressMap");
}

EFI_STATUS EFIAPI ConvertPointer(UINTN, VOID**) {
  return Unsupported("ConvertPointer");
}

EFI_STATUS EFIAPI GetVariable(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32* Attributes,
                              UINTN* DataSize, VOID* Data) {
  TestBed* bed = Bed("GetVariable");
  if (bed == nullptr) return EFI_DEVICE_ERROR;
  return bed->variables().Get(VariableName, VendorGuid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI GetNextVariableName(UINTN* VariableNameSize, CHAR16* VariableName,
                                      EFI_GUID* VendorGuid) {
  TestBed* bed = Bed("GetNextVariableName");
  if (bed == nullptr) return EFI_DEVICE_ERROR;
  return bed->variables().GetNextName(VariableNameSize, VariableName, VendorGuid);
}

EFI_STATUS EFIAPI SetVariable(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes,
                              UINTN DataSize, VOID* Data) {
  TestBed* bed = Bed("SetVariable");
  if (bed == nullptr) return EFI_DEVICE_ERROR;
  return bed->variables().Set(VariableName, VendorGuid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI GetNextHighMonotonicCount(UINT32*) {
  return Unsupported("GetNextHighMonotonicCount");
}

EFI_STATUS EFIAPI ResetSystem(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN, CHAR16*) {
  TestBed* bed = Bed("ResetSystem");
  if (bed == nullptr) return EFI_DEVICE_ERROR;
  if (!bed->RecordReset(ResetType, ResetStatus, false)) {
    bed->ReportError("ResetSystem called again after a reset (a machine would have restarted)");
    return EFI_SUCCESS;  // the first reset is the one that counts
  }
  bed->OnReset();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UpdateCapsule(EFI_CAPSULE_HEADER**, UINTN, EFI_PHYSICAL_ADDRESS) {
  return Unsupported("UpdateCapsule");
}

EFI_STATUS EFIAPI QueryCapsuleCapabilities(EFI_CAPSULE_HEADER**, UINTN, UINT64*, EFI_RESET_TYPE*) {
  return Unsupported("QueryCapsuleCapabilities");
}

EFI_STATUS EFIAPI QueryVariableInfo(UINT32, UINT64*, UINT64*, UINT64*) {
  return Unsupported("QueryVariableInfo");
}

}  // namespace

void FillRuntimeServices(EFI_RUNTIME_SERVICES& rt) {
  rt.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  rt.Hdr.Revision = EFI_RUNTIME_SERVICES_REVISION;
  rt.Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
  rt.GetTime = GetTime;
  rt.SetTime = SetTime;
  rt.GetWakeupTime = GetWakeupTime;
  rt.SetWakeupTime = SetWakeupTime;
  rt.SetVirtualAddressMap = SetVirtualAddressMap;
  rt.ConvertPointer = ConvertPointer;
  rt.GetVariable = GetVariable;
  rt.GetNextVariableName = GetNextVariableName;
  rt.SetVariable = SetVariable;
  rt.GetNextHighMonotonicCount = GetNextHighMonotonicCount;
  rt.ResetSystem = ResetSystem;
  rt.UpdateCapsule = UpdateCapsule;
  rt.QueryCapsuleCapabilities = QueryCapsuleCapabilities;
  rt.QueryVariableInfo = QueryVariableInfo;
}

}  // namespace sim
