// The controller API rules without a network: authorization, paths,
// preflights, error bodies and the /configs body checks.
#include <gtest/gtest.h>

#include <string>

#include "ctlproxy/api.h"

namespace quillon {
namespace {

const std::string secret = "s3cret-s3cret-s3cret";

TEST(CtlApi, Authorization) {
  struct tc {
    const char* name;
    std::string upgrade, query, authorization;
    bool want;
  } cases[] = {
      {"bearer", "", "", "Bearer " + secret, true},
      {"no credentials", "", "", "", false},
      {"lower-case scheme", "", "", "bearer " + secret, false},
      {"two spaces", "", "", "Bearer  " + secret, false},
      {"no space", "", "", "Bearer" + secret, false},
      {"wrong secret", "", "", "Bearer " + secret + "x", false},
      {"prefix of secret", "", "", "Bearer " + secret.substr(0, 5), false},
      {"basic scheme", "", "", "Basic " + secret, false},
      {"token without upgrade ignored", "", "token=" + secret, "", false},
      {"websocket token", "websocket", "token=" + secret, "", true},
      {"websocket escaped token", "websocket", "a=1&token=" + secret.substr(0, 2) + "%63" + secret.substr(3), "", true},
      {"websocket wrong token, right bearer", "websocket", "token=nope", "Bearer " + secret, false},
      {"websocket empty token, bearer decides", "websocket", "token=", "Bearer " + secret, true},
      {"websocket empty token, no bearer", "websocket", "token=", "", false},
      {"upgrade name is case-sensitive", "WebSocket", "token=" + secret, "", false},
      {"first token counts", "websocket", "token=" + secret + "&token=x", "", true},
      {"first token counts (wrong first)", "websocket", "token=x&token=" + secret, "", false},
      {"pair with semicolon is skipped", "websocket", "token=" + secret + ";x", "Bearer " + secret, true},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(authorized(c.upgrade, c.query, c.authorization, secret), c.want) << c.name;
  }
}

TEST(CtlApi, ConstantTimeEqual) {
  EXPECT_TRUE(constantTimeEqual("", ""));
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(constantTimeEqual("abc", "abcd"));
  EXPECT_FALSE(constantTimeEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(CtlApi, PathsAndBlocking) {
  struct tc {
    const char* target;
    const char* decoded;
    const char* escaped;
    bool blocked;
  } cases[] = {
      {"/upgrade", "/upgrade", "/upgrade", true},
      {"/upgrade/ui", "/upgrade/ui", "/upgrade/ui", true},
      {"/debug/pprof", "/debug/pprof", "/debug/pprof", true},
      {"/ui/", "/ui", "/ui", true},
      {"//restart", "/restart", "/restart", true},
      {"/x/../upgrade", "/upgrade", "/upgrade", true},
      {"/./debug", "/debug", "/debug", true},
      {"/%75pgrade", "/upgrade", "/%75pgrade", true},
      {"/debug%2Fpprof", "/debug/pprof", "/debug%2Fpprof", true},
      {"/x%2F..%2Frestart", "/restart", "/x%2F..%2Frestart", true},
      {"/ui%2f", "/ui", "/ui%2f", true},
      {"/debugger", "/debugger", "/debugger", false},
      {"/UI", "/UI", "/UI", false},
      {"/uix", "/uix", "/uix", false},
      {"/x/upgrade", "/x/upgrade", "/x/upgrade", false},
      {"/x\\..\\upgrade", "/x\\..\\upgrade", "/x%5C..%5Cupgrade", false},
      {"/../../upgrade?x=1", "/upgrade", "/upgrade", true},
      {"http://host/restart?a", "/restart", "/restart", true},
      {"http://host", "/", "/", false},
      {"/a b%20c", "/a b c", "/a%20b%20c", false},
  };
  for (auto const& c : cases) {
    auto t = parseTarget(c.target);
    ASSERT_TRUE(t) << c.target << ": " << t.error().message();
    const auto p = apiPaths(*t);
    EXPECT_EQ(p.decoded, c.decoded) << c.target;
    EXPECT_EQ(p.escaped, c.escaped) << c.target;
    EXPECT_EQ(isBlockedPath(p.decoded) || isBlockedPath(p.escaped), c.blocked) << c.target;
  }
}

TEST(CtlApi, TargetParts) {
  auto t = parseTarget("/configs?force=true&x=%41");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/configs");
  EXPECT_EQ(t->rawQuery, "force=true&x=%41");
  EXPECT_TRUE(t->hasQuery);
  t = parseTarget("/x?");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->hasQuery);
  EXPECT_EQ(t->rawQuery, "");
  // A path that is not a valid encoding is re-encoded for forwarding.
  t = parseTarget("/a\"b");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->escapedPath, "/a%22b");
  for (const char* bad : {"/bad%zz", "/bad%4", "/bad%", "relative/path", "://x/y", "1http://x/y"}) {
    EXPECT_FALSE(parseTarget(bad)) << bad;
  }
}

TEST(CtlApi, ConfigsPathsAreFiltered) {
  for (const char* target : {"/configs", "/configs/", "//configs", "/configs/.", "/x/../configs", "/%63onfigs"}) {
    auto t = parseTarget(target);
    ASSERT_TRUE(t);
    const auto p = apiPaths(*t);
    EXPECT_TRUE(isConfigsPath(p.decoded) || isConfigsPath(p.escaped)) << target;
  }
  for (const char* target : {"/configs/geo", "/Configs", "/configsx"}) {
    auto t = parseTarget(target);
    ASSERT_TRUE(t);
    const auto p = apiPaths(*t);
    EXPECT_FALSE(isConfigsPath(p.decoded) || isConfigsPath(p.escaped)) << target;
  }
}

TEST(CtlApi, CleanPath) {
  struct tc {
    const char* in;
    const char* out;
  } cases[] = {{"/", "/"},        {"//", "/"},      {"/a/", "/a"},   {"/a/./b", "/a/b"}, {"/a/../..", "/"},
               {"/a//b//", "/a/b"}, {"a/../../b", "../b"}, {"", "."},  {"/..", "/"},      {"/a/b/../c/.", "/a/c"}};
  for (auto const& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

TEST(CtlApi, Preflight) {
  EXPECT_TRUE(isPreflight("OPTIONS", "http://x", "GET"));
  EXPECT_FALSE(isPreflight("options", "http://x", "GET"));
  EXPECT_FALSE(isPreflight("OPTIONS", "", "GET"));
  EXPECT_FALSE(isPreflight("OPTIONS", "http://x", ""));

  const headerList vary = {{"Vary",
                            "Origin, Access-Control-Request-Method, Access-Control-Request-Headers, "
                            "Access-Control-Request-Private-Network"}};
  EXPECT_EQ(answerPreflight("HEAD", "content-type", "true"), vary);
  EXPECT_EQ(answerPreflight("connect", "", ""), vary);

  headerList want = vary;
  want.insert(want.end(), {{"Access-Control-Allow-Origin", "*"},
                           {"Access-Control-Allow-Methods", "PATCH"},
                           {"Access-Control-Allow-Headers", "content-type, authorization"},
                           {"Access-Control-Max-Age", "300"}});
  EXPECT_EQ(answerPreflight("patch", "content-type, X-Other ,authorization", ""), want);

  want = vary;
  want.insert(want.end(), {{"Access-Control-Allow-Origin", "*"},
                           {"Access-Control-Allow-Methods", "DELETE"},
                           {"Access-Control-Allow-Private-Network", "true"},
                           {"Access-Control-Max-Age", "300"}});
  EXPECT_EQ(answerPreflight("DELETE", "X-Other", "true"), want);
  // Only the exact text "true" asks for private network access.
  const auto h = answerPreflight("GET", "", "TRUE");
  for (auto const& [k, v] : h) EXPECT_NE(k, "Access-Control-Allow-Private-Network");
}

TEST(CtlApi, ErrorBody) {
  EXPECT_EQ(apiErrorBody("Unauthorized"), "{\"message\":\"Unauthorized\"}\n");
  EXPECT_EQ(apiErrorBody("a<b>&c \"q\""), "{\"message\":\"a\\u003cb\\u003e\\u0026c \\\"q\\\"\"}\n");
}

TEST(CtlApi, PatchConfigsBody) {
  struct tc {
    std::string body;
    const char* want;  // "" = accepted, else the error's beginning
  } cases[] = {
      {R"({"tun":{"enable":true}})", ""},
      {R"({"tun":{"stack":"gvisor"}})", ""},
      {R"({"tun":{"stack":"gVisOR"}})", ""},
      {R"({"tun":{"stack":""}})", ""},
      {R"({"tun":{"stack":null}})", ""},
      {R"({"tun":null})", ""},
      {R"({"mode":"rule","other":{"stack":"system"}})", ""},
      {R"({"tun":{"nested":{"stack":"system"}}})", ""},
      {R"({"tun":{"stack":"system"}})", "only the gvisor TUN stack is allowed"},
      {R"({"TUN":{"STACK":"system"}})", "only the gvisor TUN stack is allowed"},
      {"{\"tun\":{\"\xC5\xBFtack\":\"mixed\"}}", "only the gvisor TUN stack is allowed"},
      {"{\"tun\":{\"stac\xE2\x84\xAA\":\"mixed\"}}", "only the gvisor TUN stack is allowed"},
      {R"({"tun":{"stack":1}})", "only the gvisor TUN stack is allowed"},
      {R"({"tun":{"stack":["gvisor"]}})", "only the gvisor TUN stack is allowed"},
      {R"({"tun":{"stack":{"x":1}}})", "only the gvisor TUN stack is allowed"},
      {R"({"tun":{"stack":"system"},"tun":null})", "only the gvisor TUN stack is allowed"},
      {R"({"tun":{"stack":"gvisor","stack":"system"}})", "only the gvisor TUN stack is allowed"},
      {R"({"tun":{"stack":"system","stack":"gvisor"}})", "only the gvisor TUN stack is allowed"},
      {"", "bad request: "},
      {"[]", "bad request: "},
      {"null", "bad request: "},
      {"\"x\"", "bad request: "},
      {R"({"tun":"system"})", "bad request: "},
      {R"({"tun":{"stack":"gvisor"}} x)", "bad request: "},
      {R"({"tun":)", "bad request: "},
  };
  for (auto const& c : cases) {
    const Error e = checkPatchConfigsBody(c.body);
    if (*c.want == '\0') {
      EXPECT_FALSE(e) << c.body << ": " << e.message();
    } else {
      ASSERT_TRUE(e) << c.body;
      EXPECT_EQ(e.message().rfind(c.want, 0), 0u) << c.body << ": " << e.message();
    }
  }
}

TEST(CtlApi, PatchConfigsSizeLimit) {
  // Valid JSON padded with blanks to exactly the limit, then one byte more.
  std::string body = R"({"tun":{"stack":"gvisor"}})";
  body.resize(patchConfigsLimit, ' ');
  EXPECT_FALSE(checkPatchConfigsBody(body));
  body += ' ';
  const Error e = checkPatchConfigsBody(body);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "request too large");
}

TEST(CtlApi, PutConfigsRefusedBeforeTheFilter) {
  struct tc {
    std::string body;
    const char* want;
  } cases[] = {
      {R"({"path":"C:\\x.yaml"})", "only inline config payloads are accepted"},
      {R"({"path":"C:\\x.yaml","payload":""})", "only inline config payloads are accepted"},
      {R"({"payload":null})", "only inline config payloads are accepted"},
      {R"({})", "only inline config payloads are accepted"},
      {R"({"payload":"x","payload":""})", "only inline config payloads are accepted"},
      {R"({"payload":5})", "bad request: "},
      {R"({"path":true,"payload":"mode: rule"})", "bad request: "},
      {"", "bad request: "},
      {"[1]", "bad request: "},
  };
  for (auto const& c : cases) {
    auto r = sanitizePutConfigsBody(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message().rfind(c.want, 0), 0u) << c.body << ": " << r.error().message();
  }
  std::string big(putConfigsLimit + 1, ' ');
  auto r = sanitizePutConfigsBody(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "config too large");
}

}  // namespace
}  // namespace quillon
