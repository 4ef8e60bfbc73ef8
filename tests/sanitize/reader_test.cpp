/*
 * Tests yamlReader, which walks a YAML document as a stream of keys and values, along with the
 * decode helpers that work on the values it builds. firstValue shows the call order the reader
 * needs: openRoot, then nextKey, then readValue, each returning a Result whose error is passed up.
 * The tests cover key metadata, the generic value tree with core-schema typing, merge-key
 * precedence, and the refusal of an anchor that contains itself.
 */
#include <gtest/gtest.h>

#include "sanitize/reader.h"

namespace quillon {
namespace {

// Reads the value of the first top-level key.
Result<yamlValue> firstValue(const std::string& doc) {
  yamlReader rd(doc, true);
  auto root = rd.openRoot();
  if (!root) return fail(root.error());
  auto k = rd.nextKey();
  if (!k) return fail(k.error());
  return rd.readValue();
}

TEST(YamlReader, RootAndKeys) {
  // Keys carry their short tag and a 1-based line and column. The two-space indent puts most keys
  // at column 3, and the flow sequence after "? " starts at column 5. A plain 13 resolves to
  // !!int, while 12 under !!str stays a string.
  const std::string doc = "  plain: 1\n  \"quoted\": 2\n  !!str 12: 3\n  !loc x: 4\n  13: 5\n  ? [a]\n  : 6\n  *x: 7\n";
  yamlReader rd(doc, false);
  auto root = rd.openRoot();
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->kind, nodeKind::mapping);
  EXPECT_FALSE(root->flow);
  struct {
    nodeKind kind;
    const char* text;
    const char* shortTag;
    long long line, column;
  } want[] = {
      {nodeKind::scalar, "plain", "!!str", 1, 3},  {nodeKind::scalar, "quoted", "!!str", 2, 3},
      {nodeKind::scalar, "12", "!!str", 3, 3},     {nodeKind::scalar, "x", "!loc", 4, 3},
      {nodeKind::scalar, "13", "!!int", 5, 3},     {nodeKind::sequence, "", "!!seq", 6, 5},
  };
  for (const auto& w : want) {
    auto k = rd.nextKey();
    ASSERT_TRUE(k.has_value()) << k.error().message();
    EXPECT_EQ(k->kind, w.kind);
    EXPECT_EQ(k->text, w.text);
    EXPECT_EQ(k->shortTag, w.shortTag);
    EXPECT_EQ(k->line, w.line);
    EXPECT_EQ(k->column, w.column);
    if (k->kind == nodeKind::sequence) {
      // For a sequence key, an extra skipNode(true) call comes before the skip of its value. An
      // empty Error means success.
      ASSERT_FALSE(rd.skipNode(true));
    }
    ASSERT_FALSE(rd.skipNode());
  }
  // The alias key names an anchor that does not exist.
  auto bad = rd.nextKey();
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is(errYamlSyntax));
}

// Scalars are typed by the core schema: 0x10 decodes to 16, the date to a timestamp, and !!binary
// is base64-decoded to its bytes. An explicit tag overrides resolution in both directions, so
// !!str 12 is a string and !!float 3 is floating.
TEST(YamlReader, DecodesGenericValues) {
  auto v = firstValue(
      "v:\n  n: ~\n  b: true\n  i: 0x10\n  f: 2.5\n  s: 'x'\n  t: 2001-12-14\n  bin: !!binary aGk=\n"
      "  l: [1, two]\n  m: {k: v}\n  u: !!str 12\n  fl: !!float 3\n");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  ASSERT_TRUE(v->isMapping());
  EXPECT_TRUE(v->find("n")->isNull());
  EXPECT_TRUE(v->find("b")->b);
  EXPECT_EQ(v->find("i")->i, 16);
  EXPECT_EQ(v->find("f")->f, 2.5);
  EXPECT_TRUE(v->find("s")->isString());
  EXPECT_EQ(v->find("t")->k, yamlValue::kind::timestamp);
  EXPECT_EQ(v->find("bin")->text, "hi");
  EXPECT_EQ(v->find("l")->items.size(), 2u);
  EXPECT_EQ(v->find("m")->find("k")->text, "v");
  EXPECT_TRUE(v->find("u")->isString());
  EXPECT_EQ(v->find("fl")->k, yamlValue::kind::floating);
}

TEST(YamlReader, MergeOrder) {
  // Keys written win, then earlier merge sources over later ones.
  auto v = firstValue("v:\n  - &a {x: a, y: a, z: a}\n  - &b {x: b, y: b, w: b}\n  - {<<: [*a, *b], x: own}\n");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  const yamlValue& m = v->items[2];
  EXPECT_EQ(m.find("x")->text, "own");
  EXPECT_EQ(m.find("y")->text, "a");
  EXPECT_EQ(m.find("z")->text, "a");
  EXPECT_EQ(m.find("w")->text, "b");
  // Merged keys are not duplicated, so x, y, z and w give four entries. y and z come from *a
  // because it is listed before *b.
  EXPECT_EQ(m.entries.size(), 4u);
}

// decodeBool accepts yes and OFF only when the scalar is plain, and a quoted yes is rejected. A
// default yamlValue decodes to false, to an empty string and to an empty list.
TEST(YamlReader, DecodeHelpers) {
  yamlValue plainYes;
  plainYes.k = yamlValue::kind::string;
  plainYes.text = "yes";
  plainYes.plain = true;
  EXPECT_TRUE(decodeBool(plainYes).value());
  yamlValue quotedYes = plainYes;
  quotedYes.plain = false;
  EXPECT_FALSE(decodeBool(quotedYes).has_value());
  EXPECT_FALSE(decodeBool(yamlValue{}).value());
  yamlValue off = plainYes;
  off.text = "OFF";
  EXPECT_FALSE(decodeBool(off).value());
  EXPECT_EQ(decodeString(yamlValue{}).value(), "");
  auto list = decodeMappingList(yamlValue{});
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
}

TEST(YamlReader, SelfReferenceIsAnError) {
  // An alias used inside the node its own anchor names makes readValue fail instead of expanding
  // forever.
  auto v = firstValue("v: &a [1, *a]\n");
  ASSERT_FALSE(v.has_value());
  EXPECT_NE(v.error().message().find("contains itself"), std::string::npos) << v.error().message();
}

}  // namespace
}  // namespace quillon
