// The controller proxy end to end: a real proxy on loopback TCP in front of
// the test controller (a named pipe under Wine, a Unix-domain socket
// natively), driven by a plain HTTP client.
#include <utility>  // before Asio under GCC 12 in C++20 and later

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>

#include "ctlproxy/pipe_dialer.h"
#include "support/win_support.h"
#else
#include <dirent.h>
#include <unistd.h>
#endif

#include "ctlproxy/api.h"
#include "ctlproxy/ctlproxy.h"
#include "ctlproxy/dialer.h"
#include "testctl/testctl.h"

namespace quillon {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using steadyClock = std::chrono::steady_clock;

const std::string secret = "0123456789abcdef-secret";
const std::string bearer = "Bearer " + secret;

std::string uniqueEndpoint() {
  static std::atomic<int> n{0};
#ifdef _WIN32
  return "\\\\.\\pipe\\quillon-ctltest-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++n);
#else
  return "/tmp/quillon-ctltest-" + std::to_string(getpid()) + "-" + std::to_string(++n) + ".sock";
#endif
}

std::shared_ptr<ctlDialer> dialerFor(const std::string& endpoint) {
#ifdef _WIN32
  return pipeDialer(endpoint);
#else
  return unixSocketDialer(endpoint);
#endif
}

unsigned short portOf(const std::string& addr) { return static_cast<unsigned short>(std::stoi(addr.substr(addr.rfind(':') + 1))); }

struct reply {
  bool answered = false;  // false: the connection ended without a response
  unsigned status = 0;
  http::fields headers;
  std::string body;
  std::string header(http::field f) const {
    auto it = headers.find(f);
    return it == headers.end() ? std::string() : std::string(it->value());
  }
  std::string header(const char* name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : std::string(it->value());
  }
  bool hasCors() const {
    for (auto const& f : headers) {
      const std::string n(f.name_string());
      if (n.rfind("Access-Control-", 0) == 0 || n == "Vary") return true;
    }
    return false;
  }
};

// Sends raw request bytes on a new connection and reads one response.
reply rawExchange(unsigned short port, const std::string& raw, bool headOnly = false) {
  net::io_context ioc;
  tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect({net::ip::make_address("127.0.0.1"), port}, ec);
  reply r;
  if (ec) return r;
  net::write(s, net::buffer(raw), ec);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  p.body_limit(std::numeric_limits<std::uint64_t>::max());
  if (headOnly) p.skip(true);
  http::read(s, buf, p, ec);
  if (ec) return r;
  r.answered = true;
  r.status = p.get().result_int();
  r.headers = p.get().base();
  r.body = p.get().body();
  return r;
}

std::string request(const std::string& method, const std::string& target, const std::vector<std::string>& headers,
                    const std::string& body = {}, bool withLength = true) {
  std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (auto const& h : headers) raw += h + "\r\n";
  if (withLength && (!body.empty() || method == "PUT" || method == "PATCH" || method == "POST")) {
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  raw += "Connection: close\r\n\r\n" + body;
  return raw;
}

class CtlProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoint = uniqueEndpoint();
    auto c = testctl::controller::start(endpoint);
    ASSERT_TRUE(c) << c.error().message();
    ctl = std::move(*c);
    auto p = startCtlProxy("127.0.0.1:0", secret, dialerFor(endpoint));
    ASSERT_TRUE(p) << p.error().message();
    proxy = std::move(*p);
    port = portOf(proxy->addr());
  }
  void TearDown() override {
    if (proxy) proxy->close();
    if (ctl) ctl->stop();
  }
  reply get(const std::string& target, std::vector<std::string> headers = {bearer.empty() ? "" : "Authorization: " + bearer}) {
    return rawExchange(port, request("GET", target, headers));
  }

  std::string endpoint;
  std::unique_ptr<testctl::controller> ctl;
  std::unique_ptr<ctlProxy> proxy;
  unsigned short port = 0;
};

TEST_F(CtlProxyTest, UnauthorizedIsRefusedBeforeAnythingElse) {
  struct tc {
    std::string method, target;
    std::vector<std::string> headers;
  } cases[] = {
      {"GET", "/version", {}},
      {"GET", "/upgrade", {}},  // 401, not 403
      {"GET", "/version", {"Authorization: bearer " + secret}},
      {"GET", "/version", {"Authorization: Bearer  " + secret}},
      {"GET", "/version", {"Authorization: Bearer wrong"}},
      {"PATCH", "/configs", {}},
      {"GET", "/ws?token=wrong", {"Upgrade: websocket", "Connection: Upgrade", "Authorization: " + bearer}},
  };
  for (auto const& c : cases) {
    const reply r = rawExchange(port, request(c.method, c.target, c.headers));
    ASSERT_TRUE(r.answered) << c.target;
    EXPECT_EQ(r.status, 401u) << c.target;
    EXPECT_EQ(r.body, "{\"message\":\"Unauthorized\"}\n");
    EXPECT_EQ(r.header(http::field::content_type), "application/json; charset=utf-8");
    EXPECT_FALSE(r.hasCors());
  }
  EXPECT_EQ(ctl->count(), 0u);
}

TEST_F(CtlProxyTest, PreflightIsAnsweredWithoutCredentialsAndNeverForwarded) {
  reply r = rawExchange(port, request("OPTIONS", "/upgrade",
                                      {"Origin: http://dash.example", "Access-Control-Request-Method: patch",
                                       "Access-Control-Request-Headers: content-type, X-Other, authorization",
                                       "Access-Control-Request-Private-Network: true"}));
  ASSERT_TRUE(r.answered);
  EXPECT_EQ(r.status, 204u);
  EXPECT_EQ(r.header(http::field::vary),
            "Origin, Access-Control-Request-Method, Access-Control-Request-Headers, Access-Control-Request-Private-Network");
  EXPECT_EQ(r.header(http::field::access_control_allow_origin), "*");
  EXPECT_EQ(r.header(http::field::access_control_allow_methods), "PATCH");
  EXPECT_EQ(r.header(http::field::access_control_allow_headers), "content-type, authorization");
  EXPECT_EQ(r.header("Access-Control-Allow-Private-Network"), "true");
  EXPECT_EQ(r.header(http::field::access_control_max_age), "300");
  EXPECT_EQ(r.body, "");

  r = rawExchange(port, request("OPTIONS", "/version", {"Origin: x", "Access-Control-Request-Method: HEAD"}));
  ASSERT_TRUE(r.answered);
  EXPECT_EQ(r.status, 204u);
  EXPECT_TRUE(r.headers.find(http::field::vary) != r.headers.end());
  EXPECT_TRUE(r.headers.find(http::field::access_control_allow_origin) == r.headers.end());
  EXPECT_TRUE(r.headers.find(http::field::access_control_max_age) == r.headers.end());

  // Without Origin it is an ordinary OPTIONS request: credentials needed.
  r = rawExchange(port, request("OPTIONS", "/version", {"Access-Control-Request-Method: GET"}));
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(ctl->count(), 0u);
}

TEST_F(CtlProxyTest, BlockedPathsAreRefusedAndLookalikesForwarded) {
  struct tc {
    const char* target;
    bool blocked;
  } cases[] = {
      {"/debug/pprof", true},  {"/ui/", true},          {"//restart", true},       {"/x/../upgrade", true},
      {"/debug%2Fpprof", true}, {"/%75pgrade", true},   {"/ui", true},             {"/restart?x=1", true},
      {"/debugger", false},    {"/UI", false},          {"/upgradex", false},      {"/x/debug", false},
  };
  for (auto const& c : cases) {
    const std::size_t before = ctl->count();
    const reply r = get(c.target);
    ASSERT_TRUE(r.answered) << c.target;
    if (c.blocked) {
      EXPECT_EQ(r.status, 403u) << c.target;
      EXPECT_EQ(r.body, "{\"message\":\"not available for cores run by the Quillon TUN helper\"}\n");
      EXPECT_FALSE(r.hasCors());
      EXPECT_EQ(ctl->count(), before) << c.target;
    } else {
      EXPECT_EQ(r.status, 200u) << c.target;
      ASSERT_EQ(ctl->count(), before + 1) << c.target;
      EXPECT_EQ(ctl->requests().back().target, c.target);
    }
  }
}

TEST_F(CtlProxyTest, ForwardedRequestIsRewritten) {
  const reply r = rawExchange(
      port, request("POST", "/rules/x%2Fy?a=1&b=%20", {"Authorization: " + bearer, "X-Forwarded-For: 10.0.0.1",
                                                      "X-Forwarded-Host: evil", "X-Forwarded-Proto: https",
                                                      "Forwarded: for=1.2.3.4", "Proxy-Authorization: x",
                                                      "Keep-Alive: timeout=5", "Connection: X-Drop-Me",
                                                      "X-Drop-Me: 1", "X-Keep: kept", "Content-Type: text/plain"},
                    "hello"));
  ASSERT_TRUE(r.answered);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "{\"method\":\"POST\",\"target\":\"/rules/x%2Fy?a=1\\u0026b=%20\"}");
  // The core's reply passes through without headers of the proxy.
  EXPECT_FALSE(r.hasCors());
  ASSERT_EQ(ctl->count(), 1u);
  const auto got = ctl->requests().back();
  EXPECT_EQ(got.target, "/rules/x%2Fy?a=1&b=%20");
  EXPECT_EQ(got.header("Host"), "core");
  EXPECT_EQ(got.body, "hello");
  EXPECT_EQ(got.header("X-Keep"), "kept");
  EXPECT_EQ(got.header("Content-Type"), "text/plain");
  for (const char* gone : {"Authorization", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto", "Forwarded",
                           "Proxy-Authorization", "Keep-Alive", "X-Drop-Me"}) {
    EXPECT_FALSE(got.has(gone)) << gone;
  }
}

TEST_F(CtlProxyTest, ChunkedRequestBodyIsRelayed) {
  std::string raw = "POST /upload HTTP/1.1\r\nHost: x\r\nAuthorization: " + bearer +
                    "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  const reply r = rawExchange(port, raw);
  ASSERT_TRUE(r.answered);
  EXPECT_EQ(r.status, 200u);
  ASSERT_EQ(ctl->count(), 1u);
  EXPECT_EQ(ctl->requests().back().body, "hello world");
}

TEST_F(CtlProxyTest, AmbiguousFramingIsRefused) {
  const std::string auth = "Authorization: " + bearer + "\r\n";
  const std::string cases[] = {
      "POST /x HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "POST /x HTTP/1.1\r\nHost: x\r\n" + auth + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
      "POST /x HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
      "POST /x HTTP/1.1\r\nHost: x\r\n" + auth + "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n",
      "POST /x HTTP/1.1\r\nHost: x\r\n" + auth + "Transfer-Encoding: gzip\r\n\r\nhello",
      "POST /x HTTP/1.1\r\nHost: x\r\n" + auth + "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello",
  };
  for (auto const& raw : cases) {
    const reply r = rawExchange(port, raw);
    ASSERT_TRUE(r.answered) << raw;
    EXPECT_EQ(r.status, 400u) << raw;
    EXPECT_FALSE(r.hasCors());
  }
  EXPECT_EQ(ctl->count(), 0u);
}

TEST_F(CtlProxyTest, PatchConfigsFilter) {
  struct tc {
    std::string method, body;
    unsigned status;
    const char* message;
  } cases[] = {
      {"PATCH", R"({"tun":{"enable":true}})", 200, nullptr},
      {"PATCH", R"({"tun":{"stack":"GvIsOr"}})", 200, nullptr},
      {"PATCH", R"({"tun":{"stack":""}})", 200, nullptr},
      {"PATCH", R"({"tun":null})", 200, nullptr},
      {"PATCH", R"({"tun":{"stack":"system"}})", 400, "only the gvisor TUN stack is allowed"},
      {"PATCH", R"({"tun":{"stack":7}})", 400, "only the gvisor TUN stack is allowed"},
      {"PATCH", "not json", 400, nullptr},
      {"patch", R"({"tun":{"stack":"system"}})", 200, nullptr},  // method names match exactly
      {"GET", "", 200, nullptr},
      {"DELETE", "", 200, nullptr},
  };
  for (auto const& c : cases) {
    for (const char* target : {"/configs", "/configs/", "//configs?x=1"}) {
      const std::size_t before = ctl->count();
      const reply r = rawExchange(port, request(c.method, target, {"Authorization: " + bearer}, c.body));
      ASSERT_TRUE(r.answered) << c.method << " " << c.body;
      EXPECT_EQ(r.status, c.status) << c.method << " " << target << " " << c.body;
      if (c.status == 400) {
        EXPECT_EQ(ctl->count(), before);
        EXPECT_FALSE(r.hasCors());
        if (c.message) {
        EXPECT_EQ(r.body, apiErrorBody(c.message));
      }
      } else {
        ASSERT_EQ(ctl->count(), before + 1);
        const auto got = ctl->requests().back();
        EXPECT_EQ(got.body, c.body) << "forwarded unchanged";
        EXPECT_EQ(got.target, target);
      }
    }
  }
}

TEST_F(CtlProxyTest, PatchConfigsSizeLimitAndChunkedBody) {
  std::string body = R"({"tun":{"stack":"gvisor"}})";
  body.resize(patchConfigsLimit, ' ');
  reply r = rawExchange(port, request("PATCH", "/configs", {"Authorization: " + bearer}, body));
  ASSERT_TRUE(r.answered);
  EXPECT_EQ(r.status, 200u);
  ASSERT_EQ(ctl->count(), 1u);
  EXPECT_EQ(ctl->requests().back().body.size(), patchConfigsLimit);

  body += ' ';
  r = rawExchange(port, request("PATCH", "/configs", {"Authorization: " + bearer}, body));
  ASSERT_TRUE(r.answered);
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, apiErrorBody("request too large"));

  // A chunked body of one byte too many is read up to the limit and refused.
  std::string raw = "PATCH /configs HTTP/1.1\r\nHost: x\r\nAuthorization: " + bearer +
                    "\r\nTransfer-Encoding: chunked\r\n\r\n";
  char len[32];
  std::snprintf(len, sizeof len, "%llx\r\n", static_cast<unsigned long long>(body.size()));
  raw += len + body + "\r\n0\r\n\r\n";
  r = rawExchange(port, raw);
  ASSERT_TRUE(r.answered);
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, apiErrorBody("request too large"));

  // A chunked body that passes is forwarded with a Content-Length.
  raw = "PATCH /configs HTTP/1.1\r\nHost: x\r\nAuthorization: " + bearer +
        "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\n{\"a\":\r\n2\r\n1}\r\n0\r\n\r\n";
  r = rawExchange(port, raw);
  EXPECT_EQ(r.status, 200u);
  ASSERT_EQ(ctl->count(), 2u);
  const auto got = ctl->requests().back();
  EXPECT_EQ(got.body, "{\"a\":1}");
  EXPECT_EQ(got.header("Content-Length"), "7");
  EXPECT_FALSE(got.has("Transfer-Encoding"));
}

TEST_F(CtlProxyTest, PutConfigsRefusals) {
  struct tc {
    std::string body;
    const char* message;
  } cases[] = {
      {R"({"path":"C:\\cfg.yaml"})", "only inline config payloads are accepted"},
      {R"({"path":"C:\\cfg.yaml","payload":""})", "only inline config payloads are accepted"},
      {R"({"payload":1})", nullptr},
      {"[", nullptr},
  };
  for (auto const& c : cases) {
    const reply r = rawExchange(port, request("PUT", "/configs?force=true", {"Authorization: " + bearer}, c.body));
    ASSERT_TRUE(r.answered);
    EXPECT_EQ(r.status, 400u) << c.body;
    if (c.message) {
        EXPECT_EQ(r.body, apiErrorBody(c.message));
      }
  }
  // A declared length over the limit is refused without reading the body.
  const reply r = rawExchange(port, "PUT /configs HTTP/1.1\r\nHost: x\r\nAuthorization: " + bearer +
                                        "\r\nContent-Length: " + std::to_string(putConfigsLimit + 1) + "\r\n\r\n{");
  ASSERT_TRUE(r.answered);
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, apiErrorBody("config too large"));
  EXPECT_EQ(ctl->count(), 0u);
}

TEST_F(CtlProxyTest, PutConfigsForwardsOnlyTheFilteredPayload) {
  const std::string payload =
      "mixed-port: 7890\nexternal-controller: 127.0.0.1:9999\nsecret: another-secret-of-16+\n"
      "tun:\n  enable: true\n  stack: system\nrules:\n  - MATCH,DIRECT # <&>\n";
  const std::string body = R"({"path":"C:\\Users\\u\\cfg.yaml","Extra":[1,2],"payload":)" +
                           [&] {
                             std::string j;
                             for (char ch : payload) {
                               if (ch == '\n') {
                                 j += "\\n";
                               } else {
                                 j += ch;
                               }
                             }
                             return "\"" + j + "\"";
                           }() +
                           "}";
  const reply r = rawExchange(port, request("PUT", "/configs?force=true", {"Authorization: " + bearer,
                                                                          "Content-Type: text/plain"}, body));
  ASSERT_TRUE(r.answered);
  EXPECT_EQ(r.status, 200u) << r.body;
  ASSERT_EQ(ctl->count(), 1u);
  const auto got = ctl->requests().back();
  EXPECT_EQ(got.target, "/configs?force=true");
  EXPECT_EQ(got.header("Content-Type"), "application/json");
  EXPECT_EQ(got.header("Content-Length"), std::to_string(got.body.size()));
  // Only "payload" is left, as a JSON string with < > & escaped.
  ASSERT_EQ(got.body.rfind("{\"payload\":\"", 0), 0u) << got.body;
  EXPECT_EQ(got.body.find("path"), std::string::npos);
  EXPECT_EQ(got.body.find("Extra"), std::string::npos);
  EXPECT_EQ(got.body.find("external-controller"), std::string::npos);
  EXPECT_EQ(got.body.find("another-secret"), std::string::npos);
  EXPECT_EQ(got.body.find("stack: system"), std::string::npos);
  EXPECT_NE(got.body.find("mixed-port: 7890"), std::string::npos);
  EXPECT_NE(got.body.find("gvisor"), std::string::npos);
  EXPECT_NE(got.body.find("\\u003c\\u0026\\u003e"), std::string::npos) << got.body;

  // The proxy keeps its own address and secret.
  EXPECT_EQ(get("/version").status, 200u);
  EXPECT_EQ(get("/version", {"Authorization: Bearer another-secret-of-16+"}).status, 401u);

  // What the configuration filter refuses comes back as 400 with its text.
  const reply bad = rawExchange(port, request("PUT", "/configs", {"Authorization: " + bearer},
                                              R"({"payload":"a: [unclosed\n"})"));
  ASSERT_TRUE(bad.answered);
  EXPECT_EQ(bad.status, 400u);
  EXPECT_NE(bad.body.find("\"message\":\"config: "), std::string::npos) << bad.body;
  EXPECT_FALSE(bad.hasCors());
  EXPECT_EQ(ctl->count(), 2u);  // the first PUT and the GET
}

TEST_F(CtlProxyTest, PutConfigsSizeLimit) {
  // Exactly the limit: accepted (the padding is JSON white space).
  std::string body = R"({"payload":"mode: rule\n"})";
  body.resize(putConfigsLimit, ' ');
  reply r = rawExchange(port, request("PUT", "/configs", {"Authorization: " + bearer}, body));
  ASSERT_TRUE(r.answered);
  EXPECT_EQ(r.status, 200u) << r.body;
  ASSERT_EQ(ctl->count(), 1u);
  EXPECT_EQ(ctl->requests().back().body, R"({"payload":"mode: rule\n"})");

  // One byte more, sent chunked so the proxy has to count: refused.
  body += ' ';
  std::string raw = "PUT /configs HTTP/1.1\r\nHost: x\r\nAuthorization: " + bearer +
                    "\r\nTransfer-Encoding: chunked\r\n\r\n";
  char len[32];
  std::snprintf(len, sizeof len, "%llx\r\n", static_cast<unsigned long long>(body.size()));
  raw += len + body + "\r\n0\r\n\r\n";
  r = rawExchange(port, raw);
  ASSERT_TRUE(r.answered);
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, apiErrorBody("config too large"));
  EXPECT_EQ(ctl->count(), 1u);
}

TEST_F(CtlProxyTest, ResponsesPassThroughInEveryFraming) {
  reply r = get("/bytes/300000");
  ASSERT_TRUE(r.answered);
  EXPECT_EQ(r.status, 200u);
  ASSERT_EQ(r.body.size(), 300000u);
  for (std::size_t i = 0; i < r.body.size(); i += 997) ASSERT_EQ(r.body[i], testctl::patternByte(i)) << i;

  r = get("/stream?n=3&ms=0");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "piece 0\npiece 1\npiece 2\n");

  r = get("/eof");  // ends with the core's connection: chunked to the client
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "until the end");

  r = get("/status/204");
  EXPECT_EQ(r.status, 204u);

  r = rawExchange(port, request("HEAD", "/bytes/1000", {"Authorization: " + bearer}), true);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header(http::field::content_length), "1000");
}

TEST_F(CtlProxyTest, KeepAliveConnectionCarriesManyRequests) {
  net::io_context ioc;
  tcp::socket s(ioc);
  s.connect({net::ip::make_address("127.0.0.1"), port});
  beast::flat_buffer buf;
  for (int i = 0; i < 20; ++i) {
    http::request<http::empty_body> req{http::verb::get, i % 2 ? "/a" : "/bytes/70000", 11};
    req.set(http::field::authorization, bearer);
    if (i == 7) req.set(http::field::authorization, "Bearer nope");
    http::write(s, req);
    http::response<http::string_body> res;
    http::read(s, buf, res);
    EXPECT_EQ(res.result_int(), i == 7 ? 401u : 200u) << i;
    EXPECT_TRUE(res.keep_alive());
  }
  EXPECT_EQ(ctl->count(), 19u);
  // The client's requests follow each other on one connection to the core.
  EXPECT_EQ(ctl->connectionsAccepted(), 1u);
}

TEST_F(CtlProxyTest, AtMostTwoConnectionsToTheCoreStayIdle) {
  // Four clients with a request under way at once: each needs a connection
  // to the core of its own, and keeps it while it stays connected.
  net::io_context ioc;
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back(ioc).connect({net::ip::make_address("127.0.0.1"), port});
  }
  for (auto& s : clients) {
    http::request<http::empty_body> req{http::verb::get, "/stream?n=2&ms=300", 11};
    req.set(http::field::authorization, bearer);
    http::write(s, req);
  }
  for (auto& s : clients) {
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    ASSERT_EQ(res.body(), "piece 0\npiece 1\n");
  }
  EXPECT_EQ(ctl->connectionsAccepted(), 4u);
  EXPECT_EQ(ctl->openConnections(), 4u);

  // Once the clients have gone, only two of those connections are kept.
  for (auto& s : clients) s.close();
  const auto until = steadyClock::now() + 3s;
  while (ctl->openConnections() > 2 && steadyClock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ctl->openConnections(), 2u);

  // And they serve the next clients.
  EXPECT_EQ(get("/a").status, 200u);
  EXPECT_EQ(get("/b").status, 200u);
  EXPECT_EQ(ctl->connectionsAccepted(), 4u);
}

#ifdef _WIN32
bool runningUnderWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

TEST_F(CtlProxyTest, PipeIsOpenedAtTheAnonymousLevel) {
  ASSERT_EQ(get("/version").status, 200u);
  const std::string level = ctl->lastClientImpersonationLevel();
  if (level == "impersonation" && runningUnderWine()) {
    GTEST_SKIP() << "Wine does not honour the impersonation level a pipe client asks for: the core's side sees "
                    "SecurityImpersonation whatever the proxy asked";
  }
  EXPECT_EQ(level, "anonymous");
}
#endif

TEST_F(CtlProxyTest, IdleConnectionClosedByTheCoreIsNotReused) {
  // The core answers as if it kept the connection, then closes it while it
  // waits unused: in the pool (the client has gone) or for the same client's
  // next request. A request whose body is streamed cannot be sent again, so
  // it must not be given that connection.
  const std::string upload = "POST /upload HTTP/1.1\r\nHost: x\r\nAuthorization: " + bearer +
                             "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
  for (const bool sameClient : {false, true}) {
    SCOPED_TRACE(sameClient ? "same client" : "next client");
    net::io_context ioc;
    tcp::socket s(ioc);
    s.connect({net::ip::make_address("127.0.0.1"), port});
    http::request<http::empty_body> bye{http::verb::get, "/bye", 11};
    bye.set(http::field::authorization, bearer);
    http::write(s, bye);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    ASSERT_EQ(res.result_int(), 200u);
    ASSERT_TRUE(res.keep_alive());
    if (!sameClient) s.close();
    std::this_thread::sleep_for(200ms);
    reply r;
    if (sameClient) {
      net::write(s, net::buffer(upload));
      http::response<http::string_body> up;
      boost::system::error_code ec;
      http::read(s, buf, up, ec);
      ASSERT_FALSE(ec) << ec.message();
      r.answered = true;
      r.status = up.result_int();
    } else {
      r = rawExchange(port, upload);
    }
    ASSERT_TRUE(r.answered);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(ctl->requests().back().body, "hello");
  }
}

TEST_F(CtlProxyTest, CoreFailureIs502) {
  const reply r = get("/drop");
  ASSERT_TRUE(r.answered);
  EXPECT_EQ(r.status, 502u);
  EXPECT_EQ(r.body, "{\"message\":\"core controller unavailable\"}\n");
  EXPECT_FALSE(r.hasCors());
}

TEST_F(CtlProxyTest, StreamedResponseArrivesPieceByPiece) {
  net::io_context ioc;
  tcp::socket s(ioc);
  s.connect({net::ip::make_address("127.0.0.1"), port});
  const std::string raw = request("GET", "/stream?n=4&ms=400", {"Authorization: " + bearer});
  net::write(s, net::buffer(raw));
  const auto start = steadyClock::now();
  std::string seen;
  std::vector<double> arrivals;  // seconds from the request to each piece
  char b[4096];
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = s.read_some(net::buffer(b), ec);
    if (ec) break;
    seen.append(b, n);
    while (arrivals.size() < 4 && seen.find("piece " + std::to_string(arrivals.size()) + "\n") != std::string::npos) {
      arrivals.push_back(std::chrono::duration<double>(steadyClock::now() - start).count());
    }
  }
  ASSERT_EQ(arrivals.size(), 4u) << seen;
  // The first piece comes at once, each later one about 400 ms after the
  // one before: none waits for the end of the body.
  EXPECT_LT(arrivals[0], 0.3);
  for (int i = 1; i < 4; ++i) {
    EXPECT_GT(arrivals[i] - arrivals[i - 1], 0.25) << i;
    EXPECT_LT(arrivals[i] - arrivals[i - 1], 0.9) << i;
  }
}

TEST_F(CtlProxyTest, WebsocketEchoesBothWays) {
  net::io_context ioc;
  tcp::socket s(ioc);
  s.connect({net::ip::make_address("127.0.0.1"), port});
  websocket::stream<tcp::socket&> ws(s);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(http::field::authorization, "Bearer wrong-but-ignored"); }));
  websocket::response_type res;
  boost::system::error_code ec;
  ws.handshake(res, "127.0.0.1", "/ws?token=" + secret, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(res.result_int(), 101u);
  beast::flat_buffer buf;
  ws.read(buf);  // the controller speaks first
  EXPECT_EQ(beast::buffers_to_string(buf.data()), "hello");
  for (std::string msg : {std::string("one"), std::string(100000, 'x'), std::string("three")}) {
    buf.consume(buf.size());
    ws.write(net::buffer(msg));
    ws.read(buf);
    EXPECT_EQ(beast::buffers_to_string(buf.data()), msg);
  }
  ws.close(websocket::close_code::normal, ec);
  ASSERT_GE(ctl->count(), 1u);
  const auto got = ctl->requests().back();
  EXPECT_EQ(got.target, "/ws?token=" + secret);  // the token stays in the URL
  EXPECT_FALSE(got.has("Authorization"));
  EXPECT_EQ(got.header("Host"), "core");
}

// Returns the number of threads of this process.
int threadCount() {
#ifdef _WIN32
  int n = 0;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  THREADENTRY32 te{};
  te.dwSize = sizeof te;
  if (Thread32First(snap, &te)) {
    do {
      if (te.th32OwnerProcessID == GetCurrentProcessId()) ++n;
    } while (Thread32Next(snap, &te));
  }
  CloseHandle(snap);
  return n;
#else
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (auto* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
#endif
}

// Returns the number of open descriptors or handles of this process.
int handleCount() {
#ifdef _WIN32
  return static_cast<int>(testing::handleCount());
#else
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (auto* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
#endif
}

TEST(CtlProxyLifecycle, CloseFreesTheAddressAndLeavesNothingBehind) {
  const std::string endpoint = uniqueEndpoint();
  // Warm up whatever the runtime sets up once per process.
  {
    auto ctl0 = testctl::controller::start(endpoint);
    ASSERT_TRUE(ctl0);
    auto p = startCtlProxy("127.0.0.1:0", secret, dialerFor(endpoint));
    ASSERT_TRUE(p);
    rawExchange(portOf((*p)->addr()), request("GET", "/x", {"Authorization: " + bearer}));
    (*p)->close();
    (*ctl0)->stop();
  }
  const int threads0 = threadCount();
  const int handles0 = handleCount();
  auto ctl = testctl::controller::start(endpoint);
  ASSERT_TRUE(ctl);

  {
    auto first = startCtlProxy("127.0.0.1:0", secret, dialerFor(endpoint));
    ASSERT_TRUE(first);
    const std::string addr = (*first)->addr();
    const unsigned short port = portOf(addr);
    EXPECT_EQ(rawExchange(port, request("GET", "/x", {"Authorization: " + bearer})).status, 200u);
    // A streaming response and a websocket are open while the proxy closes.
    net::io_context ioc;
    tcp::socket streaming(ioc), idleConn(ioc), wsSock(ioc);
    streaming.connect({net::ip::make_address("127.0.0.1"), port});
    net::write(streaming, net::buffer(request("GET", "/stream?n=100&ms=200", {"Authorization: " + bearer})));
    idleConn.connect({net::ip::make_address("127.0.0.1"), port});
    wsSock.connect({net::ip::make_address("127.0.0.1"), port});
    websocket::stream<tcp::socket&> ws(wsSock);
    ws.handshake("127.0.0.1", "/ws?token=" + secret);
    char b[256];
    streaming.read_some(net::buffer(b));
    std::this_thread::sleep_for(100ms);

    // A second proxy on the same address fails while the first listens.
    auto clash = startCtlProxy(addr, secret, dialerFor(endpoint));
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().message().rfind("listen tcp " + addr + ": ", 0), 0u) << clash.error().message();

    const auto t0 = steadyClock::now();
    (*first)->close();
    const auto took = steadyClock::now() - t0;
    EXPECT_LT(took, 2500ms);
    (*first)->close();  // a second close does nothing

    auto second = startCtlProxy(addr, secret, dialerFor(endpoint));
    ASSERT_TRUE(second) << second.error().message();
    (*second)->close();
    second->reset();
    first->reset();

    // Every client connection has been closed by the proxy.
    boost::system::error_code ec;
    for (tcp::socket* s : {&streaming, &idleConn, &wsSock}) {
      for (;;) {
        s->read_some(net::buffer(b), ec);
        if (ec) break;
      }
      EXPECT_TRUE(ec == net::error::eof || ec == net::error::connection_reset) << ec.message();
    }
    streaming.close();
    idleConn.close();
    wsSock.close();
  }
  (*ctl)->stop();
  ctl->reset();
  EXPECT_EQ(threadCount(), threads0);
  EXPECT_EQ(handleCount(), handles0);
}

TEST(CtlProxyLifecycle, RequestWaitsForTheCoreToAppear) {
  const std::string endpoint = uniqueEndpoint();
  auto p = startCtlProxy("127.0.0.1:0", secret, dialerFor(endpoint));
  ASSERT_TRUE(p);
  const unsigned short port = portOf((*p)->addr());
  auto answer = std::async(std::launch::async, [&] {
    return rawExchange(port, request("GET", "/version", {"Authorization: " + bearer}));
  });
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(answer.wait_for(0ms), std::future_status::timeout) << "answered before the core existed";
  auto ctl = testctl::controller::start(endpoint);
  ASSERT_TRUE(ctl);
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  const reply r = answer.get();
  ASSERT_TRUE(r.answered);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ((*ctl)->count(), 1u);
  (*p)->close();
  (*ctl)->stop();
}

TEST(CtlProxyLifecycle, CloseDropsRequestsWaitingForTheCore) {
  const std::string endpoint = uniqueEndpoint();  // never served
  auto p = startCtlProxy("127.0.0.1:0", secret, dialerFor(endpoint));
  ASSERT_TRUE(p);
  const unsigned short port = portOf((*p)->addr());
  std::vector<std::future<reply>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::async(std::launch::async, [&] {
      return rawExchange(port, request("GET", "/version", {"Authorization: " + bearer}));
    }));
  }
  std::this_thread::sleep_for(300ms);
  const auto t0 = steadyClock::now();
  (*p)->close();
  EXPECT_LT(steadyClock::now() - t0, 1500ms);
  for (auto& w : waiting) {
    ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(w.get().answered) << "a waiting client got a response";
  }
}

// A dialer whose endpoint never appears; it counts its attempts.
class countingDialer final : public ctlDialer {
 public:
  std::atomic<int> attempts{0}, abandoned{0}, gone{0};
  net::awaitable<Result<upstreamStream>> dial(net::io_context&, dialWait& wait) override {
    for (;;) {
      ++attempts;
      const auto waited = co_await wait.sleep(dialMissingRetry);
      switch (waited) {
        case dialWait::outcome::elapsed: continue;
        case dialWait::outcome::gone: ++gone; co_return fail(Error::withCause("not found", errCoreGone));
        case dialWait::outcome::abandoned: ++abandoned; co_return fail(errDialAbandoned);
      }
    }
  }
};

TEST(CtlProxyLifecycle, ClientThatLeavesAbandonsTheWait) {
  auto dialer = std::make_shared<countingDialer>();
  auto p = startCtlProxy("127.0.0.1:0", secret, dialer);
  ASSERT_TRUE(p);
  const unsigned short port = portOf((*p)->addr());
  {
    net::io_context ioc;
    tcp::socket s(ioc);
    s.connect({net::ip::make_address("127.0.0.1"), port});
    net::write(s, net::buffer(request("GET", "/version", {"Authorization: " + bearer})));
    std::this_thread::sleep_for(300ms);
    EXPECT_GE(dialer->attempts.load(), 3);
    EXPECT_EQ(dialer->abandoned.load(), 0);
  }  // the client hangs up
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(dialer->abandoned.load(), 1);
  const int attempts = dialer->attempts.load();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(dialer->attempts.load(), attempts) << "still dialing for a client that left";
  (*p)->close();
  EXPECT_EQ(dialer->gone.load(), 0);
}

TEST(CtlProxyLifecycle, ListenFailureIsReported) {
  auto p = startCtlProxy("127.0.0.1:notaport", secret, dialerFor(uniqueEndpoint()));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message().rfind("listen tcp 127.0.0.1:notaport: ", 0), 0u);
}

TEST(CtlProxyLifecycle, HeaderTimeLimitClosesSlowClients) {
  const std::string endpoint = uniqueEndpoint();
  auto p = startCtlProxy("127.0.0.1:0", secret, dialerFor(endpoint));
  ASSERT_TRUE(p);
  net::io_context ioc;
  tcp::socket s(ioc);
  s.connect({net::ip::make_address("127.0.0.1"), portOf((*p)->addr())});
  net::write(s, net::buffer(std::string("GET /version HTTP/1.1\r\nHost: x\r\n")));
  const auto t0 = steadyClock::now();
  char b[64];
  boost::system::error_code ec;
  s.read_some(net::buffer(b), ec);
  const double waited = std::chrono::duration<double>(steadyClock::now() - t0).count();
  EXPECT_TRUE(ec) << "expected the connection to be closed";
  EXPECT_GT(waited, 9.0);
  EXPECT_LT(waited, 12.0);
  (*p)->close();
}

}  // namespace
}  // namespace quillon
