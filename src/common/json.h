// The one JSON writer for pipe messages and HTTP error bodies: compact
// output, members in the order the caller writes them, and the escapes that
// keep the text safe inside HTML and JavaScript: < > & as \u003c \u003e
// \u0026, U+2028 and U+2029 escaped, invalid UTF-8 replaced by \ufffd.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillon {

void appendJsonString(std::string& out, std::string_view s);

class JsonObjectWriter {
 public:
  JsonObjectWriter() { out_ += '{'; }
  JsonObjectWriter& string(std::string_view key, std::string_view value);
  JsonObjectWriter& integer(std::string_view key, std::int64_t value);
  JsonObjectWriter& boolean(std::string_view key, bool value);
  // Closes the object and returns the text.
  std::string finish();

 private:
  void key(std::string_view k);
  std::string out_;
  bool first_ = true;
};

}  // namespace quillon
