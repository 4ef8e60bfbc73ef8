/*
 * Provides printf-style formatting into std::string and the quoting behind "%q". strf forwards to
 * vstrf, which formats into a 256-byte stack buffer first and formats a second time into a heap
 * string only when the text is longer. quote walks the input one UTF-8 sequence at a time with
 * decodeRune and, for each code point, picks a named escape, the raw character, or a hex escape of
 * a width that fits.
 */
#include "common/format.h"

#include <cstdio>

#include "common/utf.h"

namespace quillon {

std::string vstrf(const char* fmt, va_list ap) {
  va_list copy;
  // vsnprintf consumes a va_list, so the first pass uses a copy and leaves ap intact for the
  // second pass.
  va_copy(copy, ap);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  // A negative result means a formatting error; the caller gets an empty string.
  if (n < 0) return std::string();
  // The returned count excludes the terminator; e.g. a 300-character result returns 300, fails
  // this test, and is formatted again into a 301-byte string that is then cut to 300.
  if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string strf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vstrf(fmt, ap);
  va_end(ap);
  return s;
}

namespace {

// Decides which code points quote may copy unchanged: ASCII and C1 controls, invisible spaces and
// format marks, private use and non-characters are refused.
bool printable(long cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp < 0x7F) return true;
  if (cp <= 0x9F) return false;                            // C1 controls
  if (cp == 0xA0 || cp == 0xAD || cp == 0x1680) return false;  // non-ASCII space, soft hyphen
  if (cp >= 0x2000 && cp <= 0x200F) return false;          // spaces, zero-width and direction marks
  if (cp >= 0x2028 && cp <= 0x202F) return false;          // line/paragraph separators, embeddings
  if (cp >= 0x205F && cp <= 0x206F) return false;
  if (cp == 0x3000 || cp == 0xFEFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;          // private use
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  // The mask matches the last two code points of each plane, e.g. U+FFFE, U+FFFF and U+1FFFE.
  if ((cp & 0xFFFE) == 0xFFFE) return false;               // non-characters
  return true;
}

}  // namespace

std::string quote(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    const long cp = decodeRune(s, i, len);
    // An invalid byte is escaped alone and the scan resumes at the next byte, so one bad byte does
    // not swallow the bytes after it.
    if (cp < 0) {
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 15];
      i += 1;
      continue;
    }
    i += len;
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (printable(cp)) {
      appendUtf8(out, static_cast<char32_t>(cp));
    } else if (cp < 0x20 || cp == 0x7F) {
      out += "\\x";
      out += hex[cp >> 4];
      out += hex[cp & 15];
    } else if (cp < 0x10000) {
      out += "\\u";
      for (int sh = 12; sh >= 0; sh -= 4) out += hex[(cp >> sh) & 15];
    } else {
      out += "\\U";
      for (int sh = 28; sh >= 0; sh -= 4) out += hex[(cp >> sh) & 15];
    }
  }
  out += '"';
  return out;
}

}  // namespace quillon
