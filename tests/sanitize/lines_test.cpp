/*
 * Tests two pieces of the sanitizer's line handling: splitYAMLLines, which cuts input into lines
 * that each keep their own break, and span, a range of lines. The split test checks each expected
 * piece, checks that each piece points inside the input buffer, and checks that joining the pieces
 * rebuilds the input byte for byte.
 */
#include <gtest/gtest.h>

#include "sanitize/sanitize.h"

namespace quillon {
namespace {

// Concatenates the views, so the split can be checked to drop no bytes and add none.
std::string join(const std::vector<std::string_view>& v) {
  std::string s;
  for (auto x : v) s += x;
  return s;
}

// CR LF is one break and a lone CR is its own break. The multi-byte breaks NEL, LS and PS stay at
// the end of their line, and a truncated UTF-8 sequence is plain text.
TEST(SplitYAMLLines, EveryBreak) {
  struct {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a\n"}},
      {"a\nb", {"a\n", "b"}},
      {"a\r\nb\r\n", {"a\r\n", "b\r\n"}},
      {"a\rb", {"a\r", "b"}},
      {"a\r\rb", {"a\r", "\r", "b"}},
      {"a\n\r\nb", {"a\n", "\r\n", "b"}},
      {"a\xc2\x85" "b", {"a\xc2\x85", "b"}},
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", {"a\xe2\x80\xa8", "b\xe2\x80\xa9", "c"}},
      {"\xc2\xa0\xe2\x80\xaa" "x", {"\xc2\xa0\xe2\x80\xaa" "x"}},  // NBSP and U+202A are not breaks
      {"\xe2\x80", {"\xe2\x80"}},
      {"\n\n", {"\n", "\n"}},
      {"a\r", {"a\r"}},
  };
  for (const auto& c : cases) {
    auto got = splitYAMLLines(c.in);
    ASSERT_EQ(got.size(), c.want.size()) << testing::PrintToString(c.in);
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i], c.want[i]) << testing::PrintToString(c.in) << " line " << i;
      // Views into the input, not copies.
      EXPECT_GE(got[i].data(), c.in.data());
      EXPECT_LE(got[i].data() + got[i].size(), c.in.data() + c.in.size());
    }
    EXPECT_EQ(join(got), c.in);
  }
}

// A closed span holds its start but not its end. An end of -1 leaves it unbounded above.
TEST(Span, Contains) {
  span closed{2, 4};
  EXPECT_FALSE(closed.contains(1));
  EXPECT_TRUE(closed.contains(2));
  EXPECT_TRUE(closed.contains(3));
  EXPECT_FALSE(closed.contains(4));
  span open{3, -1};
  EXPECT_FALSE(open.contains(2));
  EXPECT_TRUE(open.contains(3));
  EXPECT_TRUE(open.contains(1'000'000));
}

}  // namespace
}  // namespace quillon
