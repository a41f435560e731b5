// Named entries: EFIAPI fronts of the core's plain operations and the
// lookup over a table built afresh for every call.
#include "core/named_entries.h"

#include "console/file_access.h"
#include "console/log.h"
#include "core/containers.h"
#include "flash/initialize.h"
#include "image/bvdt.h"
#include "image/edt.h"
#include "image/oem_prompts.h"
#include "image/package.h"

namespace {

// The initialisation, and then the tags of the BIOS, settings and EC
// containers written afresh.
EFI_STATUS EFIAPI NamedDriverInit() {
  // The tags are written only after a successful initialisation. On an error the containers stay
  // as they are and the status goes back unchanged.
  const EFI_STATUS status = Initialize();
  if (!EFI_ERROR(status)) RefreshContainerTags();
  return status;
}
// This front and those below give the plain operations the EFIAPI calling convention. Whoever gets
// a pointer from GetNamedEntry calls it that way, so the table must hold the front's address; the
// plain function may expect its arguments in other registers.
VOID EFIAPI NamedSetShellCurDir(CHAR16* Path) {
  SetShellCurDir(Path);
}
VOID EFIAPI NamedSetEnableDbgLog(UINT8 Level) {
  SetEnableDbgLog(Level);
}
BOOLEAN EFIAPI NamedLoadFileToBuffer(CHAR16* Name, UINT8** Buffer, UINT32* Size) {
  return LoadFileToBuffer(Name, Buffer, Size);
}
BOOLEAN EFIAPI NamedBufferToFile(CHAR16* Name, UINT8* Buffer, UINT32 Size) {
  return BufferToFile(Name, Buffer, Size);
}
VOID EFIAPI NamedSetApplicationName(CHAR16* Name) {
  SetApplicationName(Name);
}
BOOLEAN EFIAPI NamedSetPackageStatus() {
  return SetPackageStatus();
}
BOOLEAN EFIAPI NamedGetPackageStatus() {
  return GetPackageStatus();
}
VOID EFIAPI NamedSetForceitOrla() {
  SetForceit_Orla();
}
VOID EFIAPI NamedSetForcetypeOrla() {
  SetForcetype_Orla();
}
VOID EFIAPI NamedSetNopauseOrla() {
  SetNopause_Orla();
}
CHAR16* EFIAPI NamedGetDispPlatformNew() {
  return GetDispPlatformNew();
}
CHAR16* EFIAPI NamedGetDispVersionNew() {
  return GetDispVersionNew();
}
BOOLEAN EFIAPI NamedSetBvdtInfoFd(UINT8* Image, UINT32 ImageSize) {
  return SetBvdtInfo_FD(Image, ImageSize);
}
VOID EFIAPI NamedGetBvdtInfoFd(CHAR16** Platform, CHAR16** Version) {
  GetBvdtInfo_FD(Platform, Version);
}
BOOLEAN EFIAPI NamedSetCommandEdt(CHAR16* Command) {
  return SetCommand_Edt(Command);
}
BOOLEAN EFIAPI NamedGetEnableStatusEdt() {
  return GetEnableStatus_Edt();
}
BOOLEAN EFIAPI NamedProcUpdCommandEdt() {
  return ProcUpdCommand_Edt();
}
VOID EFIAPI NamedSetCmdLineArgument(UINTN Count, CHAR16** Arguments) {
  SetCmdLineArgument(Count, Arguments);
}
BOOLEAN EFIAPI NamedGetArguFilterStatusPkg(CHAR8* Allowed) {
  return GetArguFilterStatus_Pkg(Allowed);
}

// Derived from the row type, so that filling and comparing follow the size of the name field.
constexpr UINTN kNameChars = sizeof(NAMED_ENTRY::Name) / sizeof(CHAR16);

// Drops the function's type, so nothing checks a later call: the caller must cast the pointer back
// to the exact EFIAPI signature of the entry.
VOID* Fn(auto* Function) {
  return reinterpret_cast<VOID*>(Function);
}

// A cursor over the caller's table. Written is both the count of filled rows and the index of the
// next one, and it never exceeds Rows.
struct TABLE_WRITER {
  NAMED_ENTRY* Table;
  UINTN Rows;
  UINTN Written;
};

// Appends one row (name cut to 63 characters) while the table has room.
void AddRow(TABLE_WRITER* Writer, const char16_t* Name, VOID* Function) {
  // A full table drops the row silently, so Written counts the rows stored, not the rows that were
  // offered.
  if (Writer->Written >= Writer->Rows) return;
  NAMED_ENTRY& row = Writer->Table[Writer->Written++];
  // Clearing the whole field first supplies the NUL, because the copy below stops one character
  // short of the end.
  for (UINTN k = 0; k < kNameChars; ++k) row.Name[k] = 0;
  for (UINTN k = 0; k + 1 < kNameChars && Name[k] != 0; ++k) row.Name[k] = Name[k];
  row.Function = Function;
}

// Only the ASCII letters a to z change; other characters must match exactly.
CHAR16 ToUpper(CHAR16 c) {
  return (c >= 'a' && c <= 'z') ? static_cast<CHAR16>(c - 'a' + 'A') : c;
}

// Name equals the row's name (NUL-terminated within the row) when A-Z are
// compared without case.
BOOLEAN NameMatches(const CHAR16* Name, const CHAR16* RowName) {
  // The first difference ends the loop, so Name is not read past its own NUL. "driverinit" matches
  // "DriverInit", while "DriverIni" fails at index 9, where its NUL meets 't'.
  for (UINTN i = 0; i < kNameChars; ++i) {
    if (ToUpper(Name[i]) != ToUpper(RowName[i])) return FALSE;
    // The characters are equal here, so a NUL in the row means that both names end at this place.
    if (RowName[i] == 0) return TRUE;
  }
  return FALSE;
}

}  // namespace

// Returns the rows stored, the terminating row included: 20 names and the terminator give 21. A
// smaller table loses the last rows first, starting with the terminator, so a caller that walks to
// the null function needs room for all of them.
UINTN BuildNamedEntryTable(NAMED_ENTRY* Table, UINTN Rows) {
  if (Table == nullptr) return 0;
  TABLE_WRITER w = {Table, Rows, 0};
  AddRow(&w, u"DriverInit", Fn(NamedDriverInit));
  AddRow(&w, u"SetShellCurDir", Fn(NamedSetShellCurDir));
  AddRow(&w, u"SetEnableDbgLog", Fn(NamedSetEnableDbgLog));
  AddRow(&w, u"LoadFileToBuffer", Fn(NamedLoadFileToBuffer));
  AddRow(&w, u"BufferToFile", Fn(NamedBufferToFile));
  AddRow(&w, u"SetApplicationName", Fn(NamedSetApplicationName));
  AddRow(&w, u"SetPackageStatus", Fn(NamedSetPackageStatus));
  AddRow(&w, u"GetPackageStatus", Fn(NamedGetPackageStatus));
  AddRow(&w, u"SetForceit_Orla", Fn(NamedSetForceitOrla));
  AddRow(&w, u"SetForcetype_Orla", Fn(NamedSetForcetypeOrla));
  AddRow(&w, u"SetNopause_Orla", Fn(NamedSetNopauseOrla));
  AddRow(&w, u"GetDispPlatformNew", Fn(NamedGetDispPlatformNew));
  AddRow(&w, u"GetDispVersionNew", Fn(NamedGetDispVersionNew));
  AddRow(&w, u"SetBvdtInfo_FD", Fn(NamedSetBvdtInfoFd));
  AddRow(&w, u"GetBvdtInfo_FD", Fn(NamedGetBvdtInfoFd));
  AddRow(&w, u"SetCommand_Edt", Fn(NamedSetCommandEdt));
  AddRow(&w, u"GetEnableStatus_Edt", Fn(NamedGetEnableStatusEdt));
  AddRow(&w, u"ProcUpdCommand_Edt", Fn(NamedProcUpdCommandEdt));
  AddRow(&w, u"SetCmdLineArgument", Fn(NamedSetCmdLineArgument));
  AddRow(&w, u"GetArguFilterStatus_Pkg", Fn(NamedGetArguFilterStatusPkg));
  AddRow(&w, u"", nullptr);  // the terminating row
  return w.Written;
}

VOID* EFIAPI GetNamedEntry(CHAR16* Name) {
  if (Name != nullptr) {
    // The extra row holds the terminator that stops the loop below. A new name needs
    // kNamedEntryCount raised with it, or the terminator no longer fits. The table may live on the
    // stack because only a function address leaves this call.
    NAMED_ENTRY table[kNamedEntryCount + 1];
    BuildNamedEntryTable(table, kNamedEntryCount + 1);
    for (const NAMED_ENTRY* row = table; row->Function != nullptr; ++row) {
      if (NameMatches(Name, row->Name)) return row->Function;
    }
  }
  LogMessage(4,
             WSTR("===== Critical Warning =====\r\n\r\nnot found ptr (%s)\r\n\r\n"
                  "============================\r\n"),
             Name);
  // An unknown name and a null Name both end here, so the caller must test the result before
  // calling it.
  return nullptr;
}
