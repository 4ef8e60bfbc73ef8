// Errors made from Win32 error codes, with the system's own message text.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace quillon {

// The system's message for `code`, without the trailing line break; a
// generic "Windows error N" when the system has no text for it.
std::string systemMessage(DWORD code);

// An error whose text is the system's message for `code` alone.
Error systemError(DWORD code);

// "what: <system message>".
Error winError(std::string_view what, DWORD code);

// winError(what, GetLastError()).
Error lastError(std::string_view what);

}  // namespace quillon
