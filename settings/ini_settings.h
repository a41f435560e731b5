// Every Platform.ini value the core reads: the settings loader fills this
// record from the settings text in force, the command filter may force
// some of its values, and the transfer into the functional switch reads it.
// Values the switch does not carry (texts, lists, the battery bound and a
// few flags) are read from here by the modules that need them.
//
// Numbers are UINT32, flags UINT8 (0 or 1). Texts are NUL-terminated ASCII
// of at most 1023 characters; empty means no value was found. Numbered keys
// are arrays indexed by their number: szErrorMsg[n] holds "ErrorMsg%02x"
// for n = 0x00 to 0x13, szMultiFd[n] "FD#%02d" for n = 0 to 99, and
// szPlatformName[n] / szPlatformVersion[n] "PlatformName%d" / "Version%d"
// for n = 1 to 20 (entry 0 of those two stays empty).
#pragma once

#include "uefi.h"

constexpr UINT32 kIniTextBytes = 1024;
constexpr UINT32 kIniErrorMsgCount = 0x14;       // ErrorMsg00 to ErrorMsg13
constexpr UINT32 kIniMultiFdCount = 100;         // FD#00 to FD#99
constexpr UINT32 kIniPlatformListCount = 20;     // PlatformName1.. / Version1..20
constexpr UINT32 kIniForceFlashTypeCount = 255;  // Type#00 to Type#fe

struct INI_SETTINGS {
  // [CommonFlash]
  UINT8 byCommonFlash;                                 // the section header is present
  CHAR8 szSwitchString[kIniTextBytes];                 // SwitchString
  CHAR8 szErrorMsg[kIniErrorMsgCount][kIniTextBytes];  // ErrorMsg00..13 (hex)

  // [MULTI_FD]
  UINT32 dwMultiFdFlag;                              // Flag
  CHAR8 szMultiFd[kIniMultiFdCount][kIniTextBytes];  // FD#00..99

  // [AC_Adapter]
  UINT32 dwAcAdapterFlag;                    // Flag
  UINT32 dwBatteryCheck;                     // BatteryCheck
  UINT32 dwBatteryBound;                     // BatteryBound (255: the firmware's bound)
  CHAR8 szLauncherAcWarning[kIniTextBytes];  // LauncherAcWarning: message name, not reset
  CHAR8 szSecurityAcWarning[kIniTextBytes];  // SecurityAcWarning: message name, not reset

  // [Platform_Check]
  UINT32 dwPlatformCheckFlag;                                      // Flag
  CHAR8 szPlatformName[kIniPlatformListCount + 1][kIniTextBytes];  // PlatformName1..20

  // [PlatformVersion]
  UINT32 dwPlatformVersionFlag;                                       // Flag
  CHAR8 szPlatformVersion[kIniPlatformListCount + 1][kIniTextBytes];  // Version1..20

  // [Bios_Version_Check]
  UINT32 dwBiosVersionCheckFlag;                   // Flag
  UINT8 byCheckByBios;                             // CheckByBios
  CHAR8 szCheckByBiosErrorMessage[kIniTextBytes];  // CheckByBiosErrorMessage, quotes removed

  // [BIOSVersionFormat]
  UINT8 byBiosVfEnable;                  // BIOSVFEnable
  CHAR8 szVersionFormat[kIniTextBytes];  // VersionFormat

  // [FlashComplete]
  UINT32 dwFlashCompleteAction;         // Action: 2 reboot, 1 shutdown
  UINT8 byFlashCompletePause;           // Pause (0 or 1)
  CHAR8 szPauseWarning[kIniTextBytes];  // PauseWarning: message name, not reset

  // [FlashSecureBIOSOverride]
  UINT8 byEnableFlashSecureBiosOverride;   // EnableFlashSecureBIOSOverride
  UINT32 dwFlashSecureBiosOverrideAction;  // Action

  // [ForceFlash]
  UINT8 byForceFlashAll;           // ALL
  UINT8 byForceFlashBbPei;         // BB_PEI, type table entry 0x00
  UINT8 byForceFlashCpuMicrocode;  // CPU_Microcode, entry 0x01
  UINT8 byForceFlashVariable;      // Variable, entry 0x02
  UINT8 byForceFlashDxe;           // DXE, entry 0x03
  UINT8 byForceFlashEc;            // EC, entry 0x04
  UINT8 byForceFlashLogo;          // Logo, entry 0x05
  UINT8 byForceFlashPassword;      // Password, entry 0x0F
  UINT8 byForceFlashOemNvs;        // OEM_NVS, entry 0x10
  // Indexed by ROM-map area type: the named keys above, then Type#00..fe
  // (a Type# key only ever sets its entry).
  UINT8 byForceFlashType[kIniForceFlashTypeCount];
  UINT8 byForceFlashAlp;  // ALP

  // [Region]
  UINT8 byRegionBios;          // BIOS
  UINT8 byRegionGbE;           // GbE
  UINT8 byRegionMe;            // ME
  UINT8 byRegionDesc;          // DESC
  UINT8 byRegionPlatformData;  // Platform_Data

  // [UpdateEC]
  UINT8 byEcProgressBar;                 // Progress_Bar
  CHAR8 szEcDockWarning[kIniTextBytes];  // EC_DockWarning: message name, not reset
  UINT8 byEcIgnore21h;                   // Ignore_21h

  // [UpdateOEMME]
  CHAR8 szUpdateOemMeFileName[kIniTextBytes];  // MEFileName
  CHAR8 szUpdateOemMeCommand[kIniTextBytes];   // Command

  // [Log_file]
  UINT32 dwLogFlag;                    // Flag
  CHAR8 szLogFileName[kIniTextBytes];  // FileName
  UINT32 dwLogLevel;                   // Level, at most 4

  // [Others]
  UINT32 dwDisableCompare;            // DisableCompare
  UINT32 dwDisableVerify;             // DisableVerify
  UINT32 dwVerifyErrorRetry;          // VerifyErrorRetry
  UINT32 dwSmiErrorRetryDelay;        // SMIErrorRetryDelay
  UINT32 dwSmiErrorRetry;             // SMIErrorRetry
  UINT8 byDisableSecureCapsuleFlash;  // DisableSecureCapsuleFlash

  // [FactoryCopy]
  UINT8 byRestoreFactoryCopy;  // Restore

  // [SecurityFlashFactoryUpdate]
  UINT8 byUpdateNvStorage;    // UpdateNvStorage
  UINT8 byUpdateFactoryCopy;  // UpdateFactoryCopy

  // [EngineeringErrorDisable]
  UINT8 bySkipSecureBootProtectionCheck;  // SkipSecureBootProtectionCheck
};

// All zero (every text empty) at driver load; "DriverInit" stores the
// defaults with ResetIniSettings.
extern INI_SETTINGS g_sIniSettings;
