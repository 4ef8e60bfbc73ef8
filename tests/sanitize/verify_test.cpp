/*
 * Tests the final check on sanitized output and the repair of tun listeners. verifySanitized
 * returns an empty Error when the first document passes. It returns "config: cannot be filtered
 * safely" when that document still sets a nonempty secret, an external controller or UI key, a
 * true ntp write-to-system, or a tun stack that is not gvisor, and adds a detail suffix when
 * decoding fails. fixTunListeners rewrites listener entries in place and reports whether it
 * changed any.
 */
#include <gtest/gtest.h>

#include "sanitize/reader.h"
#include "sanitize/sanitize.h"

namespace quillon {
namespace {

// Top-level keys match only in exact case, while booleans use the wider set in which yes, On and y
// are true. The tun stack is compared to gvisor with Unicode case folding, so the long-s spelling
// passes. Empty or null values count as unset, and a key written in the document overrides one
// brought in by a merge.
TEST(VerifySanitized, Table) {
  const std::string unsafe = "config: cannot be filtered safely";
  struct {
    std::string in;
    std::string want;  // "" passes
  } cases[] = {
      {"", ""},
      {"# nothing\n", ""},
      {"null\n", ""},
      {"secret: ''\n", ""},
      {"secret:\n", ""},
      {"secret: x\n", unsafe},
      {"external-controller: :9090\n", unsafe},
      {"external-controller-tls: x\n", unsafe},
      {"external-controller-unix: x\n", unsafe},
      {"external-controller-pipe: x\n", unsafe},
      {"external-ui: x\n", unsafe},
      {"external-ui-url: x\n", unsafe},
      {"external-ui-name: x\n", unsafe},
      {"external-doh-server: x\n", unsafe},
      {"Secret: x\nSECRET: y\n", ""},
      {"ntp: {write-to-system: false}\n", ""},
      {"ntp: {write-to-system: true}\n", unsafe},
      {"ntp: {write-to-system: yes}\n", unsafe},
      {"ntp: {write-to-system: On}\n", unsafe},
      {"ntp: {write-to-system: y}\n", unsafe},
      {"ntp: {write-to-system: off}\n", ""},
      {"ntp:\n", ""},
      {"tun: {stack: gvisor}\n", ""},
      {"tun: {stack: GVISOR}\n", ""},
      {"tun: {stack: gvi\xc5\xbfor}\n", ""},
      {"tun: {stack: ''}\n", ""},
      {"tun: {stack: system}\n", unsafe},
      {"tun: {stack: 1}\n", unsafe},
      {"listeners: [{type: tun, stack: gvisor}]\n", ""},
      {"listeners: [{type: tun, stack: system}]\n", unsafe},
      {"listeners: [{type: tun, Stack: gvisor}]\n", unsafe},
      {"listeners: [{type: tun}]\n", ""},
      {"listeners: [{type: mixed, stack: system}]\n", ""},
      {"{secret: x}\n", unsafe},
      // Things the core sees through merges, aliases and tags.
      {"base: &b {secret: x}\n<<: *b\n", unsafe},
      {"base: &b {write-to-system: true}\nntp:\n  <<: *b\n", unsafe},
      {"base: &b {stack: system}\ntun: {<<: [*b]}\n", unsafe},
      {"base: &b {secret: x}\nsecret: ''\n<<: *b\n", ""},
      {"!!binary c2VjcmV0: x\n", unsafe},
      {"!custom secret: x\n", unsafe},
      {"a: &k secret\n*k : x\n", unsafe},
      {"\"secret\": x\n", unsafe},
      {"tun: !!map {stack: system}\n", unsafe},
      {"\xEF\xBB\xBF" "secret: x\n", unsafe},
      {"\xEF\xBB\xBF" "a: 1\nsecret: x\n", unsafe},
      // Only the first document counts.
      {"a: 1\n---\nsecret: x\n", ""},
  };
  for (const auto& c : cases) {
    // An Error tests true only when set, so an empty message stands for a pass.
    Error e = verifySanitized(c.in);
    EXPECT_EQ(e ? e.message() : "", c.want) << testing::PrintToString(c.in);
  }
}

// Input the check cannot decode fails closed, with the prefix followed by a detail. The cases are
// a wrong value type, a duplicate key, an unknown alias, broken syntax or indentation, a root that
// is not a mapping, a complex key, a merge of a scalar, and a quoted yes where a boolean is
// expected.
TEST(VerifySanitized, DecodingErrors) {
  const std::string cases[] = {
      "secret: [x]\n",
      "secret: x\nsecret: ''\n",
      "tun: {stack: a, stack: b}\n",
      "tun: text\n",
      "ntp: {write-to-system: maybe}\n",
      "ntp: {write-to-system: 'yes'}\n",
      "listeners: {a: 1}\n",
      "dns: *missing\n",
      "a: [\n",
      "- a\n",
      "text\n",
      "? [a]\n: b\n",
      "<<: 1\n",
      "  a: 1\nsecret: x\n",
      "null\nsecret: x\n",
  };
  for (const auto& in : cases) {
    Error e = verifySanitized(in);
    ASSERT_TRUE(e) << testing::PrintToString(in);
    EXPECT_EQ(e.message().rfind("config: cannot be filtered safely: ", 0), 0u) << e.message();
  }
}

// Builds a mapping whose entries keep the given order, so tests control key order and case-variant
// duplicates.
yamlValue listener(std::initializer_list<std::pair<const char*, yamlValue>> members) {
  yamlValue m;
  m.k = yamlValue::kind::mapping;
  for (const auto& [k, v] : members) m.entries.push_back(yamlEntry{k, true, v});
  return m;
}

// Only entries whose type is exactly the string tun are touched. In those, every key spelled stack
// in any case is removed and one stack: gvisor is appended at the end, unless the only such key is
// exactly stack and its value equals gvisor ignoring case. Null entries, other types, TUN and
// entries without a type stay as they were.
TEST(FixTunListeners, Rules) {
  const yamlValue tun = yamlValue::str("tun");
  std::vector<yamlValue> list = {
      yamlValue{},
      listener({{"type", tun}, {"stack", yamlValue::str("system")}, {"name", yamlValue::str("a")}}),
      listener({{"type", yamlValue::str("TUN")}, {"stack", yamlValue::str("system")}}),
      listener({{"type", yamlValue::str("mixed")}, {"stack", yamlValue::str("system")}}),
      listener({{"type", tun}, {"Stack", yamlValue::str("gvisor")}}),
      listener({{"type", tun}, {"stack", yamlValue::str("")}}),
      listener({{"type", tun}, {"stack", yamlValue::str("GVisor")}}),
      listener({{"type", tun}, {"stack", yamlValue::str("gvisor")}, {"STACK", yamlValue::str("system")}}),
      listener({{"stack", yamlValue::str("system")}}),
  };
  EXPECT_TRUE(fixTunListeners(list));
  // Prints each non-type entry as key=value in order, which shows both the removed keys and where
  // the new stack entry landed.
  auto stacks = [](const yamlValue& l) {
    std::string s;
    for (const auto& e : l.entries) {
      if (e.key != "type") s += e.key + "=" + e.value.text + ";";
    }
    return s;
  };
  EXPECT_TRUE(list[0].isNull());
  EXPECT_EQ(stacks(list[1]), "name=a;stack=gvisor;");
  EXPECT_EQ(stacks(list[2]), "stack=system;");
  EXPECT_EQ(stacks(list[3]), "stack=system;");
  EXPECT_EQ(stacks(list[4]), "stack=gvisor;");
  EXPECT_EQ(stacks(list[5]), "stack=gvisor;");
  EXPECT_EQ(stacks(list[6]), "stack=GVisor;");
  EXPECT_EQ(stacks(list[7]), "stack=gvisor;");
  EXPECT_EQ(stacks(list[8]), "stack=system;");
  EXPECT_FALSE(fixTunListeners(list)) << "a second call finds nothing to fix";

  std::vector<yamlValue> fine = {listener({{"type", tun}, {"stack", yamlValue::str("gvisor")}})};
  EXPECT_FALSE(fixTunListeners(fine));
  std::vector<yamlValue> intType = {listener({{"type", yamlValue{}}, {"stack", yamlValue::str("system")}})};
  EXPECT_FALSE(fixTunListeners(intType));
}

}  // namespace
}  // namespace quillon
