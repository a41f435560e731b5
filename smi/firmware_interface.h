// The firmware interface as a whole: one call that releases everything its
// modules hold (the kept 12h, 13h and 17h buffers, the filter copy is the
// settings module's) and returns them to the state of a freshly loaded
// driver. The driver's Unload and the tests call it.
#pragma once

void ResetFirmwareInterfaceState();
