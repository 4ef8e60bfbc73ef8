/*
 * Turns one request line into a request by feeding nlohmann's SAX parser into RequestSax, which
 * tracks nesting depth and the member chosen by the last top-level key, and turns a message into
 * one JSON line. Decoding failures carry errBadRequest as their cause, while reader errors from
 * readRequest pass through unchanged.
 */
#include "pipe/protocol.h"

#include <nlohmann/json.hpp>

#include "common/json.h"

namespace quillon {

const Error errBadRequest("bad request");

namespace {

// Folds only A to Z, so non-ASCII bytes must match exactly; used to match member names.
bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Walks the JSON events of one line and fills a request. Keys match members
// without regard to case (an exact match preferred), unknown keys are
// skipped whatever their value, null leaves a member empty, and a later
// occurrence of a key replaces an earlier one.
class RequestSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit RequestSax(request& r) : r_(r) {}

  std::string fault;  // set when the structure is wrong for a request

  bool null() override { return scalar("null", nullptr); }
  bool boolean(bool) override { return scalar("bool", nullptr); }
  bool number_integer(number_integer_t) override { return scalar("number", nullptr); }
  bool number_unsigned(number_unsigned_t) override { return scalar("number", nullptr); }
  bool number_float(number_float_t, const string_t&) override { return scalar("number", nullptr); }
  bool string(string_t& val) override { return scalar("string", &val); }
  bool binary(binary_t&) override { return scalar("binary", nullptr); }

  bool start_object(std::size_t) override { return open("object"); }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return open("array"); }
  bool end_array() override {
    --depth_;
    return true;
  }

  // Only keys of the top-level object choose a target; an unknown key sets it to null, so its
  // value, however nested, is skipped.
  bool key(string_t& k) override {
    if (depth_ == 1) target_ = member(k);
    return true;
  }

  // Returning false makes the parser stop at the first syntax error.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    syntax = ex.what();
    return false;
  }

  std::string syntax;  // the reader's own description of a syntax error

 private:
  std::string* member(std::string_view k) {
    // Exact names are tried before folded ones; e.g. Core finds no exact match and then folds to
    // core.
    static constexpr std::string_view names[] = {"cmd", "core", "home", "config"};
    std::string* fields[] = {&r_.cmd, &r_.core, &r_.home, &r_.config};
    for (std::size_t i = 0; i < 4; ++i) {
      if (k == names[i]) return fields[i];
    }
    for (std::size_t i = 0; i < 4; ++i) {
      if (asciiEqualFold(k, names[i])) return fields[i];
    }
    return nullptr;
  }

  bool scalar(const char* kind, string_t* s) {
    if (depth_ == 0) {
      // Only an object or null decodes into a request.
      if (s == nullptr && std::string_view(kind) == "null") return true;
      fault = std::string("cannot decode ") + kind + " into a request";
      return false;
    }
    if (depth_ == 1 && target_ != nullptr) {
      // A string is moved into the member, null writes nothing, and a bool or number for a known
      // member fails.
      if (s != nullptr) {
        *target_ = std::move(*s);
      } else if (std::string_view(kind) != "null") {
        fault = std::string("cannot decode ") + kind + " into a string member";
        return false;
      }
    }
    return true;
  }

  bool open(const char* kind) {
    if (depth_ == 0 && std::string_view(kind) != "object") {
      fault = std::string("cannot decode ") + kind + " into a request";
      return false;
    }
    // An array or object is refused only as the value of a known member; under an unknown key it
    // is walked and ignored.
    if (depth_ == 1 && target_ != nullptr) {
      fault = std::string("cannot decode ") + kind + " into a string member";
      return false;
    }
    ++depth_;
    return true;
  }

  request& r_;
  int depth_ = 0;
  std::string* target_ = nullptr;
};

std::string cleanSyntax(std::string what) {
  // Drop the library's "[json.exception.parse_error.101] " tag.
  if (!what.empty() && what.front() == '[') {
    const std::size_t close = what.find("] ");
    if (close != std::string::npos) what.erase(0, close + 2);
  }
  return what;
}

}  // namespace

Result<request> decodeRequest(std::string_view line) {
  request r;
  RequestSax sax(r);
  bool ok = false;
  try {
    // strict is true, so any text after the first value fails; the line feed that readLine keeps
    // is whitespace and passes.
    ok = nlohmann::json::sax_parse(line.begin(), line.end(), &sax, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& ex) {
    sax.syntax = ex.what();
  }
  if (ok) return r;
  // A structural fault is reported in preference to the parser's syntax text.
  std::string why = !sax.fault.empty() ? sax.fault : cleanSyntax(sax.syntax);
  if (why.empty()) why = "malformed request";
  return fail(Error::withCause("bad request: " + why, errBadRequest));
}

Result<request> readRequest(LineReader& reader) {
  auto line = reader.readLine();
  // End of stream, an over-long line or a broken connection comes back as the reader's own error,
  // not wrapped in errBadRequest.
  if (!line) return fail(line.error());
  return decodeRequest(*line);
}

std::string encodeMessage(const message& m) {
  JsonObjectWriter w;
  if (m.ok) w.boolean("ok", true);
  if (!m.error.empty()) w.string("error", m.error);
  if (!m.version.empty()) w.string("version", m.version);
  if (m.running) w.boolean("running", true);
  if (m.pid != 0) w.integer("pid", m.pid);
  if (m.killed != 0) w.integer("killed", m.killed);
  if (!m.event.empty()) w.string("event", m.event);
  if (!m.stream.empty()) w.string("stream", m.stream);
  if (!m.line.empty()) w.string("line", m.line);
  if (m.code) w.integer("code", *m.code);
  if (!m.signal.empty()) w.string("signal", m.signal);
  // authorized is written whenever it is present, even when false, unlike the plain bools above.
  if (m.authorized) w.boolean("authorized", *m.authorized);
  if (!m.appVersion.empty()) w.string("appVersion", m.appVersion);
  return w.finish();
}

Error writeMsg(ByteWriter& conn, const message& m) {
  std::string text = encodeMessage(m);
  // Appending the line feed first lets the whole message go out in one write call.
  text += '\n';
  return conn.write(text);
}

}  // namespace quillon
