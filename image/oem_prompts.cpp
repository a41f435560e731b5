// The Orla options built so far: the -forceit flag; see the header.
#include "console/log.h"
#include "image/oem_prompts.h"

namespace {

BOOLEAN m_bForceitOrla = FALSE;

}  // namespace

void SetForceit_Orla() {
  m_bForceitOrla = TRUE;
  LogMessage(4, WSTR("Orla -forceit enable\r\n"));
}

BOOLEAN IsForceit_Orla() {
  return m_bForceitOrla;
}

void ResetOemPromptsState() {
  m_bForceitOrla = FALSE;
}
