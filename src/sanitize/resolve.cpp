/*
 * Resolves the tag of an untagged plain scalar by trying, in a fixed order, the null, boolean and
 * merge spellings, then integer, float and timestamp syntax, and leaving everything else a string.
 * Integers and floats are checked by hand-written scanners, so that only the accepted forms
 * resolve; the float scanner strips underscores and hands a clean text to strtod. Timestamps are
 * only recognised, not converted. shortTagName and shortenTag give the short "!!" spellings of
 * resolved and reported tags.
 */
#include "sanitize/resolve.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace quillon {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Any non-digit maps to 99, above every base used here, so the d >= base check in parseDigits
  // rejects it.
  return 99;
}

// Digits of the base with single underscores between them, at least one.
// Returns false on anything else; sets overflow when the magnitude does not
// fit 64 bits.
bool parseDigits(std::string_view s, int base, std::uint64_t& out, bool& overflow) {
  out = 0;
  overflow = false;
  // Leading, trailing and (below) doubled underscores make the text invalid, so "_1", "1_" and
  // "1__0" are not numbers.
  if (s.empty() || s.front() == '_' || s.back() == '_') return false;
  bool prevUnderscore = false;
  for (char c : s) {
    if (c == '_') {
      if (prevUnderscore) return false;
      prevUnderscore = true;
      continue;
    }
    prevUnderscore = false;
    const int d = digitValue(c);
    if (d >= base) return false;
    // The bound is checked before multiplying, so out never wraps; after overflow the loop keeps
    // going, so a bad character later still makes the text invalid rather than merely too large.
    if (out > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(d)) / static_cast<unsigned>(base)) {
      overflow = true;
    } else {
      out = out * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    }
  }
  return true;
}

// [-+]? then 0x.., 0o.., 0b.. or decimal digits.
bool resolveInt(std::string_view s, resolvedScalar& r) {
  bool neg = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  int base = 10;
  // The size check needs at least one character after the prefix: "0x" alone stays in base 10 and
  // then fails on the x.
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
    base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
    body.remove_prefix(2);
  }
  std::uint64_t mag;
  bool overflow;
  if (!parseDigits(body, base, mag, overflow)) return false;
  // Too large for 64 bits is not an integer; the caller then tries a float, so
  // 99999999999999999999 resolves to the double 1e20.
  if (overflow) return false;
  // 2^63, the magnitude of INT64_MIN, which cannot be produced by negating a positive int64.
  constexpr std::uint64_t minMag = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  if (neg) {
    if (mag > minMag) return false;
    // -9223372036854775808 takes the mag == minMag branch; -0x10 gives -16.
    r.i = mag == minMag ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(mag);
  } else if (mag > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    r.isUnsigned = true;
    r.u = mag;
  } else {
    r.i = static_cast<std::int64_t>(mag);
  }
  r.tag = scalarTag::integer;
  return true;
}

// [-+]? ( \.[0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?, digits
// with single underscores allowed between them; or .inf / .nan forms.
bool resolveFloat(std::string_view s, resolvedScalar& r) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    r.tag = scalarTag::floating;
    r.f = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    r.tag = scalarTag::floating;
    r.f = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  // clean gathers sign, digits, dot and exponent without underscores, so 1_000.5 reaches strtod as
  // 1000.5.
  std::string clean;
  clean.reserve(s.size());
  if (neg) clean += '-';
  std::size_t i = 0;
  auto digits = [&]() {
    std::size_t n = 0;
    // An underscore counts only after at least one digit of this run and directly before another
    // digit; any other underscore ends the run, and the final length check then rejects the text.
    while (i < body.size() && (isDigit(body[i]) || (body[i] == '_' && n > 0 && i + 1 < body.size() && isDigit(body[i + 1])))) {
      if (body[i] != '_') {
        clean += body[i];
        ++n;
      }
      ++i;
    }
    return n;
  };
  const std::size_t intDigits = digits();
  std::size_t fracDigits = 0;
  bool dot = false;
  if (i < body.size() && body[i] == '.') {
    dot = true;
    clean += '.';
    ++i;
    fracDigits = digits();
  }
  // A lone dot is refused; ".5" and "1." are both accepted.
  if (intDigits == 0 && fracDigits == 0) return false;
  if (intDigits == 0 && !dot) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    clean += 'e';
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) clean += body[i++];
    std::size_t expStart = i;
    while (i < body.size() && isDigit(body[i])) clean += body[i++];
    // An exponent needs at least one digit, so "1e" and "1e+" are refused; exponent digits take no
    // underscores.
    if (i == expStart) return false;
  }
  if (i != body.size()) return false;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return false;
  r.tag = scalarTag::floating;
  r.f = v;
  return true;
}

// Fixed-width or 1-2 digit number at s[i]; advances i.
bool number(std::string_view s, std::size_t& i, std::size_t minDigits, std::size_t maxDigits, int& out) {
  std::size_t n = 0;
  out = 0;
  while (i < s.size() && n < maxDigits && isDigit(s[i])) {
    out = out * 10 + (s[i] - '0');
    ++i;
    ++n;
  }
  return n >= minDigits;
}

// YYYY-MM-DD, or YYYY-M-D followed by T/t/blanks and h:mm:ss(.fraction)
// with an optional zone (Z, or +h, +hh:mm, -hh ...).
bool resolveTimestamp(std::string_view s) {
  std::size_t i = 0;
  int year, month, day;
  if (!number(s, i, 4, 4, year)) return false;
  if (i >= s.size() || s[i] != '-') return false;
  ++i;
  const std::size_t monthStart = i;
  if (!number(s, i, 1, 2, month)) return false;
  const bool shortMonth = i - monthStart == 1;
  if (i >= s.size() || s[i] != '-') return false;
  ++i;
  const std::size_t dayStart = i;
  if (!number(s, i, 1, 2, day)) return false;
  const bool shortDay = i - dayStart == 1;
  if (month < 1 || month > 12 || day < 1 || day > 31) return false;
  // A date with no time part needs two-digit month and day: 2001-01-02 is a timestamp, 2001-1-2 is
  // not.
  if (i == s.size()) return !shortMonth && !shortDay;
  if (s[i] == 'T' || s[i] == 't') {
    ++i;
  } else if (s[i] == ' ' || s[i] == '\t') {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  } else {
    return false;
  }
  int hour, minute, second;
  if (!number(s, i, 1, 2, hour) || hour > 23) return false;
  if (i >= s.size() || s[i] != ':') return false;
  ++i;
  if (!number(s, i, 2, 2, minute) || minute > 59) return false;
  if (i >= s.size() || s[i] != ':') return false;
  ++i;
  // 60 admits a leap second.
  if (!number(s, i, 2, 2, second) || second > 60) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i;
  }
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  // Blanks may separate the time from its zone, and the zone may be absent.
  if (i == s.size()) return true;
  if (s[i] == 'Z') return i + 1 == s.size();
  if (s[i] != '+' && s[i] != '-') return false;
  ++i;
  int zh, zm;
  // The zone hour takes one or two digits and the minutes, when given, exactly two; neither is
  // range-checked.
  if (!number(s, i, 1, 2, zh)) return false;
  if (i < s.size() && s[i] == ':') {
    ++i;
    if (!number(s, i, 2, 2, zm)) return false;
  }
  return i == s.size();
}

}  // namespace

resolvedScalar resolvePlain(std::string_view s) {
  resolvedScalar r;
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
    r.tag = scalarTag::null;
    return r;
  }
  if (s == "true" || s == "True" || s == "TRUE") {
    r.tag = scalarTag::boolean;
    r.b = true;
    return r;
  }
  if (s == "false" || s == "False" || s == "FALSE") {
    r.tag = scalarTag::boolean;
    return r;
  }
  if (s == "<<") {
    r.tag = scalarTag::merge;
    return r;
  }
  const char c = s[0];
  // Only text starting with a digit, sign or dot can be a number or timestamp, so other strings
  // skip the three scanners.
  if (!(isDigit(c) || c == '-' || c == '+' || c == '.')) return r;
  if (resolveInt(s, r)) return r;
  if (resolveFloat(s, r)) return r;
  if (resolveTimestamp(s)) {
    r.tag = scalarTag::timestamp;
    return r;
  }
  // Reset so that a text no scanner accepted comes back as a string with every field at its
  // default.
  r = resolvedScalar{};
  return r;
}

const char* shortTagName(scalarTag t) {
  switch (t) {
    case scalarTag::null: return "!!null";
    case scalarTag::boolean: return "!!bool";
    case scalarTag::integer: return "!!int";
    case scalarTag::floating: return "!!float";
    case scalarTag::timestamp: return "!!timestamp";
    case scalarTag::merge: return "!!merge";
    case scalarTag::string: return "!!str";
  }
  return "!!str";
}

std::string shortenTag(std::string_view tag) {
  constexpr std::string_view prefix = "tag:yaml.org,2002:";
  // "tag:yaml.org,2002:int" becomes "!!int"; a local tag such as "!foo" is returned unchanged.
  if (tag.starts_with(prefix)) return "!!" + std::string(tag.substr(prefix.size()));
  return std::string(tag);
}

}  // namespace quillon
