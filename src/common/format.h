// Formatting helpers shared by log lines, error texts and replies.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

// printf-style formatting into a std::string.
std::string strf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vstrf(const char* fmt, va_list ap);

// "%q": the string in double quotes with backslash escapes. Printable
// characters stay as they are; control and other non-printable characters
// are escaped (\n, \t, \xNN, \uNNNN); bytes that are not valid UTF-8 are
// written as \xNN.
std::string quote(std::string_view s);

// "%v" of a list: "[1 2 3]".
template <class T>
std::string formatList(const std::vector<T>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      out += std::string_view(v[i]);
    } else {
      out += std::to_string(v[i]);
    }
  }
  out += ']';
  return out;
}

// "%v" of a boolean.
inline const char* boolText(bool b) { return b ? "true" : "false"; }

}  // namespace quillon
