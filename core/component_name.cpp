// Component name: the supported languages and a unicode-string table with
// one row and an empty terminating row.
#include "core/component_name.h"

namespace {

// Three-letter language codes, concatenated.
CHAR8 m_szSupportedLanguages[] = "eng";
CHAR8 m_szLanguageEng[] = "eng";

CHAR16 m_wcDriverName[] = {'1', '.', '0', '0', '.', '1', '4', '.', '0', '2', 0};

struct UNICODE_STRING_ROW {
  const CHAR8* Language;
  CHAR16* Text;
};

const UNICODE_STRING_ROW m_sDriverNameTable[] = {
    {m_szLanguageEng, m_wcDriverName},
    {nullptr, nullptr},
};

constexpr UINTN kLanguageCodeSize = 3;

// Language is exactly one three-letter code equal to Code.
BOOLEAN IsLanguage(const CHAR8* Language, const CHAR8* Code) {
  for (UINTN i = 0; i < kLanguageCodeSize; ++i) {
    if (Language[i] == 0 || Language[i] != Code[i]) return FALSE;
  }
  return Language[kLanguageCodeSize] == 0 ? TRUE : FALSE;
}

BOOLEAN IsSupportedLanguage(const CHAR8* Language) {
  for (const CHAR8* code = m_szSupportedLanguages; code[0] != 0; code += kLanguageCodeSize) {
    if (IsLanguage(Language, code)) return TRUE;
    // A malformed list (length not a multiple of three) ends the search.
    if (code[1] == 0 || code[2] == 0) break;
  }
  return FALSE;
}

}  // namespace

EFI_COMPONENT_NAME_PROTOCOL g_sComponentName = {GetDriverName, GetControllerName,
                                                m_szSupportedLanguages};

EFI_STATUS EFIAPI GetDriverName(EFI_COMPONENT_NAME_PROTOCOL* This, CHAR8* Language,
                                CHAR16** DriverName) {
  (void)This;
  if (Language == nullptr || DriverName == nullptr) return EFI_INVALID_PARAMETER;
  if (!IsSupportedLanguage(Language)) return EFI_UNSUPPORTED;
  for (const UNICODE_STRING_ROW* row = m_sDriverNameTable; row->Language != nullptr; ++row) {
    if (IsLanguage(Language, row->Language)) {
      *DriverName = row->Text;
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI GetControllerName(EFI_COMPONENT_NAME_PROTOCOL* This, EFI_HANDLE ControllerHandle,
                                    EFI_HANDLE ChildHandle, CHAR8* Language,
                                    CHAR16** ControllerName) {
  (void)This;
  (void)ControllerHandle;
  (void)ChildHandle;
  (void)Language;
  (void)ControllerName;
  return EFI_UNSUPPORTED;
}
