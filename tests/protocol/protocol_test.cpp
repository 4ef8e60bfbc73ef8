/*
 * Tests for the pipe line protocol. readRequest reads one newline-ended line through a LineReader
 * and decodes a JSON object into the request's cmd, core, home and config. MemReader serves the
 * data in pieces of a chosen size, so the same lines can arrive split in different ways. Failures
 * are sorted into errBadRequest, errLineTooLong, errEndOfStream, "request too large", or the
 * transport's own error, which is passed on unchanged. writeMsg encodes a message as one JSON line
 * in a single write, and the round-trip test feeds that encoding back into readRequest.
 */
#include <gtest/gtest.h>

#include "pipe/protocol.h"
#include "test_support/memstream.h"

namespace quillon {
namespace {

using test::MemReader;
using test::MemWriter;

// A new MemReader and LineReader are built on every call, so nothing is carried between calls.
// piece is the most bytes MemReader hands out per read and defaults to 4096.
Result<request> readOne(const std::string& data, std::size_t piece = 4096) {
  MemReader r(data, piece);
  LineReader lr(r);
  return readRequest(lr);
}

// The limit counts the final "\n". head is 22 characters and tail is 3, so fits holds 65536 - 25 =
// 65511 'a's and is exactly 65,536 bytes. over is one byte longer.
TEST(ReadRequest, SizeLimitIncludesTheLineFeed) {
  // {"cmd":"version","x":"...."}\n padded to exactly 65,536 bytes.
  const std::string head = R"({"cmd":"version","x":")";
  const std::string tail = "\"}\n";
  const std::string fits = head + std::string(65536 - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(fits.size(), 65536u);
  // Running both piece sizes checks that the limit holds whether the line arrives in 1000-byte
  // reads or in one read.
  for (std::size_t piece : {std::size_t{1000}, std::size_t{65536}}) {
    auto ok = readOne(fits, piece);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->cmd, "version");

    const std::string over = head + std::string(65537 - head.size() - tail.size(), 'a') + tail;
    auto tooLarge = readOne(over, piece);
    ASSERT_FALSE(tooLarge);
    EXPECT_EQ(tooLarge.error().message(), "request too large");
    // An oversized line is its own failure and is not reported as a bad request.
    EXPECT_FALSE(tooLarge.error().is(errBadRequest));
  }
}

// The 200,000-byte line has no newline and is offered in 100,000-byte pieces. It must fail with
// errLineTooLong.
TEST(ReadRequest, NeverAsksBeyondItsBuffer) {
  MemReader r(std::string(200000, 'x'), 100000);
  LineReader lr(r);
  auto res = readRequest(lr);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().is(errLineTooLong));
  // maxAsk records the largest read size requested. It shows the reader never asked MemReader for
  // more than its 65,536-byte buffer, even though the source could give 100,000.
  EXPECT_LE(r.maxAsk(), 65536u);
}

TEST(ReadRequest, Decoding) {
  struct Case {
    std::string line;
    bool ok;
    request want;
  } cases[] = {
      {"{\"cmd\":\"status\"}\n", true, {"status", "", "", ""}},
      {"{\"cmd\":\"status\"}\r\n", true, {"status", "", "", ""}},
      {"  {\"cmd\" : \"status\"}  \t\n", true, {"status", "", "", ""}},
      {"{\"CMD\":\"start\",\"CORE\":\"C:\\\\a.exe\",\"Home\":\"C:\\\\h\",\"cOnFiG\":\"C:\\\\h\\\\c.yaml\"}\n", true,
       {"start", "C:\\a.exe", "C:\\h", "C:\\h\\c.yaml"}},
      {"{\"cmd\":\"stop\",\"CMD\":\"status\"}\n", true, {"status", "", "", ""}},  // later duplicate wins
      {"{\"Cmd\":\"stop\",\"cmd\":\"status\"}\n", true, {"status", "", "", ""}},
      {"{\"cmd\":\"a\",\"cmd\":\"b\"}\n", true, {"b", "", "", ""}},
      {"null\n", true, {}},
      {"{\"cmd\":null,\"core\":\"x\"}\n", true, {"", "x", "", ""}},
      {"{\"cmd\":\"version\",\"extra\":{\"deep\":[1,2,{\"cmd\":3}]},\"n\":5}\n", true, {"version", "", "", ""}},
      {"{\"cmd\":\"\\u003c\\u00e9\"}\n", true, {"<\xc3\xa9", "", "", ""}},
      {"\n", false, {}},
      {"\r\n", false, {}},
      {"[]\n", false, {}},
      {"[{\"cmd\":\"version\"}]\n", false, {}},
      {"\"version\"\n", false, {}},
      {"42\n", false, {}},
      {"{\"cmd\":5}\n", false, {}},
      {"{\"cmd\":[\"version\"]}\n", false, {}},
      {"{\"cmd\":\"version\"} {}\n", false, {}},
      {"{\"cmd\":\"version\"\n", false, {}},
      {"{cmd:\"version\"}\n", false, {}},
  };
  for (const auto& c : cases) {
    auto r = readOne(c.line);
    // The line itself is printed on failure, so the failing case can be identified in the loop.
    ASSERT_EQ(static_cast<bool>(r), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(r->cmd, c.want.cmd) << c.line;
      EXPECT_EQ(r->core, c.want.core) << c.line;
      EXPECT_EQ(r->home, c.want.home) << c.line;
      EXPECT_EQ(r->config, c.want.config) << c.line;
    } else {
      EXPECT_TRUE(r.error().is(errBadRequest)) << c.line;
      // rfind with position 0 can only match at the start, so this checks that the message begins
      // with "bad request: ". The next check requires some detail after that prefix.
      EXPECT_EQ(r.error().message().rfind("bad request: ", 0), 0u) << r.error().message();
      EXPECT_GT(r.error().message().size(), std::string("bad request: ").size());
    }
  }
}

// Empty input and a line with no final newline both end as errEndOfStream rather than
// errBadRequest, so an unterminated line is never decoded.
TEST(ReadRequest, EndOfStreamAndTransportErrors) {
  for (std::string partial : {std::string(), std::string("{\"cmd\":\"version\"}")}) {
    auto r = readOne(partial);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(errEndOfStream));
    EXPECT_FALSE(r.error().is(errBadRequest));
  }
  // The transport error is delivered after the 3-byte pieces of data run out. It must come back
  // both as the same Error and with the same message.
  const Error broken("The pipe has been ended.");
  MemReader mr("{\"cmd\":", 3, broken);
  LineReader lr(mr);
  auto r = readRequest(lr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(broken));
  EXPECT_EQ(r.error().message(), broken.message()) << "passed on unchanged";
}

// One 4096-byte read brings in all four lines. LineReader keeps the bytes past each newline for
// the next readRequest call. A bad line does not stop later lines from being read, and the last,
// unterminated line ends as errEndOfStream.
TEST(ReadRequest, SeveralLinesInOneReadAreKept) {
  MemReader mr("{\"cmd\":\"start\"}\n{\"cmd\":\"stop\"}\nnot json\n{\"cmd\":\"x\"}", 4096);
  LineReader lr(mr);
  EXPECT_EQ(readRequest(lr)->cmd, "start");
  EXPECT_EQ(readRequest(lr)->cmd, "stop");
  auto bad = readRequest(lr);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(errBadRequest));
  auto end = readRequest(lr);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().is(errEndOfStream));
}

TEST(WriteMsg, MembersOrderAndOmission) {
  struct Case {
    message m;
    std::string want;
  } cases[] = {
      {message{.ok = true}, R"({"ok":true})"},
      {message{.error = "unknown command"}, R"({"error":"unknown command"})"},
      {message{.ok = true, .version = "1.2.0+dev", .authorized = false, .appVersion = "1.1.91"},
       R"({"ok":true,"version":"1.2.0+dev","authorized":false,"appVersion":"1.1.91"})"},
      {message{.ok = true, .running = true, .pid = 4242}, R"({"ok":true,"running":true,"pid":4242})"},
      {message{.ok = true, .killed = 2}, R"({"ok":true,"killed":2})"},
      {message{.event = "exit", .code = 0}, R"({"event":"exit","code":0})"},
      {message{.event = "exit", .code = -1073741510}, R"({"event":"exit","code":-1073741510})"},
      {message{.event = "log", .stream = "stdout", .line = "a<b>&c\xe2\x80\xa8\xe2\x80\xa9\xff"},
       R"({"event":"log","stream":"stdout","line":"a\u003cb\u003e\u0026c\u2028\u2029\ufffd"})"},
      {message{.ok = true, .error = "", .version = "", .running = false, .pid = 0, .killed = 0, .signal = "",
               .authorized = true},
       R"({"ok":true,"authorized":true})"},
  };
  for (const auto& c : cases) {
    MemWriter w;
    // writeMsg returns an empty Error on success.
    ASSERT_FALSE(writeMsg(w, c.m));
    // A whole message must leave in a single write call, so that a reader never sees half a line.
    ASSERT_EQ(w.writes.size(), 1u) << "one write per message";
    EXPECT_EQ(w.writes[0], c.want + "\n");
  }
  MemWriter broken;
  broken.failWith = Error("write failed");
  // The writer's failure is returned as it is.
  EXPECT_EQ(writeMsg(broken, message{.ok = true}).message(), "write failed");
}

TEST(WriteMsg, RoundTripsThroughTheReader) {
  // A request line written with the message escapes decodes back to the text.
  std::string line = "{\"cmd\":";
  line += encodeMessage(message{.error = "<&>"}).substr(9, 20);  // "\u003c\u0026\u003e"
  line += "}\n";
  auto r = readOne(line);
  ASSERT_TRUE(r) << line;
  EXPECT_EQ(r->cmd, "<&>");
}

}  // namespace
}  // namespace quillon
