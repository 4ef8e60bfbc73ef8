/*
 * Implements lookup and construction helpers of the generic value and its encoding as compact
 * JSON. appendJson walks the value recursively, writing numbers and booleans directly and strings
 * through an escaper whose output a YAML reader reads back to the same text, so the JSON can stand
 * in a YAML file as a flow value. The first unsupported value, a non-finite float or a non-string
 * mapping key, stops the walk with an error, and encodeJson then returns no text.
 */
#include "sanitize/value.h"

#include <charconv>
#include <cmath>

#include "common/format.h"
#include "common/utf.h"

namespace quillon {

const yamlValue* yamlValue::find(std::string_view key) const {
  for (const auto& e : entries) {
    // Linear scan returning the first match; keys that did not decode as strings never match, even
    // when their text equals key.
    if (e.keyIsString && e.key == key) return &e.value;
  }
  return nullptr;
}

yamlValue* yamlValue::find(std::string_view key) {
  for (auto& e : entries) {
    if (e.keyIsString && e.key == key) return &e.value;
  }
  return nullptr;
}

// Only the first member with the key is replaced; later duplicates stay as they were.
void yamlValue::set(std::string_view key, yamlValue v) {
  if (yamlValue* old = find(key)) {
    *old = std::move(v);
    return;
  }
  entries.push_back(yamlEntry{std::string(key), true, std::move(v)});
}

yamlValue yamlValue::str(std::string s) {
  yamlValue v;
  v.k = kind::string;
  v.text = std::move(s);
  return v;
}

yamlValue yamlValue::boolean_(bool b) {
  yamlValue v;
  v.k = kind::boolean;
  v.b = b;
  // The text is filled too, since a scalar decoded into a string field yields its text.
  v.text = b ? "true" : "false";
  return v;
}

const char* kindTag(yamlValue::kind k) {
  switch (k) {
    case yamlValue::kind::null: return "!!null";
    case yamlValue::kind::boolean: return "!!bool";
    case yamlValue::kind::integer:
    case yamlValue::kind::uinteger: return "!!int";
    case yamlValue::kind::floating: return "!!float";
    case yamlValue::kind::timestamp: return "!!timestamp";
    case yamlValue::kind::string: return "!!str";
    case yamlValue::kind::list: return "!!seq";
    case yamlValue::kind::mapping: return "!!map";
  }
  return "!!str";
}

namespace {

// A JSON string that a YAML reader reads back to the same text: on top of
// JSON's own escapes, every character YAML does not allow raw in a stream
// (DEL, C1 controls, U+FFFE, U+FFFF) or counts as a line break (NEL, U+2028,
// U+2029) is escaped, and so is a byte order mark. Bytes that are not UTF-8
// become U+FFFD.
void appendYamlSafeJsonString(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  // Always four hex digits, which suffices because every code point escaped here is at most
  // U+FFFF.
  auto esc = [&](unsigned cp) {
    out += "\\u";
    out += hex[(cp >> 12) & 15];
    out += hex[(cp >> 8) & 15];
    out += hex[(cp >> 4) & 15];
    out += hex[cp & 15];
  };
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
        default:
          if (b < 0x20 || b == 0x7F) esc(b);
          else out += static_cast<char>(b);
      }
      ++i;
      continue;
    }
    std::size_t len;
    const long cp = decodeRune(s, i, len);
    if (cp < 0) {
      esc(0xFFFD);
    } else if (cp <= 0x9F || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF) {
      esc(static_cast<unsigned>(cp));
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

Error appendJson(std::string& out, const yamlValue& v) {
  switch (v.k) {
    case yamlValue::kind::null: out += "null"; return {};
    case yamlValue::kind::boolean: out += v.b ? "true" : "false"; return {};
    case yamlValue::kind::integer: out += std::to_string(v.i); return {};
    case yamlValue::kind::uinteger: out += std::to_string(v.u); return {};
    case yamlValue::kind::floating: {
      if (std::isinf(v.f)) return Error(std::string("json: unsupported value: ") + (v.f > 0 ? "+Inf" : "-Inf"));
      if (std::isnan(v.f)) return Error("json: unsupported value: NaN");
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, v.f);
      std::string_view t(buf, static_cast<std::size_t>(r.ptr - buf));
      out += t;
      // Keep the number a float when it is read back.
      if (t.find_first_of(".eE") == std::string_view::npos) out += ".0";
      return {};
    }
    case yamlValue::kind::timestamp:
    // A timestamp is written as its original text inside a JSON string.
    case yamlValue::kind::string: appendYamlSafeJsonString(out, v.text); return {};
    case yamlValue::kind::list: {
      out += '[';
      bool first = true;
      for (const auto& item : v.items) {
        if (!first) out += ',';
        first = false;
        if (Error e = appendJson(out, item)) return e;
      }
      out += ']';
      return {};
    }
    case yamlValue::kind::mapping: {
      out += '{';
      bool first = true;
      for (const auto& e : v.entries) {
        // A non-string key fails the whole encoding; the message shows the key's text quoted.
        if (!e.keyIsString) return Error(strf("json: unsupported map key %s", quote(e.key).c_str()));
        if (!first) out += ',';
        first = false;
        appendYamlSafeJsonString(out, e.key);
        out += ':';
        if (Error err = appendJson(out, e.value)) return err;
      }
      out += '}';
      return {};
    }
  }
  return {};
}

}  // namespace

Result<std::string> encodeJson(const yamlValue& v) {
  std::string out;
  if (Error e = appendJson(out, v)) return fail(e);
  return out;
}

}  // namespace quillon
