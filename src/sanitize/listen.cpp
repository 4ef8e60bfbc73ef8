// The controller proxy's listen address: always loopback, whatever host the
// configuration names, on the port it names.
#include <array>
#include <cstdint>

#include "common/format.h"
#include "common/utf.h"
#include "sanitize/sanitize.h"

namespace quillon {

namespace {

// True for the ASCII white-space controls and space, NEL, no-break space, the Unicode space and
// line/paragraph separators listed here, and the run U+2000 to U+200A in the default branch. A
// negative value falls to the default and is not a space.
bool isUnicodeSpace(long cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Strips white space from both ends a whole character at a time, so a multi-byte space such as
// U+3000 goes as one unit. Trimming stops at the first character that is not a space or does not
// decode.
std::string_view trimSpace(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len;
    const long cp = decodeRune(s, i, len);
    if (!isUnicodeSpace(cp)) break;
    i += len;
  }
  s.remove_prefix(i);
  // From the end: step back over whole characters.
  while (!s.empty()) {
    // Finds the lead byte of the last character by stepping back over at most three continuation
    // bytes (10xxxxxx). For text ending E3 80 80 (U+3000), start moves back two steps to the E3
    // byte.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    std::size_t len;
    const long cp = decodeRune(s, start, len);
    // A negative code point, or a character that does not end exactly at the end of the text,
    // stops trimming, so malformed trailing bytes are kept.
    if (cp < 0 || start + len != s.size() || !isUnicodeSpace(cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

// host:port with the usual rules: the port follows the last colon, a host
// with colons is bracketed.
Error splitHostPort(std::string_view hp, std::string_view& host, std::string_view& port) {
  // Every error names the whole address as given, not just the faulty part.
  auto addrErr = [&](const char* why) { return Error(strf("address %s: %s", std::string(hp).c_str(), why)); };
  // The last colon splits off the port. So an unbracketed IPv6 host such as ::1:80 yields host
  // ::1, which the colon check below refuses.
  const std::size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return addrErr("missing port in address");
  std::size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    const std::size_t end = hp.find(']');
    if (end == std::string_view::npos) return addrErr("missing ']' in address");
    if (end + 1 == hp.size()) return addrErr("missing port in address");
    // With brackets, the last colon must come right after ']'. "[::1]:80:90" gives too many
    // colons, and "[::1]x:80" gives a missing port.
    if (end + 1 != i) return addrErr(hp[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = hp.substr(1, end - 1);
    // j and k make the stray-bracket checks below start past the opening '[' and past the closing
    // ']'.
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return addrErr("too many colons in address");
  }
  // Any other bracket is an error, as in "a]:80" or "x[1]:80".
  if (hp.find('[', j) != std::string_view::npos) return addrErr("unexpected '[' in address");
  if (hp.find(']', k) != std::string_view::npos) return addrErr("unexpected ']' in address");
  // The port may be empty here, as in "host:", and parsePort then refuses it. The host may be
  // empty too, as in ":9090".
  port = hp.substr(i + 1);
  return {};
}

// Decimal with an optional sign.
bool parsePort(std::string_view s, long long& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // At most 18 digits keeps v below 10^18, so the loop cannot overflow long long. A sign is
  // accepted: "-1" parses, and the caller's range check refuses it.
  if (s.empty() || s.size() > 18) return false;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = neg ? -v : v;
  return true;
}

bool parseIPv4(std::string_view s, std::array<std::uint8_t, 4>& out) {
  int part = 0;
  std::size_t i = 0;
  while (part < 4) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    std::size_t start = i;
    int v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      if (v > 255) return false;
      ++i;
    }
    // "0" is allowed, but "01" is not.
    if (i - start > 1 && s[start] == '0') return false;  // no leading zeros
    out[part++] = static_cast<std::uint8_t>(v);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An IPv6 literal, with "::" and a trailing dotted IPv4 part allowed.
bool parseIPv6(std::string_view s, std::array<std::uint8_t, 16>& out) {
  out.fill(0);
  // ellipsis holds the byte offset where "::" stood, or -1 if there is none. n counts the bytes
  // filled, two per group.
  int ellipsis = -1;
  int n = 0;  // bytes written
  std::size_t i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    // "::" alone is the all-zero address.
    if (i == s.size()) return true;
  }
  while (i < s.size()) {
    std::size_t j = i;
    int v = 0;
    while (j < s.size() && j - i < 4 && hexDigit(s[j]) >= 0) v = v * 16 + hexDigit(s[j++]);
    if (j == i) return false;
    // A group followed by '.' was really the start of a dotted IPv4 tail. That text is parsed
    // again from i as four bytes and ends the address.
    if (j < s.size() && s[j] == '.') {
      // Dotted IPv4 at the end.
      if (n > 12) return false;
      std::array<std::uint8_t, 4> v4;
      if (!parseIPv4(s.substr(i), v4)) return false;
      for (auto b : v4) out[static_cast<std::size_t>(n++)] = b;
      i = s.size();
      break;
    }
    if (j < s.size() && hexDigit(s[j]) >= 0) return false;  // more than four digits
    if (n > 14) return false;
    out[static_cast<std::size_t>(n++)] = static_cast<std::uint8_t>(v >> 8);
    out[static_cast<std::size_t>(n++)] = static_cast<std::uint8_t>(v & 0xFF);
    i = j;
    if (i == s.size()) break;
    if (s[i] != ':') return false;
    ++i;
    // A second colon marks "::", and only one may appear. A single colon at the very end is an
    // error.
    if (i < s.size() && s[i] == ':') {
      if (ellipsis >= 0) return false;
      ellipsis = n;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return false;
    }
  }
  // Moves the bytes written after "::" to the end and zeroes the gap. For "1::2": bytes 00 01 00
  // 02, ellipsis 2, shift 12. Bytes 2..3 move to 14..15, and bytes 2..13 become zero.
  if (n < 16) {
    if (ellipsis < 0) return false;
    const int shift = 16 - n;
    for (int k = n - 1; k >= ellipsis; --k) out[static_cast<std::size_t>(k + shift)] = out[static_cast<std::size_t>(k)];
    for (int k = ellipsis; k < ellipsis + shift; ++k) out[static_cast<std::size_t>(k)] = 0;
  } else if (ellipsis >= 0) {
    // With all 16 bytes given, "::" must stand for at least one group, so its presence is an
    // error.
    return false;
  }
  return true;
}

bool isIPv6Loopback(std::string_view host) {
  std::array<std::uint8_t, 4> v4;
  if (parseIPv4(host, v4)) return false;
  std::array<std::uint8_t, 16> v6;
  if (!parseIPv6(host, v6)) return false;
  for (int k = 0; k < 15; ++k) {
    if (v6[static_cast<std::size_t>(k)] != 0) return false;
  }
  return v6[15] == 1;
}

}  // namespace

Result<std::string> controllerListenAddr(std::string_view addr, std::string_view secret) {
  const std::string_view trimmed = trimSpace(addr);
  std::string_view host, port;
  if (Error e = splitHostPort(trimmed, host, port)) {
    // The message quotes the address before trimming.
    return fail(strf("external-controller %s: %s", quote(addr).c_str(), e.message().c_str()));
  }
  long long n = 0;
  if (!parsePort(port, n) || n < 1 || n > 65535) {
    return fail(strf("external-controller %s: bad port", quote(addr).c_str()));
  }
  // The length is counted in bytes, so a multi-byte secret reaches 16 with fewer characters.
  if (secret.size() < 16) return fail("the controller secret must be at least 16 characters");
  // The port is copied as written, not re-rendered from n.
  const std::string portText(port);
  if (isIPv6Loopback(host)) return "[::1]:" + portText;
  return "127.0.0.1:" + portText;
}

}  // namespace quillon
