// A GUID as text, for the host tools' reports and the test bed's messages.
#pragma once

#include <string>

#include "uefi.h"

namespace host {

// "{8-4-4-4-12}" in upper-case hex.
std::string GuidToString(const EFI_GUID& guid);

}  // namespace host
