/*
 * Tests for sanitizeConfig, which parses a YAML configuration and cuts whole top-level blocks out
 * of its text. The controller, UI, DoH-server and secret keys are dropped, and the controller
 * address and secret are returned in ctl. A tun block, or a listener of type tun, whose stack is
 * not the fixed value is cut and appended as one-line JSON with that stack. An ntp mapping is
 * rewritten with write-to-system false. Input needing no change is returned as the same bytes.
 * Anything that cannot be filtered is refused with a "config:" message.
 */
#include <gtest/gtest.h>

#include "sanitize/sanitize.h"

namespace quillon {
namespace {

// The filtered bytes of a configuration that must pass.
std::string filtered(const std::string& in, ctlRequest* ctl = nullptr) {
  // The result either holds the filtered result or an error whose message the failure output
  // shows.
  auto r = sanitizeConfig(in);
  EXPECT_TRUE(r.has_value()) << testing::PrintToString(in) << ": " << (r ? "" : r.error().message());
  // Returning "<error>" makes the caller's comparison fail too, besides the EXPECT above.
  if (!r) return "<error>";
  if (ctl) *ctl = r->ctl;
  // bytes takes the original input because an unchanged result refers back into it instead of
  // holding a copy.
  return std::string(r->bytes(in));
}

// Returns the refusal message, or an empty string when the input unexpectedly passed, after
// printing what it passed as.
std::string refusal(const std::string& in) {
  auto r = sanitizeConfig(in);
  EXPECT_FALSE(r.has_value()) << testing::PrintToString(in) << " passed as "
                              << testing::PrintToString(r ? std::string(r->bytes(in)) : "");
  return r ? "" : r.error().message();
}

// When nothing needs cutting, unchanged is set and bytes(in) is the input itself: same pointer,
// same size. ctl stays empty. The cases cover several inputs that are left alone: a stack already
// set to the fixed value in any letter case, an empty or null stack, a listener whose type is TUN
// rather than tun, and anchors. A secret in a later document after "---" is also left, since only
// the first document's keys are looked at.
TEST(SanitizeConfig, NothingToCutIsTheInputItself) {
  const std::string cases[] = {
      "",
      "# only a comment\n\n# another\n",
      "mixed-port: 7890\nmode: rule\nrules:\n  - MATCH,DIRECT # end\n",
      "tun:\n  enable: true\n  stack: gvisor\n",
      "tun:\n  enable: true\n  stack: GVisor\n",
      "tun:\n  stack: ''\n",
      "tun:\n  stack: null\n",
      "tun:\n",
      "tun: ~\n",
      "tun: {enable: true}\n",
      "listeners:\n- name: in\n  type: mixed\n  stack: system\n- name: t\n  type: tun\n  stack: gvisor\n",
      "listeners:\n- null\n- type: TUN\n  stack: system\n",
      "a: &x 1\nb: *x\n",
      "key: value\n...\n---\nsecret: in-a-later-document\n",
  };
  for (const auto& in : cases) {
    auto r = sanitizeConfig(in);
    ASSERT_TRUE(r.has_value()) << testing::PrintToString(in) << ": " << r.error().message();
    EXPECT_TRUE(r->unchanged) << testing::PrintToString(in);
    EXPECT_EQ(r->bytes(in).data(), in.data()) << "not the input itself";
    EXPECT_EQ(r->bytes(in).size(), in.size());
    EXPECT_TRUE(r->ctl.addr.empty());
    EXPECT_TRUE(r->ctl.secret.empty());
  }
}

// A cut block runs from its key to the next top-level key and takes the comments between them. The
// last cut block also takes the rest of the text, later documents included. Replacements go after
// the last kept line, in the order their keys appeared, each ending in LF and indented like the
// root mapping. Merge keys are resolved before the stack is checked, and a stack written in the
// block beats a merged one. Scalars and floats keep their YAML value, so 1e300 prints as 1e+300. A
// byte order mark stays only when its line is kept.
TEST(SanitizeConfig, CutsAndReplacements) {
  struct {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"secret only", "secret: abc\n", ""},
      {"dropped keys", "a: 1\nexternal-controller: :9090\nexternal-ui: ui\n# ui comment\nb: 2\nexternal-doh-server: /q\n",
       "a: 1\nb: 2\n"},
      {"all nine", "external-controller: a\nexternal-controller-tls: b\nexternal-controller-unix: c\n"
                   "external-controller-pipe: d\nexternal-ui: e\nexternal-ui-url: f\nexternal-ui-name: g\n"
                   "external-doh-server: h\nsecret: i\nkeep: j\n",
       "keep: j\n"},
      {"tun system", "a: 1\ntun:\n  enable: true\n  stack: system\nb: 2\n",
       "a: 1\nb: 2\ntun: {\"enable\":true,\"stack\":\"gvisor\"}\n"},
      {"tun stack integer", "tun:\n  stack: 1\n", "tun: {\"stack\":\"gvisor\"}\n"},
      {"tun stack list", "tun:\n  stack: [gvisor]\n", "tun: {\"stack\":\"gvisor\"}\n"},
      {"tun stack mixed", "tun:\n  stack: Mixed\n  dns-hijack: [any:53]\n",
       "tun: {\"stack\":\"gvisor\",\"dns-hijack\":[\"any:53\"]}\n"},
      {"ntp mapping", "ntp:\n  enable: true\n  write-to-system: true\nport: 1\n",
       "port: 1\nntp: {\"enable\":true,\"write-to-system\":false}\n"},
      {"ntp without write-to-system", "ntp: {enable: true, server: time.apple.com, port: 123}\n",
       "ntp: {\"enable\":true,\"server\":\"time.apple.com\",\"port\":123,\"write-to-system\":false}\n"},
      {"ntp scalar", "ntp: yes\nport: 1\n", "port: 1\n"},
      {"ntp null", "port: 1\nntp:\n", "port: 1\n"},
      {"ntp list", "ntp: [1, 2]\nport: 1\n", "port: 1\n"},
      {"ntp infinite float cannot be JSON", "ntp: {enable: true, offset: .inf}\nport: 1\n", "port: 1\n"},
      {"ntp with repeated key", "ntp: {enable: true, enable: false}\nport: 1\n", "port: 1\n"},
      {"crlf", "a: 1\r\ntun:\r\n  stack: system\r\nb: 2\r\n", "a: 1\r\nb: 2\r\ntun: {\"stack\":\"gvisor\"}\n"},
      {"last kept line without break", "tun:\n  stack: system\nb: 2",
       "b: 2\ntun: {\"stack\":\"gvisor\"}\n"},
      {"last kept line ends in CR", "tun:\n  stack: system\nb: 2\r",
       "b: 2\r\ntun: {\"stack\":\"gvisor\"}\n"},
      {"last kept line ends in LS", "tun:\n  stack: system\nb: 2\xe2\x80\xa8",
       "b: 2\xe2\x80\xa8\ntun: {\"stack\":\"gvisor\"}\n"},
      {"cut without replacement adds no break", "b: 2\nsecret: x", "b: 2\n"},
      {"indented mapping", "  a: 1\n  tun:\n    stack: system\n  ntp: {write-to-system: true}\n  b: 2\n",
       "  a: 1\n  b: 2\n  tun: {\"stack\":\"gvisor\"}\n  ntp: {\"write-to-system\":false}\n"},
      {"replacements in key order", "ntp: {}\nlisteners:\n- {type: tun, stack: system}\ntun: {stack: lwip}\n",
       "ntp: {\"write-to-system\":false}\nlisteners: [{\"type\":\"tun\",\"stack\":\"gvisor\"}]\n"
       "tun: {\"stack\":\"gvisor\"}\n"},
      {"comments go with the cut block", "# head\nsecret: s # trailing\n# about b\nb: 1\n", "# head\nb: 1\n"},
      {"last cut block takes the rest", "a: 1\nsecret: s\n# tail\n...\n---\nx: 1\n", "a: 1\n"},
      {"later documents are lines", "tun: {stack: system}\n---\nother: doc\n",
       "tun: {\"stack\":\"gvisor\"}\n"},
      {"later document kept before replacement", "a: 1\ntun: {stack: system}\nz: 1\n---\nother: doc\n",
       "a: 1\nz: 1\n---\nother: doc\ntun: {\"stack\":\"gvisor\"}\n"},
      {"listeners fixed", "listeners:\n- name: t\n  type: tun\n  Stack: gvisor\n- name: m\n  type: mixed\n",
       "listeners: [{\"name\":\"t\",\"type\":\"tun\",\"stack\":\"gvisor\"},{\"name\":\"m\",\"type\":\"mixed\"}]\n"},
      {"stack through a merge", "base: &b {stack: system, mtu: 9000}\ntun:\n  <<: *b\n  enable: true\n",
       "base: &b {stack: system, mtu: 9000}\ntun: {\"enable\":true,\"stack\":\"gvisor\",\"mtu\":9000}\n"},
      {"written key wins over merge", "base: &b {stack: system}\ntun:\n  stack: gvisor\n  <<: *b\n",
       "base: &b {stack: system}\ntun:\n  stack: gvisor\n  <<: *b\n"},
      {"binary stack", "tun: {stack: !!binary c3lzdGVt}\n", "tun: {\"stack\":\"gvisor\"}\n"},
      {"unknown local tag is plain content", "tun: !custom {stack: !x system}\n", "tun: {\"stack\":\"gvisor\"}\n"},
      {"quoted key", "\"secret\": s\n'tun': {stack: system}\n", "tun: {\"stack\":\"gvisor\"}\n"},
      {"str-tagged key", "!!str secret: s\nk: v\n", "k: v\n"},
      {"characters JSON must escape", "tun: {stack: system, name: \"a\\u2028b\\x85c\\x7fd\\\"<&>\"}\n",
       "tun: {\"stack\":\"gvisor\",\"name\":\"a\\u2028b\\u0085c\\u007fd\\\"<&>\"}\n"},
      {"byte order mark", "\xEF\xBB\xBF" "a: 1\nsecret: x\ntun: {stack: system}\nb: 1\n",
       "\xEF\xBB\xBF" "a: 1\nb: 1\ntun: {\"stack\":\"gvisor\"}\n"},
      {"byte order mark on a cut line", "\xEF\xBB\xBF" "secret: x\ntun: {stack: system}\nb: 1\n",
       "b: 1\ntun: {\"stack\":\"gvisor\"}\n"},
      {"outer keys read as strings", "tun: {stack: system, 1: x}\n", "tun: {\"stack\":\"gvisor\",\"1\":\"x\"}\n"},
      {"floats stay floats", "tun: {stack: system, mtu: 1.0, x: 1e300, y: -0.5}\n",
       "tun: {\"stack\":\"gvisor\",\"mtu\":1.0,\"x\":1e+300,\"y\":-0.5}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SCOPED_TRACE puts the case name into any failure from this iteration.
    EXPECT_EQ(filtered(c.in), c.want);
  }
}

TEST(SanitizeConfig, ControllerAndSecret) {
  ctlRequest ctl;
  // Both keys are cut. ctl receives the controller address as addr and the secret as its text.
  EXPECT_EQ(filtered("external-controller: 0.0.0.0:9090\nsecret: 0123456789abcdef\nport: 1\n", &ctl), "port: 1\n");
  EXPECT_EQ(ctl.addr, "0.0.0.0:9090");
  EXPECT_EQ(ctl.secret, "0123456789abcdef");

  // Any scalar is its text; null is empty; the last occurrence stays.
  EXPECT_EQ(filtered("secret: 0x10\nexternal-controller: ~\n", &ctl), "");
  EXPECT_EQ(ctl.secret, "0x10");
  EXPECT_EQ(ctl.addr, "");
  // With repeated keys, every occurrence is cut, and ctl keeps the last value of each.
  EXPECT_EQ(filtered("secret: first\nsecret: second\nexternal-controller: a:1\nexternal-controller: b:2\n", &ctl), "");
  EXPECT_EQ(ctl.secret, "second");
  EXPECT_EQ(ctl.addr, "b:2");
  // The alias is resolved before its value goes into ctl. The anchored line stays, because only
  // the secret block is cut.
  EXPECT_EQ(filtered("x: &s shared-secret-value\nsecret: *s\n", &ctl), "x: &s shared-secret-value\n");
  EXPECT_EQ(ctl.secret, "shared-secret-value");
}

// Example with "\r": the output is "a: 1\rb: 2\rc: 3\r" plus an added "\n" before the tun line.
// With "\r\n", the last break already ends in LF, so nothing is added.
TEST(SanitizeConfig, LineBreaksBetweenKeys) {
  // Each break that the YAML reader counts as a line break separates the
  // top-level keys; the cut must end exactly at the next key.
  const std::string breaks[] = {"\n", "\r\n", "\r", "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"};
  for (const auto& br : breaks) {
    SCOPED_TRACE(testing::PrintToString(br));
    const std::string in = "a: 1" + br + "secret: s" + br + "# c" + br + "b: 2" + br + "tun:" + br + "  stack: system" +
                           br + "c: 3" + br;
    ctlRequest ctl;
    // Appended lines end in LF; a kept last line whose break is not LF gets one.
    const std::string sep = br.back() == '\n' ? "" : "\n";
    // Each break here separates top-level keys. secret and the comment after it are cut up to b.
    // tun and its stack line are cut up to c.
    EXPECT_EQ(filtered(in, &ctl), "a: 1" + br + "b: 2" + br + "c: 3" + br + sep + "tun: {\"stack\":\"gvisor\"}\n");
    EXPECT_EQ(ctl.secret, "s");
  }
}

// Refusals cover several kinds of input. Invalid UTF-8 is refused, including overlong forms,
// surrogates and values above U+10FFFF. So are a root that is not a block mapping, collection or
// alias keys, merge keys in any spelling, and keys that resolve to numbers, booleans, null, dates
// or tags. Decoding errors in a read block are prefixed with its key. A YAML syntax error anywhere
// in the text is reported even after an earlier decoding error. Among decoding errors, the first
// one wins.
TEST(SanitizeConfig, FailureMessages) {
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"a: \xff\n", "config: not UTF-8"},
      {"a: \xc0\xaf\n", "config: not UTF-8"},             // overlong
      {"a: \xed\xa0\x80\n", "config: not UTF-8"},         // surrogate
      {"a: \xf4\x90\x80\x80\n", "config: not UTF-8"},     // above U+10FFFF
      {"null\n", "config: top level is not a mapping"},
      {"---\n", "config: top level is not a mapping"},
      {"- a\n- b\n", "config: top level is not a mapping"},
      {"just text\n", "config: top level is not a mapping"},
      {"{a: 1, secret: s}\n", "config: a single-line (flow style) top-level mapping is not supported"},
      {"? [a, b]\n: 1\n", "config: non-scalar top-level key"},
      {"? {a: 1}\n: 1\n", "config: non-scalar top-level key"},
      {"a: &k key\n*k : 1\n", "config: non-scalar top-level key"},
      {"<<: {a: 1}\n", "config: merge keys (<<) at the top level are not supported"},
      {"\"<<\": 1\n", "config: merge keys (<<) at the top level are not supported"},
      {"!!merge x: 1\n", "config: merge keys (<<) at the top level are not supported"},
      {"123: a\n", "config: top-level key \"123\" is not a plain string"},
      {"1.5: a\n", "config: top-level key \"1.5\" is not a plain string"},
      {"true: a\n", "config: top-level key \"true\" is not a plain string"},
      {"~: a\n", "config: top-level key \"~\" is not a plain string"},
      {"2001-12-14: a\n", "config: top-level key \"2001-12-14\" is not a plain string"},
      {"!!binary c2VjcmV0: a\n", "config: top-level key \"c2VjcmV0\" is not a plain string"},
      {"!custom secret: a\n", "config: top-level key \"secret\" is not a plain string"},
      {"tun: [1, 2]\n", "config: tun: yaml: line 1: cannot decode !!seq into a mapping"},
      {"tun: gvisor\n", "config: tun: yaml: line 1: cannot decode !!str `gvisor` into a mapping"},
      {"tun: {stack: system, stack: gvisor}\n", "config: tun: yaml: line 1: mapping key \"stack\" already defined"},
      {"tun: {stack: system, a: {1: x}}\n", "config: tun: json: unsupported map key \"1\""},
      {"tun: {stack: system, mtu: .nan}\n", "config: tun: json: unsupported value: NaN"},
      {"tun: {<<: 1}\n", "config: tun: yaml: line 1: map merge requires map or sequence of maps as the value"},
      {"tun: {a: !!int x}\n", "config: tun: yaml: line 1: cannot decode !!str `x` as a !!int"},
      {"tun: {a: !!binary '*'}\n", "config: tun: yaml: line 1: cannot decode !!binary `*`: illegal base64 data"},
      {"listeners: {a: 1}\n", "config: listeners: yaml: line 1: cannot decode !!map into a list of mappings"},
      {"listeners: [1]\n", "config: listeners: yaml: line 1: cannot decode !!int `1` into a mapping"},
      {"listeners: [{type: tun, stack: system, x: .inf}]\n", "config: listeners: json: unsupported value: +Inf"},
      {"secret: [a]\n", "config: secret: yaml: line 1: cannot decode !!seq into a string"},
      {"external-controller: {a: 1}\n", "config: external-controller: yaml: line 1: cannot decode !!map into a string"},
      {"a: 1\n b: 2\n", "config: yaml: line 2: mapping values are not allowed in this context"},
      {"a: *nowhere\n", "config: yaml: line 1: unknown anchor 'nowhere' referenced"},
      // Text after the root mapping that is not a document of its own.
      {"  a: 1\nsecret: x\n", "config: yaml: line 2: did not find expected <document start>"},
      {"a: 1\n  b: 2\n", "config: yaml: line 2: mapping values are not allowed in this context"},
      // A syntax error later in the document wins over an earlier decoding error.
      {"tun: [1]\nb: [\n", "config: yaml: line 3: did not find expected node content"},
      {"123: a\nb: *nowhere\n", "config: yaml: line 2: unknown anchor 'nowhere' referenced"},
      // The first decoding error is the one reported.
      {"123: a\ntun: 1\n", "config: top-level key \"123\" is not a plain string"},
  };
  // Each message is compared in full, so a change in wording fails the test.
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(c.in), c.want) << testing::PrintToString(c.in);
  }
}

// The anchor is defined inside a block that gets cut, while its alias sits in a kept block. The
// output would then not parse, so the input is refused. The message starts with "config: cannot be
// filtered safely: " and includes the parser's unknown-anchor detail.
TEST(SanitizeConfig, AliasIntoACutBlockIsRefused) {
  // The anchor goes with the cut block; the kept alias no longer resolves.
  const std::string cases[] = {
      "tun:\n  stack: system\n  dns-hijack: &dns [any:53]\ndns:\n  hijack: *dns\n",
      "secret: &s abc\nother: *s\n",
      "ntp: {server: &srv time.example}\ndns:\n  nameserver: [*srv]\n",
  };
  for (const auto& in : cases) {
    const std::string msg = refusal(in);
    // rfind at position 0 checks the prefix; find then looks for the parser detail anywhere after
    // it.
    EXPECT_EQ(msg.rfind("config: cannot be filtered safely: ", 0), 0u) << msg;
    EXPECT_NE(msg.find("unknown anchor"), std::string::npos) << msg;
  }
}

// Aliases inside the blocks that are read, such as tun, listeners and secret, resolve against
// anchors defined earlier in kept blocks, at any depth. Those anchors stay in the output, because
// their blocks are kept.
TEST(SanitizeConfig, AnchorsOutsideTheReadBlocks) {
  // Aliases in the blocks the filter reads may name anchors anywhere
  // earlier in the document, however deep.
  ctlRequest ctl;
  EXPECT_EQ(filtered("defs:\n  deep:\n    - &st system\n    - &l {type: tun, stack: *st}\ntun: {stack: *st}\n"
                     "listeners: [*l]\n",
                     &ctl),
            "defs:\n  deep:\n    - &st system\n    - &l {type: tun, stack: *st}\n"
            "tun: {\"stack\":\"gvisor\"}\nlisteners: [{\"type\":\"tun\",\"stack\":\"gvisor\"}]\n");
  EXPECT_EQ(filtered("defs: {a: &sec topsecretvalue123}\nsecret: *sec\n", &ctl), "defs: {a: &sec topsecretvalue123}\n");
  EXPECT_EQ(ctl.secret, "topsecretvalue123");
}

// Each passing output is checked a second time. verifySanitized returns no error for it.
// decodeSanitizedView reads back an empty secret, write-to-system false, and a tun stack that is
// empty or the fixed value. In the second input, "secret:" inside a literal block scalar is text,
// not a key.
TEST(SanitizeConfig, OutputIsSafeWhenItPasses) {
  // Whatever passes the filter reads back without any of what it removes.
  const std::string inputs[] = {
      "tun: {stack: system}\nlisteners: [{type: tun, STACK: system}]\nntp: {write-to-system: yes}\nsecret: x\n",
      "x: |\n  secret: inside a literal\ntun: {stack: lwip}\n",
  };
  for (const auto& in : inputs) {
    const std::string out = filtered(in);
    EXPECT_FALSE(verifySanitized(out)) << out;
    auto view = decodeSanitizedView(out);
    ASSERT_TRUE(view.has_value());
    EXPECT_TRUE(view->Secret.empty());
    EXPECT_FALSE(view->NTP.WriteToSystem);
    EXPECT_TRUE(view->Tun.Stack.empty() || view->Tun.Stack == "gvisor");
  }
}

}  // namespace
}  // namespace quillon
