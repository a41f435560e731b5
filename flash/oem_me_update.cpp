#include "flash/oem_me_update.h"

#include "base/strings.h"
#include "console/file_access.h"
#include "console/format.h"
#include "console/log.h"
#include "console/print.h"
#include "console/efi_globals.h"
#include "image/package.h"
#include "settings/ini_settings.h"

namespace {

constexpr UINTN kSettingChars = sizeof(INI_SETTINGS::szUpdateOemMeFileName);
constexpr UINTN kCommandLineChars = 2048 / sizeof(CHAR16);  // 1023 characters

// Characters the UEFI Shell gives a meaning of its own (pipes, redirection,
// variables, escapes, comments, quoting); a setting holding one would change
// what the command line does.
BOOLEAN HasShellSpecialChar(const CHAR8* Text) {
  for (UINTN i = 0; Text[i] != 0; ++i) {
    switch (Text[i]) {
      case '|':
      case '>':
      case '<':
      case '%':
      case '^':
      case '#':
      case '"':
        return TRUE;
      default:
        break;
    }
  }
  return FALSE;
}

BOOLEAN Leave(const CHAR16* Trace, BOOLEAN Result) {
  TraceLeave(Trace);
  return Result;
}

}  // namespace

BOOLEAN ProcUpdOemME_extern() {
  CHAR8* meFile = g_sIniSettings.szUpdateOemMeFileName;
  const CHAR8* command = g_sIniSettings.szUpdateOemMeCommand;
  if (meFile[0] == 0) {
    LogMessage(4, WSTR("[UpdateOEMME] disable\r\n"));
    return TRUE;
  }

  TraceEnter(WSTR("ProcUpdOemME_extern"));
  const BOOLEAN packaged = GetPackageStatus();
  CHAR8 toolNameA[] = "FwUpdLcl.efi";
  const CHAR16* toolName = WSTR("FwUpdLcl.efi");

  // The settings go into a shell command line and name files the core
  // unpacks and deletes: refuse them before anything is unpacked or run.
  const UINTN meLength = StringLengthBounded(meFile, kSettingChars);
  const UINTN commandLength = StringLengthBounded(command, kSettingChars);
  if (meLength >= kSettingChars || commandLength >= kSettingChars) {
    LogMessage(4, WSTR("[UpdateOEMME] setting not terminated\r\n"));
    Print(WSTR("Warning! - [UpdateOEMME] setting too long.\r\n"));
    return Leave(WSTR("ProcUpdOemME_extern (Setting too long)"), FALSE);
  }
  if (!IsPlainFileNameA(meFile)) {
    LogMessage(4, WSTR("[UpdateOEMME] MEFileName (%a) is not a plain file name\r\n"), meFile);
    Print(WSTR("Warning! - ME File (%a) is not a plain file name.\r\n"), meFile);
    return Leave(WSTR("ProcUpdOemME_extern (ME file name not plain)"), FALSE);
  }
  const BOOLEAN badName = HasShellSpecialChar(meFile);
  if (badName || HasShellSpecialChar(command)) {
    const CHAR8* key = badName ? (const CHAR8*)"MEFileName" : (const CHAR8*)"Command";
    LogMessage(4, WSTR("[UpdateOEMME] %a holds a shell special character\r\n"), key);
    Print(WSTR("Warning! - [UpdateOEMME] %a holds a character the shell treats specially.\r\n"),
          key);
    return Leave(WSTR("ProcUpdOemME_extern (Shell special character)"), FALSE);
  }
  // "FwUpdLcl.efi -f <file> <command>" must fit whole: a cut command line
  // would run something else.
  const UINTN lineLength = 12 + 4 + meLength + 1 + commandLength;
  if (lineLength >= kCommandLineChars) {
    LogMessage(4, WSTR("[UpdateOEMME] command line too long (%d characters)\r\n"),
               static_cast<int>(lineLength));
    Print(WSTR("Warning! - ME update command line too long.\r\n"));
    return Leave(WSTR("ProcUpdOemME_extern (Command line too long)"), FALSE);
  }
  if (m_pfnFileAccess == nullptr) {
    LogMessage(4, WSTR("[UpdateOEMME] no shell command service set\r\n"));
    Print(WSTR("Warning! - ME update cannot run: no shell command service.\r\n"));
    return Leave(WSTR("ProcUpdOemME_extern (No file access callback)"), FALSE);
  }

  CHAR16 meFileW[kSettingChars];
  FormatW(meFileW, kSettingChars, WSTR("%a"), meFile);

  if (packaged) {
    // The unpacked files are deleted after the run: a file of the user's
    // under either name would be lost.
    const CHAR16* names[] = {toolName, meFileW};
    for (const CHAR16* name : names) {
      if (!LoadFileToBuffer(name, nullptr, nullptr)) continue;
      LogMessage(4, WSTR("[UpdateOEMME] %s exists in the current directory\r\n"), name);
      Print(WSTR("Warning! - a file %s is in the current directory; the ME update from the "
                 "package would replace it.\r\n"),
            name);
      return Leave(WSTR("ProcUpdOemME_extern (File of that name exists)"), FALSE);
    }
    if (!GetResourceFile(toolNameA)) {
      Print(WSTR("Warning! - utility (%a) not found in current package.\r\n"), toolNameA);
      return Leave(WSTR("ProcUpdOemME_extern (Utility not in package)"), FALSE);
    }
    if (!GetResourceFile(meFile)) {
      Print(WSTR("Warning! - ME File (%a) not found in current package.\r\n"), meFile);
      DeleteFileByName(toolName);  // do not leave the unpacked tool behind
      return Leave(WSTR("ProcUpdOemME_extern (ME file not in package)"), FALSE);
    }
  }

  CHAR16 commandLine[kCommandLineChars];
  FormatW(commandLine, kCommandLineChars, WSTR("%s -f %a %a"), toolName, meFile, command);
  LogMessage(4, WSTR("exec (%s)\r\n"), commandLine);

  if (!LoadFileToBuffer(toolName, nullptr, nullptr)) {
    LogMessage(4, WSTR("utility %s (not found)\r\n"), toolName);
    Print(WSTR("Warning! - utility %s not found.\r\n"), toolName);
    if (packaged) DeleteFileByName(meFileW);
    return Leave(WSTR("ProcUpdOemME_extern (Utility not found)"), FALSE);
  }

  DeleteFileByName(WSTR("error.log"));
  // The front-end runs the tool and returns when it has finished; only
  // "error.log" tells how it went.
  m_pfnFileAccess(commandLine);

  if (packaged) {
    DeleteFileByName(toolName);
    DeleteFileByName(meFileW);
  }

  UINT8* errorText = nullptr;
  UINT32 errorSize = 0;
  if (LoadFileToBuffer(WSTR("error.log"), &errorText, &errorSize)) {
    // The buffer holds a zero behind the content, so an empty file reads as
    // an empty text; otherwise the last byte (the line end) is dropped.
    if (errorSize > 0) errorText[errorSize - 1] = 0;
    Print(WSTR("\n ===== Warning (%s) ========\r\n  %a\n ==========\r\n"), toolName, errorText);
    gBS->FreePool(errorText);
    return Leave(WSTR("ProcUpdOemME_extern (error.log found)"), FALSE);
  }

  Print(WSTR("\n\n"));
  return Leave(WSTR("ProcUpdOemME_extern"), TRUE);
}
