/*
 * Tests resolvePlain, which gives a plain scalar's text a core-schema tag and decoded value, and
 * shortenTag, which abbreviates full YAML tags. In the table, null and booleans match only the
 * all-lowercase, capitalized or all-uppercase spellings, so yes, on and mixed-case forms stay
 * strings. Integers take a sign, the 0x, 0o and 0b prefixes, and single underscores between
 * digits. Text that fits no pattern, including addresses such as :9090, falls back to string.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "sanitize/resolve.h"

namespace quillon {
namespace {

struct resolveCase {
  const char* text;
  scalarTag tag;
};

TEST(ResolvePlain, TagTable) {
  // An integer too large for 64 bits, such as twenty nines, is tagged floating rather than string,
  // and a leading zero as in 09090 still reads as an integer. A date alone needs a two-digit month
  // and day, but with a time part one-digit month, day and hour are accepted. Month 13 or hour 25
  // gives a string.
  const resolveCase cases[] = {
      {"", scalarTag::null},          {"~", scalarTag::null},          {"null", scalarTag::null},
      {"Null", scalarTag::null},      {"NULL", scalarTag::null},       {"nULL", scalarTag::string},
      {"true", scalarTag::boolean},   {"True", scalarTag::boolean},    {"TRUE", scalarTag::boolean},
      {"false", scalarTag::boolean},  {"False", scalarTag::boolean},   {"FALSE", scalarTag::boolean},
      {"tRUE", scalarTag::string},    {"yes", scalarTag::string},      {"on", scalarTag::string},
      {"y", scalarTag::string},       {"no", scalarTag::string},       {"off", scalarTag::string},
      {"123", scalarTag::integer},    {"-7", scalarTag::integer},      {"+7", scalarTag::integer},
      {"0x1F", scalarTag::integer},   {"0o17", scalarTag::integer},    {"0b101", scalarTag::integer},
      {"1_000", scalarTag::integer},  {"0", scalarTag::integer},       {"09090", scalarTag::integer},
      {"1__0", scalarTag::string},    {"_1", scalarTag::string},       {"0xZZ", scalarTag::string},
      {"0x", scalarTag::string},      {"1.5", scalarTag::floating},    {"1e3", scalarTag::floating},
      {"-.5", scalarTag::floating},   {".inf", scalarTag::floating},   {"-.Inf", scalarTag::floating},
      {"+.INF", scalarTag::floating}, {".nan", scalarTag::floating},   {".NaN", scalarTag::floating},
      {".NAN", scalarTag::floating},  {"1.", scalarTag::floating},     {"6.02e+23", scalarTag::floating},
      {"99999999999999999999", scalarTag::floating},
      {".", scalarTag::string},       {"-", scalarTag::string},        {"1e", scalarTag::string},
      {"1.2.3", scalarTag::string},   {"+.nan", scalarTag::string},    {"inf", scalarTag::string},
      {"2001-12-14", scalarTag::timestamp},
      {"2001-12-14T21:59:43.10-05:00", scalarTag::timestamp},
      {"2001-12-14 21:59:43.10", scalarTag::timestamp},
      {"2001-12-14t21:59:43Z", scalarTag::timestamp},
      {"2001-1-4 1:59:43", scalarTag::timestamp},
      {"2001-1-4", scalarTag::string},
      {"2001-13-14", scalarTag::string},
      {"2001-12-14 25:00:00", scalarTag::string},
      {"<<", scalarTag::merge},       {"<", scalarTag::string},        {"gvisor", scalarTag::string},
      {"127.0.0.1:9090", scalarTag::string}, {":9090", scalarTag::string},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolvePlain(c.text).tag, c.tag) << "text " << '"' << c.text << '"';
  }
}

// Values follow the tag: prefixed forms convert by their base (0x1F is 31), the minimum int64 fits
// in i, and 18446744073709551615, above the int64 range, goes to u with isUnsigned set.
TEST(ResolvePlain, Values) {
  EXPECT_EQ(resolvePlain("0x1F").i, 31);
  EXPECT_EQ(resolvePlain("0o17").i, 15);
  EXPECT_EQ(resolvePlain("0b101").i, 5);
  EXPECT_EQ(resolvePlain("1_000").i, 1000);
  EXPECT_EQ(resolvePlain("-7").i, -7);
  EXPECT_EQ(resolvePlain("-9223372036854775808").i, INT64_MIN);
  auto big = resolvePlain("18446744073709551615");
  EXPECT_TRUE(big.isUnsigned);
  EXPECT_EQ(big.u, UINT64_MAX);
  EXPECT_TRUE(resolvePlain("true").b);
  EXPECT_FALSE(resolvePlain("False").b);
  EXPECT_DOUBLE_EQ(resolvePlain("1e3").f, 1000.0);
  EXPECT_DOUBLE_EQ(resolvePlain("-.5").f, -0.5);
  EXPECT_TRUE(std::isinf(resolvePlain("-.Inf").f) && resolvePlain("-.Inf").f < 0);
  EXPECT_TRUE(std::isnan(resolvePlain(".nan").f));
}

// Only the yaml.org 2002 prefix is shortened to !!. Local tags and other full tags come back
// unchanged.
TEST(ShortenTag, CoreSchemaPrefix) {
  EXPECT_EQ(shortenTag("tag:yaml.org,2002:str"), "!!str");
  EXPECT_EQ(shortenTag("!local"), "!local");
  EXPECT_EQ(shortenTag("tag:example.com,2000:x"), "tag:example.com,2000:x");
}

}  // namespace
}  // namespace quillon
