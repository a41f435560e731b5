#include "shell/flash_shell_main.h"

#include "base/bytes.h"
#include "base/pool.h"
#include "base/strings.h"
#include "console/print.h"
#include "console/efi_globals.h"
#include "flash_core_protocol.h"
#include "launcher/driver_loader.h"
#include "shell/shell_environment.h"
#include "shell/shell_options.h"
#include "shell/shell_package.h"
#include "shell/shell_screen.h"

FUNCTIONAL_SWITCH m_sShellSwitch = {};

namespace {

// The option part handed to the core's filter check: at most 511
// characters are examined there.
constexpr UINTN kOptionLineChars = 512;
// The switch's log file name field: 255 characters and a NUL.
constexpr UINTN kLogFileNameChars = sizeof(FUNCTIONAL_SWITCH::LogFileName) / sizeof(CHAR16);
// The refused token the filter check reports: 11 characters and a NUL.
constexpr UINTN kRefusedTokenChars = 12;

typedef VOID(EFIAPI* NAMED_ORLA_SWITCH)(VOID);

// The core's named entries the tool calls; NULL when the core lacks one.
struct CORE_ENTRIES {
  FLASH_NAMED_DRIVER_INIT DriverInit;
  FLASH_NAMED_SET_SHELL_CUR_DIR SetShellCurDir;
  FLASH_NAMED_LOAD_FILE_TO_BUFFER LoadFileToBuffer;
  FLASH_NAMED_BUFFER_TO_FILE BufferToFile;
};

template <typename T>
T Entry(FLASH_CORE_PROTOCOL* Core, const char16_t* Name) {
  if (Core->GetNamedEntry == nullptr) return nullptr;
  return (T)Core->GetNamedEntry((CHAR16*)Name);
}

CORE_ENTRIES FindEntries(FLASH_CORE_PROTOCOL* Core) {
  CORE_ENTRIES e = {};
  e.DriverInit = Entry<FLASH_NAMED_DRIVER_INIT>(Core, u"DriverInit");
  e.SetShellCurDir = Entry<FLASH_NAMED_SET_SHELL_CUR_DIR>(Core, u"SetShellCurDir");
  e.LoadFileToBuffer = Entry<FLASH_NAMED_LOAD_FILE_TO_BUFFER>(Core, u"LoadFileToBuffer");
  e.BufferToFile = Entry<FLASH_NAMED_BUFFER_TO_FILE>(Core, u"BufferToFile");
  return e;
}

// The input file, read through the core's file services (the shell's
// current directory on the first file system).
struct INPUT_FILE {
  UINT8* Data;
  UINT32 Size;
};

// Where the settings came from.
enum SETTINGS_SOURCE {
  kSettingsFromVariable,
  kSettingsFromPackage,
  kSettingsFromDirectory,
  kSettingsCarried
};

// The one-shot settings variable, which the core reads (and deletes) in
// place of any settings text when it exists: "FlashINISettings",
// {382AF2BB-FFFF-ABCD-AAEE-CCE099338877}.
const EFI_GUID kSettingsVariableGuid = {
    0x382AF2BB, 0xFFFF, 0xABCD, {0xAA, 0xEE, 0xCC, 0xE0, 0x99, 0x33, 0x88, 0x77}};

BOOLEAN SettingsVariableExists() {
  if (gRT == nullptr) return FALSE;
  EFI_GUID Guid = kSettingsVariableGuid;
  UINT32 Attributes = 0;
  UINTN Size = 0;
  return gRT->GetVariable(WSTR("FlashINISettings"), &Guid, &Attributes, &Size, nullptr) ==
                 EFI_BUFFER_TOO_SMALL
             ? TRUE
             : FALSE;
}

// Reads FILE. One line and FALSE when it cannot be opened or read, or is
// empty: nothing is flashed then.
BOOLEAN LoadInputFile(const CORE_ENTRIES* Entries, const CHAR16* Name, INPUT_FILE* File) {
  File->Data = nullptr;
  File->Size = 0;
  if (Entries->LoadFileToBuffer == nullptr) {
    Print(WSTR("Error: the flash core cannot read files\r\n"));
    return FALSE;
  }
  UINT8* Data = nullptr;
  UINT32 Size = 0;
  if (!Entries->LoadFileToBuffer((CHAR16*)Name, &Data, &Size) || Data == nullptr) {
    FreePoolIfSet(gBS, Data);
    Print(WSTR("Error: cannot read the file %s\r\n"), Name);
    return FALSE;
  }
  if (Size == 0) {
    gBS->FreePool(Data);
    Print(WSTR("Error: the file %s is empty\r\n"), Name);
    return FALSE;
  }
  File->Data = Data;
  File->Size = Size;
  return TRUE;
}

// Slot 12 (defaults into the tool's copy), then slot 4 with the settings
// text: the package's settings block, else Platform.ini of the current
// directory when there is one, otherwise the one the core carries (slot 7).
// The core takes the settings variable instead when it exists.
BOOLEAN LoadSettings(FLASH_CORE_PROTOCOL* Core, const CORE_ENTRIES* Entries,
                     const SHELL_PACKAGE* Package, SETTINGS_SOURCE* Source) {
  m_sShellSwitch.Revision = kFunctionalSwitchRevision;
  Core->InitFunctionalSwitch(&m_sShellSwitch, FALSE);

  UINT8* Text = nullptr;
  UINT32 TextSize = 0;
  if (CopyShellPackageSettings(Package, &Text, &TextSize)) {
    *Source = kSettingsFromPackage;
  } else if (Entries->LoadFileToBuffer != nullptr &&
             Entries->LoadFileToBuffer(WSTR("Platform.ini"), &Text, &TextSize) && Text != nullptr) {
    *Source = kSettingsFromDirectory;
  } else {
    FreePoolIfSet(gBS, Text);
    Text = nullptr;
    VOID* Carried = nullptr;
    UINTN CarriedSize = 0;
    const BOOLEAN Copied = Core->CopySettingsImage(&Carried, &CarriedSize);
    if (!Copied || Carried == nullptr || CarriedSize > 0xFFFFFFFF) {
      FreePoolIfSet(gBS, Carried);
      return FALSE;
    }
    Text = (UINT8*)Carried;
    TextSize = (UINT32)CarriedSize;
    *Source = kSettingsCarried;
  }
  if (SettingsVariableExists()) *Source = kSettingsFromVariable;
  UINT32 Size = TextSize;
  Core->LoadSettings((CHAR8*)Text, &Size);
  gBS->FreePool(Text);
  return TRUE;
}

// The debug log deletes and rewrites the file the settings name: never the
// file to flash or the settings file the tool used. One line and FALSE for
// such a name, before anything is flashed.
BOOLEAN LogNameIsFree(const FUNCTIONAL_SWITCH* Switch, const CHAR16* FileName,
                      SETTINGS_SOURCE Source) {
  if (Switch->EnableLog == 0) return TRUE;
  // An aligned copy of the packed field.
  CHAR16 Name[kLogFileNameChars];
  CopyBytes(Name, (const UINT8*)Switch + offsetof(FUNCTIONAL_SWITCH, LogFileName), sizeof(Name));
  Name[kLogFileNameChars - 1] = 0;
  if (FileName != nullptr && StringEqualIgnoringCase(Name, FileName)) {
    Print(WSTR("Error: [Log_file] FileName %s is the file to flash; nothing was flashed\r\n"),
          Name);
    return FALSE;
  }
  if (Source == kSettingsFromDirectory && StringEqualIgnoringCase(Name, WSTR("Platform.ini"))) {
    Print(WSTR("Error: [Log_file] FileName %s is the settings file; nothing was flashed\r\n"),
          Name);
    return FALSE;
  }
  return TRUE;
}

// The front-end options of the Orla platforms, set through their entries.
BOOLEAN ApplyOrlaOptions(FLASH_CORE_PROTOCOL* Core, const SHELL_COMMAND* Command) {
  struct {
    BOOLEAN Wanted;
    const char16_t* Entry;
  } const Options[] = {{Command->Forceit, u"SetForceit_Orla"},
                       {Command->Forcetype, u"SetForcetype_Orla"},
                       {Command->Nopause, u"SetNopause_Orla"}};
  for (const auto& Option : Options) {
    if (!Option.Wanted) continue;
    auto Set = Entry<NAMED_ORLA_SWITCH>(Core, Option.Entry);
    if (Set == nullptr) {
      Print(WSTR("Error: the flash core has no entry %s\r\n"), (CHAR16*)Option.Entry);
      return FALSE;
    }
    Set();
  }
  return TRUE;
}

// -g: the current BIOS (slot 11) into FILE.
EFI_STATUS SaveCurrentBios(FLASH_CORE_PROTOCOL* Core, const CORE_ENTRIES* Entries,
                           const CHAR16* Name) {
  UINT32 Size = 0;
  if (!Core->GetOnboardBiosImage(nullptr, &Size) || Size == 0) {
    Print(WSTR("Error: cannot read the current BIOS\r\n"));
    return EFI_UNSUPPORTED;
  }
  UINT8* Rom = (UINT8*)AllocateZeroedPool(gBS, EfiBootServicesData, Size);
  if (Rom == nullptr) {
    Print(WSTR("Error: no memory for the current BIOS (%d bytes)\r\n"), Size);
    return EFI_OUT_OF_RESOURCES;
  }
  UINT32 ReadSize = Size;
  EFI_STATUS Status = EFI_SUCCESS;
  if (!Core->GetOnboardBiosImage(Rom, &ReadSize) || ReadSize == 0 || ReadSize > Size) {
    Print(WSTR("Error: cannot read the current BIOS\r\n"));
    Status = EFI_UNSUPPORTED;
  } else if (Entries->BufferToFile == nullptr ||
             !Entries->BufferToFile((CHAR16*)Name, Rom, ReadSize)) {
    Print(WSTR("Error: cannot write the file %s\r\n"), Name);
    Status = EFI_DEVICE_ERROR;
  } else if (Core->GetMeLockStatus()) {
    // The firmware answered the ME region's reads as locked: FILE holds FFh
    // there, and restoring it would wipe the ME. The file stays, for what
    // else it holds, but the run fails so that no script takes it for a
    // full backup.
    Print(WSTR("Warning: the ME region is locked: its bytes in %s are not the ROM's (FFh); "
               "%s is no full backup (%d bytes written)\r\n"),
          Name, Name, ReadSize);
    Status = EFI_ACCESS_DENIED;
  } else {
    Print(WSTR("Current BIOS saved to %s (%d bytes)\r\n"), Name, ReadSize);
  }
  gBS->FreePool(Rom);
  return Status;
}

// Everything between loading the core and unloading it.
EFI_STATUS RunWithCore(EFI_HANDLE ImageHandle, UINTN Argc, CHAR16** Argv) {
  EFI_GUID CoreGuid = FLASH_CORE_PROTOCOL_GUID;
  FLASH_CORE_PROTOCOL* Core = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&CoreGuid, nullptr, (VOID**)&Core);
  if (!EFI_ERROR(Status) && Core == nullptr) Status = EFI_NOT_FOUND;
  if (EFI_ERROR(Status)) {
    Print(WSTR("Error: the flash core's protocol is missing - %r\r\n"), Status);
    return Status;
  }
  m_pFlashCore = Core;
  const CORE_ENTRIES Entries = FindEntries(Core);

  const CHAR16* CurrentDirectory = GetShellCurrentDirectory(ImageHandle);
  if (Entries.SetShellCurDir != nullptr && CurrentDirectory != nullptr)
    Entries.SetShellCurDir((CHAR16*)CurrentDirectory);
  Core->SetFileAccessCallback(RunShellCommandLine);

  if (!ShellHidesIdentity(Argc, Argv)) ShowShellHeader(Core);
  // The initialisation's result decides below, once the command line and
  // the file have been checked: usage and input errors are reported on any
  // machine, and nothing reaches the firmware without a successful one.
  const EFI_STATUS InitStatus =
      Entries.DriverInit != nullptr ? Entries.DriverInit() : EFI_NOT_FOUND;

  // The options the firmware permits (slot 19).
  CHAR16 OptionLine[kOptionLineChars];
  if (!BuildShellOptionLine(Argc, Argv, OptionLine, kOptionLineChars)) {
    Print(WSTR("Error: the options are too long\r\n"));
    return EFI_INVALID_PARAMETER;
  }
  CHAR16 Refused[kRefusedTokenChars] = {};
  if (!Core->ChkFilterTblArgv(OptionLine, Refused)) {
    Refused[kRefusedTokenChars - 1] = 0;
    Print(WSTR("Error: invalid option - %s\r\n"), Refused);
    Core->DisplayUsage();
    return EFI_INVALID_PARAMETER;
  }

  // A first reading of the command line on a blank record checks it and
  // tells what is asked before the settings are read, so that a usage or
  // command-line error leaves the one-shot settings variable to the next
  // run.
  FUNCTIONAL_SWITCH Scratch = {};
  Scratch.Revision = kFunctionalSwitchRevision;
  SHELL_COMMAND Command = {};
  CHAR16 Error[kShellErrorChars] = {};
  if (!ApplyShellOptions(Argc, Argv, &Scratch, &Command, Error)) {
    Error[kShellErrorChars - 1] = 0;
    Print(WSTR("%s\r\n"), Error);
    return EFI_INVALID_PARAMETER;
  }
  if (Command.AlpNote)
    Print(WSTR("-ALP: ALP comes from Platform.ini [ForceFlash] ALP and the firmware's policy\r\n"));
  const BOOLEAN QueryOnly = Scratch.QueryProtectMap == 1 || Scratch.QueryRegionMap == 1;
  // A package (the running application, or FILE) is read and checked here;
  // a running package started without arguments flashes its own image.
  SHELL_PACKAGE Package = {};
  INPUT_FILE File = {};
  if (!Command.SaveBios && (!Command.ShowUsage || Argc == 1) &&
      (Command.FileName != nullptr || !QueryOnly) &&
      !OpenShellPackage(Core, Argv[0], Command.FileName, &Package, &File.Data, &File.Size))
    return EFI_VOLUME_CORRUPTED;
  if (Command.ShowUsage && !Package.Active) {
    Core->DisplayUsage();
    return EFI_SUCCESS;
  }
  if (Command.FileName == nullptr && !QueryOnly && !Package.Active) {
    Print(
        WSTR("Error: no input file given (usage: FlashShell.efi FILE [options], -? for help)\r\n"));
    return EFI_INVALID_PARAMETER;
  }

  if (Command.SaveBios) {
    // The core's file write keeps the bytes of a longer file beyond what it
    // writes, so an existing file is never written over.
    if (Entries.LoadFileToBuffer == nullptr || Entries.BufferToFile == nullptr) {
      Print(WSTR("Error: the flash core cannot write files\r\n"));
      return EFI_UNSUPPORTED;
    }
    if (Entries.LoadFileToBuffer((CHAR16*)Command.FileName, nullptr, nullptr)) {
      Print(WSTR("Error: the file %s already exists; nothing was saved\r\n"), Command.FileName);
      return EFI_ACCESS_DENIED;
    }
  } else if (Command.FileName != nullptr && File.Data == nullptr) {
    if (!LoadInputFile(&Entries, Command.FileName, &File)) return EFI_NOT_FOUND;
  }

  // Settings, then the options over them (slots 17 and 13).
  SETTINGS_SOURCE Source = kSettingsCarried;
  if (!LoadSettings(Core, &Entries, &Package, &Source)) {
    FreePoolIfSet(gBS, File.Data);
    Print(WSTR("Error: Load settings failed!\r\n"));
    return EFI_UNSUPPORTED;
  }
  Print(Source == kSettingsFromVariable
            ? WSTR("Settings: the FlashINISettings variable (read once, then deleted)\r\n")
        : Source == kSettingsFromPackage ? WSTR("Settings: the package's Platform.ini\r\n")
        : Source == kSettingsFromDirectory
            ? WSTR("Settings: Platform.ini of the current directory\r\n")
            : WSTR("Settings: the tool's own Platform.ini\r\n"));
  Core->GetFunctionalSwitch(&m_sShellSwitch);
  if (!LogNameIsFree(&m_sShellSwitch, Command.FileName, Source)) {
    FreePoolIfSet(gBS, File.Data);
    return EFI_INVALID_PARAMETER;
  }
  if (!ApplyShellOptions(Argc, Argv, &m_sShellSwitch, &Command, Error)) {
    FreePoolIfSet(gBS, File.Data);
    Error[kShellErrorChars - 1] = 0;
    Print(WSTR("%s\r\n"), Error);
    return EFI_INVALID_PARAMETER;
  }
  Core->SetFunctionalSwitch(&m_sShellSwitch);
  if (!ApplyOrlaOptions(Core, &Command)) {
    FreePoolIfSet(gBS, File.Data);
    return EFI_UNSUPPORTED;
  }

  if (EFI_ERROR(InitStatus)) {
    FreePoolIfSet(gBS, File.Data);
    Print(WSTR("Error: flash interface not initialised - %r. Nothing was flashed.\r\n"),
          InitStatus);
    return InitStatus;
  }

  if (Command.SaveBios) return SaveCurrentBios(Core, &Entries, Command.FileName);
  if (!TakeShellPackageImage(Core, &Package, &m_sShellSwitch, &File.Data, &File.Size)) {
    FreePoolIfSet(gBS, File.Data);
    return EFI_NOT_FOUND;
  }
  // AC and battery as the settings require before a flash (slot 28 shows
  // the box); on Orla boards -forceit skips it. A map query writes nothing.
  if (!QueryOnly && !Core->CheckPwrStatus()) {
    FreePoolIfSet(gBS, File.Data);
    Print(WSTR("Error: the power supply does not allow flashing; nothing was flashed\r\n"));
    return EFI_ABORTED;
  }

  // The input's model and version (slot 2), as the launcher takes them,
  // for the checks of slot 0 (the common-flash check hands them to the
  // firmware). An input without a BVDT, a region image, leaves what the
  // core holds.
  if (File.Data != nullptr) {
    CHAR16 NewInfo[2 * kNewPlatformInfoChars];
    Core->GetNewPlatformInfo(File.Data, File.Size, NewInfo);
  }
  if (!Core->InitialSmi()) {
    FreePoolIfSet(gBS, File.Data);
    Print(WSTR("Error: Update BIOS Failed!\r\n"));
    return EFI_UNSUPPORTED;
  }
  // The package's EDT data goes to the firmware once the tool's own checks
  // have passed, right before the flash.
  const BOOLEAN EdtSent = Package.EdtQueued;
  if (!SendShellPackageEdt(Core, &Package)) {
    FreePoolIfSet(gBS, File.Data);
    Core->FuncOlmic_16h(1, 0);
    return EFI_ABORTED;
  }
  ResetShellProgress();
  Core->SetProgressCallback(ShowShellProgress);
  Status = Core->RunShellFlash(File.Data, File.Size);
  Core->SetProgressCallback(nullptr);
  FreePoolIfSet(gBS, File.Data);
  if (EFI_ERROR(Status)) {
    Print(WSTR("\r\nError: Update BIOS Failed!\r\n"));
    if (EdtSent)
      Print(
          WSTR("The package's EDT data had been sent to the firmware before the update "
               "failed.\r\n"));
    return Status;
  }
  // A map query flashes nothing.
  if (m_sShellSwitch.QueryProtectMap != 1 && m_sShellSwitch.QueryRegionMap != 1)
    ShowShellProgressDone();
  // An exit code the core stored (slot 23) fails a flash that succeeded.
  return Core->GetExitStatus();
}

}  // namespace

EFI_STATUS FlashShellMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  InitEfiGlobals(ImageHandle, SystemTable);
  if (gST == nullptr || gBS == nullptr) return EFI_INVALID_PARAMETER;

  UINTN Argc = 0;
  CHAR16** Argv = nullptr;
  if (!GetShellArguments(ImageHandle, &Argc, &Argv)) {
    Print(WSTR("Error: FlashShell.efi runs in the UEFI Shell (no command line found)\r\n"));
    return EFI_UNSUPPORTED;
  }

  EFI_STATUS Result = EFI_SUCCESS;
  UINTN Stage = 0;
  EFI_STATUS Status = LoadDriverFromBuffer(ImageHandle, &Stage);
  if (EFI_ERROR(Status)) {
    PrintLoadStageMessage(Stage, Status);
    Result = Status;
  } else {
    Result = RunWithCore(ImageHandle, Argc, Argv);
  }

  // The core is unloaded on every path once it was loaded; a failure to
  // unload fails a run that had succeeded.
  if (m_hFlashCoreImage != nullptr) {
    Status = gBS->UnloadImage(m_hFlashCoreImage);
    if (EFI_ERROR(Status)) {
      Print(WSTR("UnloadImage() Failed! %r\r\n"), Status);
      if (!EFI_ERROR(Result)) Result = Status;
    }
  }
  m_hFlashCoreImage = nullptr;
  m_pFlashCore = nullptr;
  return Result;
}
