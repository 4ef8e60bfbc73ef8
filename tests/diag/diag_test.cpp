// The diagnostics client against a scripted pipe server: the request it
// sends, lines printed as they arrive, "stop" sent on the session's
// connection, and its exit codes.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "../../tools/diag/client.h"
#include "pipe/helper.h"
#include "pipe/listener.h"
#include "support/win_support.h"
#include "win/client.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

// Checks parseDiagArgs. The default pipe is used unless --pipe is given, and start needs three
// paths. An extra argument, a capitalised command, --pipe without a value and no arguments at all
// are each refused.
TEST(DiagArgs, Table) {
  struct tc {
    std::vector<std::string> args;
    bool ok;
    std::string pipe, cmd, core;
  };
  const tc cases[] = {
      {{"version"}, true, R"(\\.\pipe\quillon-tun-helper)", "version", ""},
      {{"--pipe", R"(\\.\pipe\x)", "cleanup"}, true, R"(\\.\pipe\x)", "cleanup", ""},
      {{"start", R"(C:\c.exe)", R"(C:\h)", R"(C:\h\c.yaml)"}, true, R"(\\.\pipe\quillon-tun-helper)", "start",
       R"(C:\c.exe)"},
      {{"start", R"(C:\c.exe)"}, false, "", "", ""},
      {{"status", "extra"}, false, "", "", ""},
      {{"Status"}, false, "", "", ""},
      {{"--pipe"}, false, "", "", ""},
      {{}, false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto o = parseDiagArgs(c.args);
    // The last argument is printed to tell a failing case apart.
    ASSERT_EQ(o.has_value(), c.ok) << (c.args.empty() ? "" : c.args.back());
    if (!o) continue;
    EXPECT_EQ(o->pipe, c.pipe);
    EXPECT_EQ(o->req.cmd, c.cmd);
    EXPECT_EQ(o->req.core, c.core);
  }
  // encodeRequest escapes backslashes and ends the JSON with a newline. Empty fields are left out,
  // as the status case shows.
  EXPECT_EQ(encodeRequest(request{"start", "C:\\c.exe", "C:\\h", "C:\\h\\c.yaml"}),
            "{\"cmd\":\"start\",\"core\":\"C:\\\\c.exe\",\"home\":\"C:\\\\h\",\"config\":\"C:\\\\h\\\\c.yaml\"}\n");
  EXPECT_EQ(encodeRequest(request{"status", "", "", ""}), "{\"cmd\":\"status\"}\n");
}

// A server that plays a session: it reads the start request, answers, sends
// one event, waits for "stop" and then sends the exit event.
TEST(DiagSession, PrintsEventsAsTheyArriveAndSendsStop) {
  // A unique pipe name keeps parallel runs apart. The SDDL limits the listener to this process's
  // own account.
  const std::string pipe = R"(\\.\pipe\)" + testing::uniqueName("quillon-diag");
  auto ln = pipeListener::listen(pipe, pipeSddl(selfSID()));
  ASSERT_TRUE(ln) << ln.error().message();
  std::string received;
  // The server returns either a text describing its failure or the stop line it read. It writes
  // received before returning, and the test reads received only after server.get(), which orders
  // the two.
  auto server = std::async(std::launch::async, [&]() -> std::string {
    auto c = (*ln)->accept();
    if (!c) return "accept: " + c.error().message();
    LineReader r(**c);
    auto first = r.readLine();
    if (!first) return "read start: " + first.error().message();
    received = *first;
    (*c)->write("{\"ok\":true,\"pid\":77}\n");
    (*c)->write("{\"event\":\"log\",\"stream\":\"stdout\",\"line\":\"hello \\u003c\"}\n");
    auto stop = r.readLine();
    if (!stop) return "read stop: " + stop.error().message();
    (*c)->write("{\"event\":\"exit\",\"code\":0}\n");
    (*c)->close();
    return *stop;
  });

  diagOptions o;
  o.pipe = pipe;
  o.req = request{"start", R"(C:\x\quillon-core.exe)", R"(C:\h)", R"(C:\h\c.yaml)"};
  std::mutex mu;
  std::vector<std::string> lines;
  std::function<void()> stop;
  // runDiag takes three callbacks: one for output lines, one for error lines, and one that hands
  // over a function which sends "stop" on the session's connection.
  const int code = runDiag(
      o,
      [&](std::string_view s) {
        // The stop function is copied under the lock and called only after the lock is released,
        // because the registration callback takes the same mutex.
        std::function<void()> sendStop;
        {
          std::lock_guard<std::mutex> lock(mu);
          lines.emplace_back(s);
          // Like Ctrl+C once the first event is on screen.
          if (lines.size() == 2) sendStop = stop;
        }
        if (sendStop) sendStop();
      },
      [&](std::string_view s) { ADD_FAILURE() << "stderr: " << s; },
      [&](std::function<void()> f) {
        std::lock_guard<std::mutex> lock(mu);
        stop = std::move(f);
      });
  // get() waits for the server, which has read exactly the stop request the client sent.
  EXPECT_EQ(server.get(), "{\"cmd\":\"stop\"}\n");
  EXPECT_EQ(received, encodeRequest(o.req));
  EXPECT_EQ(code, 0);
  const std::vector<std::string> want = {
      "{\"ok\":true,\"pid\":77}\n",
      "{\"event\":\"log\",\"stream\":\"stdout\",\"line\":\"hello \\u003c\"}\n",
      "{\"event\":\"exit\",\"code\":0}\n",
  };
  EXPECT_EQ(lines, want);
  (*ln)->close();
}

TEST(DiagSession, ErrorReplyGivesExitCodeOne) {
  const std::string pipe = R"(\\.\pipe\)" + testing::uniqueName("quillon-diag");
  auto ln = pipeListener::listen(pipe, pipeSddl(selfSID()));
  ASSERT_TRUE(ln) << ln.error().message();
  auto server = std::async(std::launch::async, [&] {
    auto c = (*ln)->accept();
    if (!c) return;
    LineReader r(**c);
    (void)r.readLine();
    (*c)->write("{\"error\":\"unknown command\"}\n");
    (*c)->close();
  });
  diagOptions o;
  o.pipe = pipe;
  o.req.cmd = "status";
  std::string out;
  // No stop registration is passed, since a status request has no session to stop. The error reply
  // still goes to the output callback.
  const int code = runDiag(o, [&](std::string_view s) { out += s; }, [](std::string_view) {}, nullptr);
  server.get();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, "{\"error\":\"unknown command\"}\n");
  (*ln)->close();
}

}  // namespace
}  // namespace quillon
