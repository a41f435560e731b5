// The command-line options, one row each: the option as the filter check
// matches it (lower case, without its value), its bit in the firmware's
// filter table, its line on the usage screen, and what the shell tool makes
// of it. The core's filter check and usage screen
// (settings/command_line_filter.cpp) and the shell tool's option mapping
// (shell/shell_options.cpp) read these rows.
//
// The rows with a usage line stand in the order the usage screen shows
// them. "-? , H" is the line of "-h"; "-E:" is listed without a bit (shown
// only when no filter table is kept) although "-e:" itself is governed by
// bit 1.3. Rows without a bit ("-c", "-di", "-rt:", "-v", "-vrt:" and the
// front-end's own options) are no option for the filter check: with a
// table kept it refuses them as unknown.
#pragma once

#include <stddef.h>

#include "functional_switch_record.h"
#include "uefi.h"

// A row that no bit of the filter table governs.
constexpr UINT8 kNoFilterBit = 0xFF;

// What the shell tool does with an accepted option.
enum OPTION_HANDLING : UINT8 {
  OptionSetsFields,  // writes the row's switch fields
  OptionForceType,   // -ft:TYPE
  OptionFixedRange,  // -e:OFFSET,SIZE,ADDRESS
  OptionIgnored,     // -pbi: carries nothing the shell tool uses
  OptionUsage,       // -h, -?
  OptionSaveBios,    // -g
  OptionForceit,     // the front-end's own options, never shown to the filter
  OptionForcetype,
  OptionNopause,
  OptionSmiRetry,      // -rt:TIMES,DELAY (decimal; the delay in milliseconds)
  OptionVerifyRetry,   // -vrt:TIMES (decimal)
  OptionHideIdentity,  // -di
  OptionAlpNote,       // -alp: ALP comes from the settings and the firmware's policy
  OptionRefused,       // -v: accepted by no board (bVerifyChecksum refuses every image)
};

// When a usage line is shown while a filter table is kept.
enum USAGE_FILTER : UINT8 {
  UsageByBit,         // when the row's bit is permitted (never for a row without one)
  UsageWithoutTable,  // only when no table is kept, whatever the row's bit
};

struct SWITCH_FIELD_WRITE {
  UINT16 Offset;  // in FUNCTIONAL_SWITCH
  UINT8 Value;
};

struct COMMAND_LINE_OPTION {
  const char* Name;  // lower case, without its value
  UINT8 Byte;        // the filter table bit; kNoFilterBit: none
  UINT8 Bit;
  OPTION_HANDLING Handling;
  UINT8 WriteCount;
  SWITCH_FIELD_WRITE Writes[2];
  const char16_t* Usage;  // its usage line; nullptr: none
  UINT8 UsageLines;       // screen lines the usage line takes
  USAGE_FILTER UsageShown;
};

#define FLASH_OPTION_AT(f) static_cast<UINT16>(offsetof(FUNCTIONAL_SWITCH, f))
#define OPTION_SET(f) \
  { FLASH_OPTION_AT(f), 1 }
#define OPTION_CLEAR(f) \
  { FLASH_OPTION_AT(f), 0 }
#define OPTION_TYPE(t) \
  { static_cast<UINT16>(FLASH_OPTION_AT(ForceFlashType) + (t)), 1 }

// Internal linkage: the images have no dynamic linker for a shared table.
// clang-format off
constexpr COMMAND_LINE_OPTION kCommandLineOptions[] = {
    // name, filter byte and bit, handling, switch writes, usage line, lines, shown
    {"-h", 6, 0, OptionUsage, 0, {},
     u"-? , H            This flash utility help.", 1, UsageByBit},
    {"-ab", 4, 0, OptionSetsFields, 1, {OPTION_SET(CheckDC)},
     u"-AB               Check battery life percent.", 1, UsageByBit},
    {"-ac", 4, 1, OptionSetsFields, 1, {OPTION_CLEAR(CheckAC)},
     u"-AC               Do not check ac plug in.", 1, UsageByBit},
    {"-acb", 4, 2, OptionSetsFields, 2, {OPTION_SET(CheckAC), OPTION_SET(CheckDC)},
     u"-ACB              Check AC plug-in & battery percentage.", 1, UsageByBit},
    {"-all", 0, 0, OptionSetsFields, 1, {OPTION_SET(ForceFlashAll)},
     u"-ALL              Flash all.", 1, UsageByBit},
    {"-b", 0, 1, OptionSetsFields, 1, {OPTION_TYPE(0x00)},
     u"-B                Flash PEI volume.", 1, UsageByBit},
    {"-bios", 2, 0, OptionSetsFields, 1, {OPTION_SET(Bios)},
     u"-BIOS             Flash BIOS region.", 1, UsageByBit},
    {"-c", kNoFilterBit, 0, OptionSetsFields, 1, {OPTION_SET(ClearCMOS)},
     u"-C                Clear CMOS.", 1, UsageByBit},
    {"-dc", 6, 7, OptionSetsFields, 1, {OPTION_CLEAR(CompareBeforeWrite)},
     u"-DC               Disable comparison in force flash process.", 1, UsageByBit},
    {"-desc", 2, 3, OptionSetsFields, 1, {OPTION_SET(DESC)},
     u"-DESC             Flash DESC region.", 1, UsageByBit},
    {"-di", kNoFilterBit, 0, OptionHideIdentity, 0, {},
     u"-DI               Disable ID display.", 1, UsageByBit},
    {"-e:", 1, 3, OptionFixedRange, 0, {},
     u"-E:Offset(Hex),Size(Hex),Address(Hex)\n\r"
     u"                          Update fix size from file offset to physical address.", 2, UsageWithoutTable},
    {"-ecbp", 3, 4, OptionSetsFields, 1, {OPTION_SET(UpdateEcWithBiosAndPercentage)},
     u"-ECBP             Flash EC with BIOS with percentage", 1, UsageByBit},
    {"-ecb", 3, 3, OptionSetsFields, 1, {OPTION_SET(UpdateEcWithBios)},
     u"-ECB              Flash EC with BIOS", 1, UsageByBit},
    {"-ecp", 3, 2, OptionSetsFields, 1, {OPTION_SET(UpdateEcWithPercentage)},
     u"-ECP              Flash EC with percentage", 1, UsageByBit},
    {"-ec", 3, 1, OptionSetsFields, 1, {OPTION_SET(UpdateEc)},
     u"-EC               Flash EC", 1, UsageByBit},
    {"-fd", 0, 4, OptionSetsFields, 1, {OPTION_TYPE(0x03)},
     u"-FD               Flash DXE.", 1, UsageByBit},
    {"-fe", 0, 5, OptionSetsFields, 1, {OPTION_TYPE(0x04)},
     u"-FE               Flash EC.", 1, UsageByBit},
    {"-fl", 0, 6, OptionSetsFields, 1, {OPTION_TYPE(0x05)},
     u"-FL               Flash Logo.", 1, UsageByBit},
    {"-fm", 0, 2, OptionSetsFields, 1, {OPTION_TYPE(0x01)},
     u"-FM               Flash CPU Microcode.", 1, UsageByBit},
    {"-fn", 1, 0, OptionSetsFields, 1, {OPTION_TYPE(0x10)},
     u"-FN               Flash OEM NVS.", 1, UsageByBit},
    {"-fp", 0, 7, OptionSetsFields, 1, {OPTION_TYPE(0x0F)},
     u"-FP               Flash password.", 1, UsageByBit},
    {"-ft:", 1, 1, OptionForceType, 0, {},
     u"-FT:Type          Flash OEM special type.", 1, UsageByBit},
    {"-fv", 0, 3, OptionSetsFields, 1, {OPTION_TYPE(0x02)},
     u"-FV               Flash Variable", 1, UsageByBit},
    {"-g", 6, 2, OptionSaveBios, 0, {},
     u"-G                Save current BIOS to file.", 1, UsageByBit},
    {"-gbe", 2, 1, OptionSetsFields, 1, {OPTION_SET(GbE)},
     u"-GbE              Flash GbE region.", 1, UsageByBit},
    {"-mc", 4, 3, OptionSetsFields, 1, {OPTION_SET(SkipModelCheck)},
     u"-MC               Skip all platform model check.", 1, UsageByBit},
    {"-me", 2, 2, OptionSetsFields, 1, {OPTION_SET(ME)},
     u"-ME               Flash ME region.", 1, UsageByBit},
    {"-n", 7, 0, OptionSetsFields, 1, {OPTION_CLEAR(Reboot)},
     u"-N                Do not reboot after flash.", 1, UsageByBit},
    {"-pdr", 2, 4, OptionSetsFields, 1, {OPTION_SET(PlatformData)},
     u"-PDR              Flash Platform Data region.", 1, UsageByBit},
    {"-pq", 6, 5, OptionSetsFields, 1, {OPTION_SET(QueryProtectMap)},
     u"-PQ               Query ROM protection MAP in current ROM.", 1, UsageByBit},
    {"-pr", 6, 6, OptionSetsFields, 1, {OPTION_SET(QueryRegionMap)},
     u"-PR               Query region MAP in current ROM.", 1, UsageByBit},
    {"-r", 7, 1, OptionSetsFields, 1, {OPTION_SET(Reboot)},
     u"-R                Reboot after flash.", 1, UsageByBit},
    {"-rt:", kNoFilterBit, 0, OptionSmiRetry, 0, {},
     u"-RT:Times,Delay   When SMI error, retry how many times and\n\r"
     u"                          delay how many milliseconds between each retry.", 2, UsageByBit},
    {"-s", 7, 2, OptionSetsFields, 1, {OPTION_SET(Shutdown)},
     u"-S                Shutdown after flash.", 1, UsageByBit},
    {"-u", 6, 3, OptionSetsFields, 1, {OPTION_SET(Confirm)},
     u"-U                Show confirm message.", 1, UsageByBit},
    {"-v", kNoFilterBit, 0, OptionRefused, 0, {},
     u"-V                Verify file integrity.", 1, UsageByBit},
    {"-vrt:", kNoFilterBit, 0, OptionVerifyRetry, 0, {},
     u"-VRT:Times        When verify error, retry how many times.", 1, UsageByBit},
    {"-?", 6, 0, OptionUsage, 0, {},
     nullptr, 0, UsageByBit},
    {"-pbi:", 1, 2, OptionIgnored, 0, {},
     nullptr, 0, UsageByBit},
    {"-unvs", 1, 5, OptionSetsFields, 1, {OPTION_SET(UpdateNvStorage)},
     nullptr, 0, UsageByBit},
    {"-ufc", 1, 6, OptionSetsFields, 1, {OPTION_SET(UpdateFactoryCopy)},
     nullptr, 0, UsageByBit},
    {"-alp", 1, 7, OptionAlpNote, 0, {},
     nullptr, 0, UsageByBit},
    {"-skipsbp", 4, 7, OptionSetsFields, 1, {OPTION_SET(SkipSecureBootProtectionCheck)},
     nullptr, 0, UsageByBit},
    {"-forceit", kNoFilterBit, 0, OptionForceit, 0, {},
     nullptr, 0, UsageByBit},
    {"-forcetype", kNoFilterBit, 0, OptionForcetype, 0, {},
     nullptr, 0, UsageByBit},
    {"-nopause", kNoFilterBit, 0, OptionNopause, 0, {},
     nullptr, 0, UsageByBit},
};
// clang-format on

#undef FLASH_OPTION_AT
#undef OPTION_SET
#undef OPTION_CLEAR
#undef OPTION_TYPE

constexpr UINTN kCommandLineOptionCount =
    sizeof(kCommandLineOptions) / sizeof(kCommandLineOptions[0]);
