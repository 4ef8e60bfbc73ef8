/*
 * Writes JSON strings and flat objects into a std::string. appendJsonString handles ASCII byte by
 * byte and decodes longer sequences with decodeRune. JsonObjectWriter opens the brace in its
 * constructor, each member call adds a comma-separated key and value, and finish closes the
 * object.
 */
#include "common/json.h"

#include "common/utf.h"

namespace quillon {

void appendJsonString(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (b < 0x20) {
            out += "\\u00";
            out += hex[b >> 4];
            out += hex[b & 15];
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    std::size_t len;
    const long cp = decodeRune(s, i, len);
    if (cp < 0) {
      out += "\\ufffd";
      i += 1;
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += len;
    } else {
      // Valid multi-byte sequences other than U+2028 and U+2029 are copied through unescaped.
      out.append(s.substr(i, len));
      i += len;
    }
  }
  out += '"';
}

void JsonObjectWriter::key(std::string_view k) {
  // first_ puts a comma before every member but the first.
  if (!first_) out_ += ',';
  first_ = false;
  appendJsonString(out_, k);
  out_ += ':';
}

JsonObjectWriter& JsonObjectWriter::string(std::string_view k, std::string_view value) {
  key(k);
  appendJsonString(out_, value);
  return *this;
}

JsonObjectWriter& JsonObjectWriter::integer(std::string_view k, std::int64_t value) {
  key(k);
  out_ += std::to_string(value);
  return *this;
}

JsonObjectWriter& JsonObjectWriter::boolean(std::string_view k, bool value) {
  key(k);
  out_ += value ? "true" : "false";
  return *this;
}

// The buffer is moved out, so finish must be the last call on the writer.
std::string JsonObjectWriter::finish() {
  out_ += '}';
  return std::move(out_);
}

}  // namespace quillon
