/*
 * Writes bytes to a standard handle, looping over partial writes, and silently stops when the
 * handle is missing or a write fails or writes nothing.
 */
#include "win/stdio.h"

namespace quillon {

void writeStdHandle(DWORD which, std::string_view s) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  while (!s.empty()) {
    DWORD n = 0;
    if (!WriteFile(h, s.data(), static_cast<DWORD>(s.size()), &n, nullptr) || n == 0) return;
    s.remove_prefix(n);
  }
}

}  // namespace quillon
