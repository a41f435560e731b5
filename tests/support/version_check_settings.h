// The settings the model and version checks read, set for a test: both
// checks on, every option that changes them off, no Platform.ini values,
// and the new image's display identity forgotten.
#pragma once

#include <cstring>

#include "image/bvdt.h"
#include "settings/functional_switch.h"
#include "settings/ini_settings.h"

inline void PlainVersionCheckSettings() {
  FUNCTIONAL_SWITCH& sw = g_sFunctionalSwitch;
  sw.CheckModelName = 1;
  sw.CheckVersion = 1;
  sw.MultiModelName = 0;
  sw.AllowSameVersionUpdate = 0;
  sw.VersionCheckByBios = 0;
  sw.EnableVersionFormat = 0;
  sw.UpdateEc = 0;
  sw.UpdateEcWithPercentage = 0;
  std::memset(&g_sIniSettings, 0, sizeof(g_sIniSettings));
  ResetBvdtState();
}
