/*
 * Implements the controller API rules as stateless string functions: secret checks, request-target
 * parsing, lexical path cleaning, blocked-path matching, CORS preflight replies and error bodies.
 * A target goes through parseTarget, which yields a decoded path and an escaped path, then
 * apiPaths roots and cleans both with cleanPath for path checks such as isBlockedPath. authorized
 * reads a websocket token through queryValue, which decodes with unescape, and compares it or a
 * Bearer value with constantTimeEqual. The only shared data is the fixed list of blocked path
 * prefixes.
 */
#include "ctlproxy/api.h"

#include <array>

#include "common/format.h"
#include "common/json.h"

namespace quillon {

namespace {

// Prefixes refused by isBlockedPath, matched case-sensitively at a segment boundary.
constexpr std::array<std::string_view, 4> blockedPaths = {"/upgrade", "/restart", "/debug", "/ui"};

// The -1 for a non-hex character is what makes unescape reject an escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char asciiLowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char asciiUpperChar(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Only ASCII letters are folded, so any other byte must match exactly.
bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLowerChar(a[i]) != asciiLowerChar(b[i])) return false;
  }
  return true;
}

// Percent-decoding. In a query component '+' stands for a blank.
std::optional<std::string> unescape(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // An escape needs two more characters: "%4" at the end of the input fails, as does "%G1"
      // through hexValue.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" yields hi 2 and lo 15, so 47, which is '/'; the decoded path can then have more
      // segments than the escaped one.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && query) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// The characters that escapePath leaves as they are; every other byte is percent-encoded.
bool unreservedOrPathSafe(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

// Whether a received path is already a valid percent-encoded form: only
// characters that may stand unescaped in a path, and '%'.
bool validEncodedPath(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        // Characters outside both lists, such as a blank or a byte at 0x80 or above, make the
        // received form unusable.
        if (!unreservedOrPathSafe(c)) return false;
    }
  }
  return true;
}

// Uses upper-case hex digits: a blank (0x20) becomes "%20" and byte 0xE9 becomes "%E9".
std::string escapePath(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreservedOrPathSafe(c)) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string_view trimSpace(std::string_view s) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// A length mismatch returns at once; only the contents of equal-length inputs are compared in
// full.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  // The volatile read keeps the compiler from turning the loop into an early exit.
  volatile unsigned char result = diff;
  return result == 0;
}

// Pairs are split at '&' and the first decoded key equal to `key` wins: "a=1&token=x+y" with key
// "token" gives "x y". A pair without '=' has an empty value.
std::string queryValue(std::string_view rawQuery, std::string_view key) {
  while (!rawQuery.empty()) {
    std::string_view pair = rawQuery;
    const auto amp = rawQuery.find('&');
    if (amp == std::string_view::npos) {
      rawQuery = {};
    } else {
      pair = rawQuery.substr(0, amp);
      rawQuery.remove_prefix(amp + 1);
    }
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::string_view k = pair, v;
    if (const auto eq = pair.find('='); eq != std::string_view::npos) {
      k = pair.substr(0, eq);
      v = pair.substr(eq + 1);
    }
    // Key and value are both decoded with '+' as a blank before the key is compared, and a bad
    // escape in either skips the pair.
    auto dk = unescape(k, true);
    if (!dk) continue;
    auto dv = unescape(v, true);
    if (!dv) continue;
    if (*dk == key) return *dv;
  }
  return {};
}

bool authorized(std::string_view upgrade, std::string_view rawQuery, std::string_view authorization,
                std::string_view secret) {
  // The header value is compared exactly, so another spelling falls through to the Authorization
  // check.
  if (upgrade == "websocket") {
    const std::string token = queryValue(rawQuery, "token");
    // A websocket request with a non-empty token is judged by the token alone; an empty or absent
    // token falls back to the header.
    if (!token.empty()) return constantTimeEqual(token, secret);
  }
  // Splits at the first blank only, so "Bearer  s" compares " s" with the secret, and the scheme
  // name is case-sensitive.
  const auto sp = authorization.find(' ');
  if (sp == std::string_view::npos) return false;
  if (authorization.substr(0, sp) != "Bearer") return false;
  return constantTimeEqual(authorization.substr(sp + 1), secret);
}

Result<requestTarget> parseTarget(std::string_view target) {
  requestTarget t;
  std::string_view rest;
  // The asterisk form keeps "*" as both paths and has no query.
  if (target == "*") {
    t.path.assign(1, '*');
    t.escapedPath.assign(1, '*');
    return t;
  }
  if (!target.empty() && target.front() == '/') {
    rest = target;
  } else {
    // Absolute form: scheme "://" authority, then the path and query.
    const auto sep = target.find("://");
    // A missing "://" or one at the very start, as in "://x", means there is no scheme.
    if (sep == std::string_view::npos || sep == 0) return fail(strf("invalid request target %s", quote(target).c_str()));
    // The scheme must start with a letter; later characters may also be digits, '+', '-' or '.'.
    for (std::size_t i = 0; i < sep; ++i) {
      const char c = target[i];
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
      if (!ok) return fail(strf("invalid request target %s", quote(target).c_str()));
    }
    rest = target.substr(sep + 3);
    const auto pathStart = rest.find_first_of("/?");
    rest = pathStart == std::string_view::npos ? std::string_view{} : rest.substr(pathStart);
  }
  std::string_view rawPath = rest;
  // The split is at the first '?'; hasQuery tells "/a?" (empty query) from "/a".
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    rawPath = rest.substr(0, q);
    t.rawQuery = std::string(rest.substr(q + 1));
    t.hasQuery = true;
  }
  auto decoded = unescape(rawPath, false);
  if (!decoded) return fail(strf("invalid URL escape in %s", quote(rawPath).c_str()));
  t.path = std::move(*decoded);
  // "/a%20b" is a valid encoding and kept as received; "/a b" holds a blank, so path "/a b" is
  // encoded again to "/a%20b".
  t.escapedPath = validEncodedPath(rawPath) ? std::string(rawPath) : escapePath(t.path);
  return t;
}

// "a/../../b" gives "../b", "/../x" gives "/x", and an empty input gives ".".
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t dotdots = 0;  // leading ".." kept in a path that is not rooted
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view el = p.substr(i, j - i);
    i = j + 1;
    // Empty elements from "//" or a trailing slash are dropped, as is ".".
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty()) {
        parts.pop_back();
      } else if (!rooted) {
        ++dotdots;
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out;
  if (rooted) out += '/';
  for (std::size_t k = 0; k < dotdots; ++k) {
    if (k) out += '/';
    out += "..";
  }
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k || dotdots) out += '/';
    out += parts[k];
  }
  // A non-rooted path whose elements all cancel, such as "a/..", becomes ".".
  if (out.empty()) out.assign(1, '.');
  return out;
}

// Both paths are rooted before cleaning, so each result starts with '/': an empty path gives "/".
apiPathPair apiPaths(const requestTarget& t) {
  const auto prep = [](const std::string& s) {
    if (s.empty() || s.front() != '/') {
      std::string rooted(1, '/');
      rooted += s;
      return cleanPath(rooted);
    }
    return cleanPath(s);
  };
  return {prep(t.path), prep(t.escapedPath)};
}

// "/debug" and "/debug/x" match; "/debugx" and "/Debug" do not.
bool isBlockedPath(std::string_view p) {
  for (const auto e : blockedPaths) {
    if (p.size() >= e.size() && p.substr(0, e.size()) == e && (p.size() == e.size() || p[e.size()] == '/')) {
      return true;
    }
  }
  return false;
}

bool isPreflight(std::string_view method, std::string_view origin, std::string_view requestMethod) {
  return method == "OPTIONS" && !origin.empty() && !requestMethod.empty();
}

headerList answerPreflight(std::string_view requestMethod, std::string_view requestHeaders,
                           std::string_view requestPrivateNetwork) {
  headerList h;
  h.emplace_back("Vary",
                 "Origin, Access-Control-Request-Method, Access-Control-Request-Headers, "
                 "Access-Control-Request-Private-Network");
  std::string m(requestMethod);
  for (auto& c : m) c = asciiUpperChar(c);
  // For any other method, after upper-casing, only the Vary header is sent and no access is
  // granted.
  if (m != "GET" && m != "PUT" && m != "POST" && m != "PATCH" && m != "DELETE") return h;
  h.emplace_back("Access-Control-Allow-Origin", "*");
  h.emplace_back("Access-Control-Allow-Methods", m);
  std::string allowed;
  std::string_view rest = requestHeaders;
  // Splits the requested headers at commas, trims each, and keeps only Content-Type and
  // Authorization in the requested spelling: "content-type, X-Foo" gives "content-type".
  for (;;) {
    const auto comma = rest.find(',');
    const std::string_view piece = trimSpace(rest.substr(0, comma));
    if (asciiEqualFold(piece, "Content-Type") || asciiEqualFold(piece, "Authorization")) {
      if (!allowed.empty()) allowed += ", ";
      allowed += piece;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!allowed.empty()) h.emplace_back("Access-Control-Allow-Headers", allowed);
  // Only the exact value "true" is answered.
  if (requestPrivateNetwork == "true") h.emplace_back("Access-Control-Allow-Private-Network", "true");
  h.emplace_back("Access-Control-Max-Age", "300");
  return h;
}

// The message is written as a JSON string member, so quotes in it are escaped by the writer.
std::string apiErrorBody(std::string_view message) {
  std::string body = JsonObjectWriter().string("message", message).finish();
  body += '\n';
  return body;
}

}  // namespace quillon
