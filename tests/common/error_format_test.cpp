/*
 * Tests Error's empty state, wrapping and identity matching. It also covers quote's escaping of
 * control and invalid UTF-8 bytes, formatList and strf output, and JSON string escaping with the
 * object writer's field order.
 */
#include <gtest/gtest.h>

#include "common/error.h"
#include "common/format.h"
#include "common/json.h"

namespace quillon {
namespace {

// is() matches this object's identity, not its text, as the checks below show.
const Error errSentinel("sentinel");

TEST(Error, EmptyMeansNoError) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.message(), "");
  // Wrapping an empty Error stays empty, so wrapping a success result changes nothing.
  EXPECT_FALSE(Error::wrap("x: ", e)) << "wrapping no error yields no error";
}

TEST(Error, WrapKeepsIdentityThroughTheChain) {
  Error inner = Error::wrap("core: ", errSentinel);
  Error outer = Error::wrap("config: ", inner);
  EXPECT_EQ(outer.message(), "config: core: sentinel");
  EXPECT_TRUE(outer.is(errSentinel));
  EXPECT_TRUE(outer.is(inner));
  EXPECT_EQ(outer.cause().message(), "core: sentinel");
  // Same text, different identity: not recognised.
  EXPECT_FALSE(Error::wrap("config: ", Error("sentinel")).is(errSentinel));
  EXPECT_FALSE(Error("sentinel").is(errSentinel));
  // withCause keeps the identity without repeating the text.
  Error custom = Error::withCause("bad request: unexpected end", errSentinel);
  EXPECT_EQ(custom.message(), "bad request: unexpected end");
  EXPECT_TRUE(custom.is(errSentinel));
}

TEST(Format, Quote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f\x1b", R"("\x7f\x1b")"},
      {"\xff\xfe ok", R"("\xff\xfe ok")"},                 // invalid UTF-8 stays escaped byte by byte
      {"\xe4\xb8\xad\xe6\x96\x87", "\"\xe4\xb8\xad\xe6\x96\x87\""},  // printable Chinese kept
      {"\xc2\x85", R"("\u0085")"},                        // C1 control
      {"\xe2\x80\xa8", R"("\u2028")"},                    // line separator
      {"\xc0\xaf", R"("\xc0\xaf")"},                      // overlong encoding is invalid
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},              // encoded surrogate is invalid
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(Format, ListAndPrintf) {
  EXPECT_EQ(formatList(std::vector<int>{}), "[]");
  EXPECT_EQ(formatList(std::vector<unsigned>{1, 22, 333}), "[1 22 333]");
  EXPECT_EQ(strf("pid=%d for %s", 42, "S-1-5-18"), "pid=42 for S-1-5-18");
  const std::string longText(1000, 'x');
  // A result of over 1000 bytes must come back whole.
  EXPECT_EQ(strf("%s!", longText.c_str()), longText + "!");
}

TEST(JsonWriter, EscapesAndOrder) {
  std::string out;
  appendJsonString(out, "<a href=\"x\">&</a>\\\n\t\x01\xe2\x80\xa8\xe2\x80\xa9\xff\xe4\xb8\xad");
  EXPECT_EQ(out,
            "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\\\\\\n\\t\\u0001\\u2028\\u2029\\ufffd"
            "\xe4\xb8\xad\"");
  // Fields appear in call order, not sorted by key.
  std::string obj = JsonObjectWriter().string("z", "1").integer("a", -5).boolean("m", false).finish();
  EXPECT_EQ(obj, R"({"z":"1","a":-5,"m":false})");
  EXPECT_EQ(JsonObjectWriter().finish(), "{}");
}

}  // namespace
}  // namespace quillon
