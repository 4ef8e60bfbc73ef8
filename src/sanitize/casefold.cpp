/*
 * Compares strings while ignoring case, using Unicode simple folding one character at a time.
 * simpleFold handles ASCII inline and looks up every other code point in a table of from/to pairs.
 * equalFold walks both strings with next and folds a pair only when the raw values differ.
 */
#include "sanitize/casefold.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "common/utf.h"

namespace quillon {

namespace {

struct foldPair {
  std::uint32_t from;
  std::uint32_t to;
};

constexpr foldPair foldTable[] = {
#include "sanitize/casefold_table.inc"
};

static_assert(std::size(foldTable) > 1000);

// One character at s[i]: its code point, or 0x110000 + byte for a byte that
// is not UTF-8 (so it equals only the same byte).
std::uint32_t next(std::string_view s, std::size_t& i) {
  std::size_t len;
  const long cp = decodeRune(s, i, len);
  if (cp < 0) {
    const auto b = static_cast<unsigned char>(s[i]);
    i += 1;
    return 0x110000u + b;
  }
  i += len;
  return static_cast<std::uint32_t>(cp);
}

}  // namespace

char32_t simpleFold(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  const auto* end = std::end(foldTable);
  // The binary search needs the table sorted by from in ascending order; a code point not in the
  // table folds to itself.
  const auto* it = std::lower_bound(std::begin(foldTable), end, static_cast<std::uint32_t>(cp),
                                    [](const foldPair& p, std::uint32_t v) { return p.from < v; });
  if (it != end && it->from == cp) return it->to;
  return cp;
}

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const std::uint32_t x = next(a, i);
    const std::uint32_t y = next(b, j);
    if (x == y) continue;
    if (x >= 0x110000u || y >= 0x110000u) return false;
    if (simpleFold(x) != simpleFold(y)) return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace quillon
