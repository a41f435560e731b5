// The core's functional switch: its defaults, the revision-aware exchange
// with a front-end's copy and the settings dump written to the debug log.
// The protocol slots that initialise, set and get the switch call these.
#pragma once

#include "include/functional_switch_record.h"
#include "uefi.h"

// The core's record (revision 3), and whether its defaults have been
// applied. The secure update sets the flag too after changing fields, so
// that a later non-forced initialisation keeps them.
extern FUNCTIONAL_SWITCH g_sFunctionalSwitch;
extern BOOLEAN m_bSwitchInitialized;

// Writes the defaults into g_sFunctionalSwitch unless they have been
// applied already and Force is FALSE. The first application also writes
// the defaults of the firmware policy record; a forced one leaves it alone.
void InitialFunctionalSwitch(BOOLEAN Force);

// TRUE when any region switch (Bios, GbE, ME, DESC, PlatformData) is set:
// the input is a region image, not a whole ROM.
BOOLEAN RegionFlashing();

// Copies the field groups that both records carry by their revisions
// (above 3 counts as 3, 0 carries none). Revision and the core-internal
// fields are never copied, and no byte beyond the groups of a record's
// revision is read or written. NULL on either side copies nothing.
void CopyFunctionalSwitch(FUNCTIONAL_SWITCH* Destination, const FUNCTIONAL_SWITCH* Source);

// Takes the front-end's record into the core's and writes the dump.
void SetFunctionalSwitch(FUNCTIONAL_SWITCH* Switch);

// Copies the core's record into the front-end's.
void GetFunctionalSwitch(FUNCTIONAL_SWITCH* Switch);

// Writes the settings of g_sFunctionalSwitch to the debug log (level 4)
// as one text; before initialisation it only tells the console so.
void DumpFunctionalSwitch();

// Back to the state of a freshly loaded driver: flag FALSE, record zero.
void ResetFunctionalSwitchState();
