// The two /configs filters. Both read the JSON body with an event parser,
// so that every member is seen in document order, duplicates included: a
// body that names the TUN stack twice is judged on every occurrence, and a
// reader that keeps the first or the last one cannot be steered past the
// filter.
#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/utf.h"
#include "ctlproxy/api.h"
#include "sanitize/sanitize.h"

namespace quillon {

namespace {

// JSON member names match the way the core's reader matches them: ASCII
// letters without regard to case, and the two non-ASCII letters that fold
// to ASCII ones (U+017F long s to 's', U+212A Kelvin sign to 'k').
bool memberNameIs(std::string_view key, std::string_view name) {
  std::size_t i = 0, k = 0;
  while (i < key.size() && k < name.size()) {
    const auto b = static_cast<unsigned char>(key[i]);
    char c;
    if (b < 0x80) {
      c = static_cast<char>(b);
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      ++i;
    } else {
      std::size_t len;
      const long cp = decodeRune(key, i, len);
      if (cp == 0x17F) {
        c = 's';
      } else if (cp == 0x212A) {
        c = 'k';
      } else {
        return false;
      }
      i += len;
    }
    if (c != name[k++]) return false;
  }
  return i == key.size() && k == name.size();
}

std::string readerMessage(const nlohmann::json::exception& ex) {
  std::string m = ex.what();
  // Drop the library's "[json.exception.parse_error.101] " tag.
  if (!m.empty() && m.front() == '[') {
    if (const auto end = m.find("] "); end != std::string::npos) m.erase(0, end + 2);
  }
  return m;
}

const char* kindName(nlohmann::json::value_t t) {
  switch (t) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    default: return "number";
  }
}

// A base event handler that tracks depth and the member a value belongs to.
// Subclasses see scalars at depth 1 and 2 through `value`.
struct saxBase {
  using json = nlohmann::json;
  int depth = 0;
  bool sawTop = false;
  std::string error;  // a type error found while walking
  std::string keys[3];

  virtual ~saxBase() = default;
  // A scalar or the start of a container at the given depth (1 = member of
  // the top object). `s` is set for strings.
  virtual void value(int d, json::value_t kind, std::string* s) = 0;
  virtual void enter(int /*d*/) {}

  bool scalar(json::value_t kind, std::string* s = nullptr) {
    if (depth == 0) return top(kind);
    value(depth, kind, s);
    return error.empty();
  }
  bool top(json::value_t kind) {
    error = strfKind(kind);
    return false;
  }
  static std::string strfKind(json::value_t kind) {
    return std::string("cannot read a JSON ") + kindName(kind) + " as an object";
  }
  bool null() { return scalar(json::value_t::null); }
  bool boolean(bool) { return scalar(json::value_t::boolean); }
  bool number_integer(json::number_integer_t) { return scalar(json::value_t::number_integer); }
  bool number_unsigned(json::number_unsigned_t) { return scalar(json::value_t::number_unsigned); }
  bool number_float(json::number_float_t, const std::string&) { return scalar(json::value_t::number_float); }
  bool string(std::string& s) { return scalar(json::value_t::string, &s); }
  bool binary(json::binary_t&) { return scalar(json::value_t::binary); }
  bool start_object(std::size_t) {
    if (depth == 0) {
      if (sawTop) return false;
      sawTop = true;
    } else {
      value(depth, json::value_t::object, nullptr);
      if (!error.empty()) return false;
    }
    ++depth;
    enter(depth);
    return true;
  }
  bool end_object() {
    --depth;
    return true;
  }
  bool start_array(std::size_t) {
    if (depth == 0) return top(json::value_t::array);
    value(depth, json::value_t::array, nullptr);
    if (!error.empty()) return false;
    ++depth;
    enter(depth);
    return true;
  }
  bool end_array() {
    --depth;
    return true;
  }
  bool key(std::string& k) {
    if (depth <= 2) keys[depth] = k;
    return true;
  }
  std::string parseFailure;
  bool parse_error(std::size_t, const std::string&, const json::exception& ex) {
    parseFailure = readerMessage(ex);
    return false;
  }
};

// Walks `body`; returns "" or the reader's message.
template <class Handler>
std::string walk(std::string_view body, Handler& h) {
  const bool ok = nlohmann::json::sax_parse(body, &h, nlohmann::json::input_format_t::json, true);
  if (!h.error.empty()) return h.error;
  if (!h.parseFailure.empty()) return h.parseFailure;
  if (!ok) return "invalid JSON";
  return {};
}

struct patchHandler final : saxBase {
  // Depth at which the current "tun" object's members live, or 0.
  bool inTun = false;
  bool badStack = false;
  void value(int d, json::value_t kind, std::string* s) override {
    if (d == 1) {
      inTun = false;
      if (!memberNameIs(keys[1], "tun")) return;
      if (kind == json::value_t::object) {
        inTun = true;
      } else if (kind != json::value_t::null) {
        error = std::string("cannot read a JSON ") + kindName(kind) + " as the object \"tun\"";
      }
      return;
    }
    if (d == 2 && inTun && memberNameIs(keys[2], "stack")) {
      if (kind == json::value_t::null) return;
      if (kind != json::value_t::string) {
        badStack = true;
        return;
      }
      if (!s->empty()) {
        std::string v = *s;
        for (auto& c : v) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (v != "gvisor") badStack = true;
      }
    }
  }
  void enter(int d) override {
    if (d == 1) inTun = false;
  }
};

struct putHandler final : saxBase {
  std::optional<std::string> payload;
  void value(int d, json::value_t kind, std::string* s) override {
    if (d != 1) return;
    const bool isPayload = memberNameIs(keys[1], "payload");
    if (!isPayload && !memberNameIs(keys[1], "path")) return;
    if (kind == json::value_t::null) return;
    if (kind != json::value_t::string) {
      error = std::string("cannot read a JSON ") + kindName(kind) + " as the string \"" +
              (isPayload ? "payload" : "path") + "\"";
      return;
    }
    if (isPayload) payload = std::move(*s);
  }
};

}  // namespace

Error checkPatchConfigsBody(std::string_view body) {
  if (body.size() > patchConfigsLimit) return Error("request too large");
  patchHandler h;
  if (auto msg = walk(body, h); !msg.empty()) return Error("bad request: " + msg);
  if (h.badStack) return Error("only the gvisor TUN stack is allowed");
  return {};
}

Result<std::string> sanitizePutConfigsBody(std::string_view body) {
  if (body.size() > putConfigsLimit) return fail("config too large");
  putHandler h;
  if (auto msg = walk(body, h); !msg.empty()) return fail("bad request: " + msg);
  if (!h.payload || h.payload->empty()) return fail("only inline config payloads are accepted");
  auto r = sanitizeConfig(*h.payload);
  if (!r) return fail(r.error());
  return JsonObjectWriter().string("payload", r->bytes(*h.payload)).finish();
}

}  // namespace quillon
