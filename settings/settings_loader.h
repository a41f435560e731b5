// The Platform.ini settings loader: keeps the normalized settings text for
// later lookups, reads every key the core knows into g_sIniSettings, lets
// the firmware's command filter force what it does not permit, carries the
// values the switch holds into g_sFunctionalSwitch and turns the debug log
// on when the text asks for it.
//
// There is no reset between two loads: a key present in the text overwrites
// its stored value, an absent or empty key keeps it.
#pragma once

#include "settings/platform_policy.h"
#include "include/functional_switch_record.h"
#include "settings/ini_settings.h"
#include "uefi.h"

// Loads the settings text Text of *Size bytes (no terminator needed). The
// text is stripped of comment lines and normalized in place, and *Size
// becomes the normalized length. The normalized text is kept in
// g_pbyIniBuffer (a later, longer text gets a new buffer); when no buffer
// can be had, the failure is logged and nothing is parsed. NULL arguments
// load nothing.
void LoadOption(CHAR8* Text, UINT32* Size);

// TRUE when the last LoadOption could not keep its text: the switch then
// holds other settings than the text asked for, and no flash may run on
// them. A later load that keeps its text clears it.
BOOLEAN SettingsLoadFailed();

// Stores the default of every key in g_sIniSettings. The message names
// LauncherAcWarning, SecurityAcWarning, PauseWarning and EC_DockWarning
// keep their values.
void ResetIniSettings();

// Reads every key from g_pbyIniBuffer into g_sIniSettings, in the order of
// the key table.
void ParseIniSettings();

// Writes the switch fields that the settings decide, from Settings and the
// firmware policy. Fields the settings do not decide are left alone;
// MultiModelName and the ForceFlashType entries are only ever set here.
// NULL arguments change nothing.
void ApplyIniSettings(FUNCTIONAL_SWITCH* Switch, const PLATFORM_POLICY* Policy,
                      const INI_SETTINGS* Settings);

// The state of a freshly loaded driver: g_sIniSettings all zero (the four
// message names too) and the loader's record of its buffer forgotten. The
// reader's ResetIniReaderState frees the buffer itself; both are in the
// module table (core/module_state.h).
void ResetIniSettingsState();
