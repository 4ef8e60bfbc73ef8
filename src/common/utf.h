// UTF-8 helpers and the one place where UTF-8 and UTF-16 are converted.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillon {

// Decodes one UTF-8 sequence at s[i]. Returns the code point and sets `len`
// to the bytes consumed; an invalid, overlong or surrogate sequence yields
// -1 with len 1, so callers can escape or replace that single byte.
long decodeRune(std::string_view s, std::size_t i, std::size_t& len);

void appendUtf8(std::string& out, char32_t cp);

bool validUtf8(std::string_view s);

// UTF-8 to UTF-16 (invalid bytes become U+FFFD) and back (unpaired
// surrogates become U+FFFD).
std::u16string utf8ToUtf16(std::string_view s);
std::string utf16ToUtf8(std::u16string_view s);

#ifdef _WIN32
// wchar_t is UTF-16 on Windows; these are the Win32 boundary conversions.
std::wstring toWide(std::string_view s);
std::string fromWide(std::wstring_view s);
#endif

}  // namespace quillon
