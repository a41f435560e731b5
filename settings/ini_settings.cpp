#include "settings/ini_settings.h"

// Zero-initialised at load; the settings loader fills it.
INI_SETTINGS g_sIniSettings = {};
