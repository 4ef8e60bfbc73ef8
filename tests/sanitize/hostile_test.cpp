#include <gtest/gtest.h>

#include <chrono>

#include "sanitize/sanitize.h"

namespace quillon {
namespace {

// Nested aliases: every level doubles (or more) what the one below names.
std::string laughs(const std::string& block, int levels, int width) {
  std::string s = block + ":\n  l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i <= levels; ++i) {
    s += "  l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int j = 0; j < width; ++j) s += (j ? ", *l" : "*l") + std::to_string(i - 1);
    s += "]\n";
  }
  return s;
}

template <class Fn>
double seconds(Fn&& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST(Hostile, BillionLaughsIsRefused) {
  for (const std::string block : {"tun", "listeners", "ntp"}) {
    SCOPED_TRACE(block);
    std::string in = laughs(block, 9, 10);
    if (block == "listeners") in = "listeners:\n- " + laughs("x", 9, 10).substr(0);  // a listener entry holding them
    Result<sanitizeResult> r;
    const double t = seconds([&] { r = sanitizeConfig(in); });
    if (block == "ntp") {
      // The ntp block never fails the call: it is cut without replacement.
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->bytes(in), "");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message().rfind("config: ", 0), 0u);
      EXPECT_NE(r.error().message().find("excessive aliasing"), std::string::npos) << r.error().message();
    }
    EXPECT_LT(t, 1.0);
  }
}

TEST(Hostile, AliasesThroughTheCheckAreBounded) {
  // Anchors defined in a kept block and expanded inside the blocks the check
  // reads.
  std::string in = laughs("defs", 9, 10) + "tun:\n  stack: gvisor\n  x: *l9\n";
  Result<sanitizeResult> r;
  const double t = seconds([&] { r = sanitizeConfig(in); });
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("excessive aliasing"), std::string::npos) << r.error().message();
  EXPECT_LT(t, 1.0);
}

TEST(Hostile, DeepNestingIsRefused) {
  const int depth = 100000;
  const std::string cases[] = {
      "tun: " + std::string(depth, '[') + std::string(depth, ']') + "\n",
      "tun: " + std::string(depth, '{').replace(0, 0, "") + "\n",
      "rules:\n" + [&] {
        std::string s;
        for (int i = 0; i < depth; ++i) s += "- ";
        return s + "x\n";
      }(),
      "a: 1\nb: " + [&] {
        std::string s;
        for (int i = 0; i < depth; ++i) s += "{a: ";
        return s;
      }(),
  };
  for (const auto& in : cases) {
    Result<sanitizeResult> r;
    const double t = seconds([&] { r = sanitizeConfig(in); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message().rfind("config: ", 0), 0u) << r.error().message();
    EXPECT_NE(r.error().message().find("nesting deeper"), std::string::npos) << r.error().message();
    EXPECT_LT(t, 1.0);
  }
}

TEST(Hostile, NestingUpToTheLimitPasses) {
  // The root mapping and the tun mapping are two levels; the lists fill the
  // rest. The deepest value is also copied through an alias and written as
  // JSON, which must work on a thread's ordinary stack.
  auto config = [](int lists) {
    const std::string deep = std::string(static_cast<std::size_t>(lists), '[') + std::string(static_cast<std::size_t>(lists), ']');
    return "tun:\n  stack: system\n  x: &d " + deep + "\n  y: *d\n";
  };
  auto atLimit = sanitizeConfig(config(998));
  ASSERT_TRUE(atLimit.has_value()) << atLimit.error().message();
  EXPECT_NE(atLimit->rewritten.find("\"y\":[[["), std::string::npos);
  auto beyond = sanitizeConfig(config(999));
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().message(), "config: yaml: line 3: nesting deeper than 1000 levels");
}

}  // namespace
}  // namespace quillon
