// The power check and its boxes; see the header.
#include "flash/power_check.h"

#include <stddef.h>

#include "build_settings.h"
#include "console/log.h"
#include "console/message_box.h"
#include "image/oem_prompts.h"
#include "settings/functional_switch.h"
#include "settings/ini_settings.h"
#include "smi/interface_status.h"

namespace {

// The boxes: rows of 80 characters without line breaks, which the
// 80-column console wraps. "%3d%%" prints the bound in three columns and a
// '%', so a row holding it is 81 characters before formatting.
#define BOX_BLANK_ROW \
  u"                                                                                "
// Each row macro is a bare string literal, so a box is built by joining neighbouring literals; a
// row needs no separator and must bring its own 80 columns.
#define BOX_EDGE_ROW \
  u"#==============================================================================#"
#define BOX_EMPTY_ROW \
  u"#                                                                              #"

// Builds a six-row box in which only the second row varies. SecondRow must be a literal of exactly
// 80 characters, or the rows after it shift on the console. The macros are undefined again after
// the last box.
#define ORLA_BOX(SecondRow) \
  u"#===================================== ERROR ==================================#" \
  SecondRow BOX_EMPTY_ROW                                                         \
  u"# Rom update not performed.                                                    #" \
  u"# press any key to exit.                                                       #" BOX_EDGE_ROW

constexpr char16_t kBoxOrlaNoAc[] =
    ORLA_BOX(u"# An External power adapter must be connected.                                 #");
constexpr char16_t kBoxOrlaNoBattery[] =
    ORLA_BOX(u"# Battery must be installed.                                                   #");
constexpr char16_t kBoxOrlaLow[] =
    ORLA_BOX(u"# Battery capacity too low.                                                    #");

// One box for every refusal of this variant, so it names both the AC and the battery condition.
// Its literal has 7 * 80 + 1 = 561 characters, the extra one being lost when the bound is printed.
constexpr char16_t kBoxMorvain[] =
    BOX_BLANK_ROW
    u"#==================================== ERROR ===================================#"
    BOX_EMPTY_ROW
    u"#                         System must plug-in AC cord                          #"
    u"#                and DC capacity should over %3d%% during flash BIOS            #"
    BOX_EMPTY_ROW BOX_EDGE_ROW;

constexpr char16_t kBoxFormalNoAc[] =
    BOX_BLANK_ROW BOX_EDGE_ROW
    u"#                           Warning: No AC Connected                           #"
    u"# This process requires AC power to avoid an accidental power-off during an    #"
    u"# update.                                                                      #"
    BOX_EDGE_ROW;
constexpr char16_t kBoxFormalNoBattery[] =
    BOX_BLANK_ROW BOX_EDGE_ROW
    u"#                        Warning: No Battery Connected                         #"
    u"# This process requires a charged battery to avoid an accidental power-off     #"
    u"# during an update.                                                            #"
    BOX_EDGE_ROW;
// The only box of this group that prints the bound; the other two are passed it as well but have
// no place for it.
constexpr char16_t kBoxFormalLow[] =
    BOX_BLANK_ROW BOX_EDGE_ROW
    u"#                           Warning: Battery Too Low                           #"
    u"# This process requires a %3d%% full battery to avoid an accidental power-off   #"
    u"# during an update.                                                            #"
    BOX_EDGE_ROW;

#undef ORLA_BOX
#undef BOX_EMPTY_ROW
#undef BOX_EDGE_ROW
#undef BOX_BLANK_ROW

// TRUE when Text, once "%3d%%" is printed as four columns, fills exactly
// Rows rows of 80 columns.
template <size_t N>
consteval bool FillsRows(const char16_t (&Text)[N], size_t Rows) {
  // N counts the terminating null, which takes no column.
  size_t columns = N - 1;
  // The bound keeps Text[i + 4] inside the text, before the terminator.
  for (size_t i = 0; i + 5 <= N - 1; ++i) {
    if (Text[i] == u'%' && Text[i + 1] == u'3' && Text[i + 2] == u'd' && Text[i + 3] == u'%' &&
        Text[i + 4] == u'%') {
      // Five characters of the format become three digits and one percent sign, hence one column
      // less per match.
      --columns;
    }
  }
  return columns == Rows * 80;
}
// A row of the wrong length stops the build here. Only the total is tested: one row a character
// too long and another a character too short would still pass.
static_assert(FillsRows(kBoxOrlaNoAc, 6) && FillsRows(kBoxOrlaNoBattery, 6) &&
              FillsRows(kBoxOrlaLow, 6));
static_assert(FillsRows(kBoxMorvain, 7));
static_assert(FillsRows(kBoxFormalNoAc, 6) && FillsRows(kBoxFormalNoBattery, 6) &&
              FillsRows(kBoxFormalLow, 6));

// [AC_Adapter] BatteryBound value that means "use the firmware's bound".
constexpr UINT32 kBoundNotSet = 255;

void ShowBox(const char16_t* Box, UINT8 Bound) {
  ShowPowerMessageBox(reinterpret_cast<const CHAR16*>(Box), Bound);
}

// The forceit flag is tested first, so a forced run neither queries the power state nor shows a
// box.
BOOLEAN CheckPwrStatusOrla() {
  if (IsForceit_Orla()) {
    LogMessage(4, WSTR("skip AC/DC check (Orla)\r\n"));
    return TRUE;
  }
  switch (GetPowerStatus()) {
    case EFI_SUCCESS:
      return TRUE;
    case EFI_LOAD_ERROR:
      ShowBox(kBoxOrlaNoAc, 0);
      return FALSE;
    case EFI_INVALID_PARAMETER:
      ShowBox(kBoxOrlaNoBattery, 0);
      return FALSE;
    // GetPowerStatus has four results, so what reaches this branch is EFI_BAD_BUFFER_SIZE, a
    // battery below the bound.
    default:
      ShowBox(kBoxOrlaLow, 0);
      return FALSE;
  }
}

BOOLEAN CheckPwrStatusMorvain() {
  // Fetched for the box text; GetPowerStatus works out the bound for its own comparison through
  // the same function, so both follow the same setting.
  const UINT8 bound = GetBatteryBound();
  if (GetPowerStatus() == EFI_SUCCESS) return TRUE;
  ShowBox(kBoxMorvain, bound);
  return FALSE;
}

// Used for every vendor without a variant of its own. It tells the three refusals apart by the
// status that GetPowerStatus returns.
BOOLEAN CheckPwrStatusFormal() {
  const UINT8 bound = GetBatteryBound();
  switch (GetPowerStatus()) {
    case EFI_SUCCESS:
      return TRUE;
    case EFI_LOAD_ERROR:
      ShowBox(kBoxFormalNoAc, bound);
      return FALSE;
    case EFI_INVALID_PARAMETER:
      ShowBox(kBoxFormalNoBattery, bound);
      return FALSE;
    default:
      ShowBox(kBoxFormalLow, bound);
      return FALSE;
  }
}

}  // namespace

UINT8 GetBatteryBound() {
  const UINT32 configured = g_sIniSettings.dwBatteryBound;
  // Above 255 the low byte would be an unrelated bound (256 would let any
  // charge pass), so such a value counts as not set.
  if (configured < kBoundNotSet) return static_cast<UINT8>(configured);
  if (configured > kBoundNotSet) {
    LogMessage(4, WSTR("BatteryBound %u out of range, the firmware's bound applies\r\n"),
               configured);
  }
  OLMIC_STATUS status;
  GetInterfaceStatus(&status);
  return status.Bound;
}

EFI_STATUS GetPowerStatus() {
  const BOOLEAN checkAc = g_sFunctionalSwitch.CheckAC != 0 ? TRUE : FALSE;
  BOOLEAN checkDc = g_sFunctionalSwitch.CheckDC != 0 ? TRUE : FALSE;
  OLMIC_STATUS status;
  GetInterfaceStatus(&status);
  const UINT8 bound = GetBatteryBound();

  // For this vendor a required AC check brings the battery check with it, even with CheckDC off.
  // With CheckAC off nothing is added, and CheckDC alone decides.
  if (checkAc && IsVendorId(kVendorIdKestra)) {
    LogMessage(4, WSTR("enable DC check (Kestra)\r\n"));
    checkDc = TRUE;
  }
  // Tested before the battery, so a machine lacking both reports the missing adapter.
  if (checkAc && status.Ac == 0) return EFI_LOAD_ERROR;
  if (checkDc) {
    // Must come before the comparison: the marker 101 is above any real percentage, so with a
    // bound of 30 a missing battery would pass as well charged.
    if (status.Dc == kNoBatteryCharge) return EFI_INVALID_PARAMETER;
    // With a bound of 30, a charge of 29 is refused and 30 passes.
    if (status.Dc < bound) return EFI_BAD_BUFFER_SIZE;
  }
  return EFI_SUCCESS;
}

// Picks exactly one variant by vendor. The variants differ in their boxes and in the Orla bypass;
// the power rules themselves are all in GetPowerStatus.
BOOLEAN CheckPwrStatus() {
  TraceEnter(WSTR("CheckPwrStatus"));
  BOOLEAN passed;
  if (IsVendorId(kVendorIdOrla)) {
    passed = CheckPwrStatusOrla();
    TraceLeave(WSTR("CheckPwrStatus (Orla)"));
  } else if (IsVendorId(kVendorIdMorvain)) {
    passed = CheckPwrStatusMorvain();
    TraceLeave(WSTR("CheckPwrStatus (Morvain)"));
  } else {
    passed = CheckPwrStatusFormal();
    TraceLeave(WSTR("CheckPwrStatus (formal)"));
  }
  return passed;
}
