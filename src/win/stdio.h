// Writing to the process's standard output or error as raw bytes. A GUI
// program's standard handles are often absent; writes then go nowhere.
#pragma once

#include <windows.h>

#include <string_view>

namespace quillon {

// `which` is STD_OUTPUT_HANDLE or STD_ERROR_HANDLE.
void writeStdHandle(DWORD which, std::string_view s);

}  // namespace quillon
