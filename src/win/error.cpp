/*
 * Turns Win32 error codes into Error values that carry the system's message text, optionally
 * prefixed with "what: ". lastError reads the code from GetLastError.
 */
#include "win/error.h"

#include "common/format.h"
#include "common/utf.h"
#include "win/handle.h"

namespace quillon {

// FormatMessageW allocates the buffer into unique_local_wstr, which frees it. Trailing CR, LF and
// spaces are trimmed, so "Access is denied.\r\n" becomes "Access is denied.". A failed or blank
// message gives "Windows error 5" for code 5.
std::string systemMessage(DWORD code) {
  unique_local_wstr buf;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      0, reinterpret_cast<LPWSTR>(buf.put()), 0, nullptr);
  if (n == 0 || !buf) return strf("Windows error %lu", static_cast<unsigned long>(code));
  std::wstring_view text(buf.get(), n);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
    text.remove_suffix(1);
  }
  if (text.empty()) return strf("Windows error %lu", static_cast<unsigned long>(code));
  return fromWide(text);
}

Error systemError(DWORD code) { return Error(systemMessage(code)); }

Error winError(std::string_view what, DWORD code) {
  std::string text(what);
  text += ": ";
  text += systemMessage(code);
  return Error(std::move(text));
}

Error lastError(std::string_view what) { return winError(what, GetLastError()); }

}  // namespace quillon
