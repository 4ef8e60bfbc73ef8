/*
 * Tests for equalFold and simpleFold. Comparison uses simple one-to-one Unicode case folding of
 * each code point, so U+017F and U+212A match their ASCII letters. ß does not match "ss", because
 * nothing expands into several characters. Bytes that are not valid UTF-8 compare only by exact
 * equality.
 */
#include <gtest/gtest.h>

#include "sanitize/casefold.h"

namespace quillon {
namespace {

TEST(EqualFold, SimpleFolding) {
  struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"gvisor", "gvisor", true},
      {"GVisor", "gvisor", true},
      {"GVISOR", "gViSoR", true},
      {"gvi\xc5\xbfor", "gvisor", true},   // U+017F long s
      {"\xe2\x84\xaa", "k", true},          // U+212A Kelvin sign
      {"\xe2\x84\xaa", "K", true},
      {"stac\xe2\x84\xaa", "Stack", true},
      {"\xc3\x9f", "ss", false},            // no full folding
      {"\xce\xa3", "\xcf\x82", true},       // capital sigma and final sigma
      {"gvisor", "gvisor ", false},
      {"gvisor", "gvisr", false},
      {"", "", true},
      {"system", "gvisor", false},
      {"\xff", "\xff", true},
      {"\xff", "\xfe", false},
  };
  // Every pair is checked in both orders, so the comparison must be symmetric.
  for (const auto& c : cases) {
    EXPECT_EQ(equalFold(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(equalFold(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

// simpleFold maps a code point to its folded form. Upper case goes to lower case, and characters
// with no fold, such as U+4E2D, map to themselves.
TEST(SimpleFold, Table) {
  EXPECT_EQ(simpleFold(U'A'), U'a');
  EXPECT_EQ(simpleFold(U'a'), U'a');
  EXPECT_EQ(simpleFold(0x17F), U's');
  EXPECT_EQ(simpleFold(0x212A), U'k');
  EXPECT_EQ(simpleFold(0x0410), 0x0430);  // Cyrillic A
  EXPECT_EQ(simpleFold(0x4E2D), 0x4E2D);  // no folding
}

}  // namespace
}  // namespace quillon
