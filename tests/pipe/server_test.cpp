// The helper object and the service host in-process under Wine: start and
// shutdown, replies that depend on the current core, the service handler's
// status reports and the console run's interrupt.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "cmd/service.h"
#include "common/log.h"
#include "pipe/helper.h"
#include "support/pipe_talk.h"
#include "support/win_support.h"
#include "win/client.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

// Each test gets its own pipe name, so tests do not share a listener.
std::string pipeName() { return R"(\\.\pipe\)" + testing::uniqueName("quillon-srv"); }

// Sends one line and returns everything the helper writes until it closes.
std::string ask(const std::string& pipe, const std::string& line) { return testing::talk(pipe, line); }

// The fixture's TearDown calls logToStderr after every test. This includes a test that failed
// before calling closeLog, so later tests do not keep logging into this test's folder.
class LogToFile : public ::testing::Test {
 protected:
  void TearDown() override { logToStderr(); }
};

class HelperTest : public LogToFile {};

// newHelper only works out the cores and users paths under root and the caller's SID. start
// creates both folders and opens the listener. shutdown closes it, so a dial within 200ms
// afterwards fails. The log must contain the unverified-cores warning and the listening line.
TEST_F(HelperTest, StartMakesFoldersServesAndShutdownClosesTheListener) {
  testing::tempDir dir;
  const std::string root = dir.file("root");
  const std::string pipe = pipeName();
  // setupLog sends the log to helper.log in the temporary folder. It returns the function that
  // closes it, and that is called before the file is read back.
  auto closeLog = setupLog(dir.path(), false);
  auto h = newHelper(root, pipe);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ((*h)->coresDir, root + "\\cores");
  EXPECT_EQ((*h)->usersDir, root + "\\users");
  EXPECT_EQ((*h)->self, selfSID());
  EXPECT_FALSE(testing::exists(root)) << "newHelper must not touch the disk";
  // start returns an empty Error on success.
  ASSERT_FALSE((*h)->start());
  EXPECT_TRUE(testing::exists(root + "\\cores"));
  EXPECT_TRUE(testing::exists(root + "\\users"));

  // With no core recorded, status answers only ok, without running or pid.
  EXPECT_EQ(ask(pipe, "{\"cmd\":\"status\"}\n"), "{\"ok\":true}\n");
  (*h)->shutdown();
  auto c = dialPipe(pipe, 200ms);
  EXPECT_FALSE(c) << "a client connected after shutdown";
  closeLog();
  const std::string log = testing::readFileBytes(dir.file("helper.log"));
  EXPECT_NE(log.find("warning: development build without core hashes, cores are NOT verified\n"), std::string::npos)
      << log;
  // The listening line continues with a job value after "job=", which is not checked here.
  EXPECT_NE(log.find(" listening on " + pipe + " (root=" + root + ", job="), std::string::npos) << log;
}

// Because root is a regular file, creating the folders fails. start returns the mkdir error naming
// root and leaves ln null, so no listener was opened.
TEST_F(HelperTest, StartFailsWhenFoldersCannotBeMade) {
  testing::tempDir dir;
  const std::string root = dir.file("a-file");
  testing::writeFileBytes(root, "not a folder");
  auto h = newHelper(root, pipeName());
  ASSERT_TRUE(h);
  const Error e = (*h)->start();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "mkdir " + root + ": not a folder");
  EXPECT_EQ((*h)->ln, nullptr);
}

// The test sets the helper's core directly under mu, with pid 4242 and a SID that is not the
// caller's. status() reports the core whoever owns it. statusFor(me) gives (false, 0), while
// "S-1-5-18" gets the full pair. Replies over the pipe follow statusFor for the connecting client,
// which is this process.
TEST_F(HelperTest, RepliesFollowTheCurrentCoresOwner) {
  testing::tempDir dir;
  const std::string pipe = pipeName();
  auto h = newHelper(dir.file("root"), pipe);
  ASSERT_TRUE(h);
  ASSERT_FALSE((*h)->start());
  const std::string me = selfSID();

  // Another account's core: this client neither sees nor stops it.
  {
    // core is changed under mu because the listener thread reads it while answering requests.
    std::lock_guard<std::mutex> lock((*h)->mu);
    (*h)->core = std::make_shared<coreProc>(coreProc{4242, "S-1-5-21-7-7-7-1001"});
  }
  EXPECT_EQ(ask(pipe, "{\"cmd\":\"status\"}\n"), "{\"ok\":true}\n");
  EXPECT_EQ((*h)->status(), std::make_pair(true, 4242));
  EXPECT_EQ((*h)->statusFor(me), std::make_pair(false, 0));
  EXPECT_EQ((*h)->statusFor("S-1-5-18"), std::make_pair(true, 4242));

  // Its own core: running and the pid.
  {
    std::lock_guard<std::mutex> lock((*h)->mu);
    (*h)->core->sid = me;
  }
  EXPECT_EQ(ask(pipe, "{\"cmd\":\"status\"}\n"), "{\"ok\":true,\"running\":true,\"pid\":4242}\n");
  // cleanup answers only ok here, with no killed member.
  EXPECT_EQ(ask(pipe, "{\"cmd\":\"cleanup\"}\n"), "{\"ok\":true}\n");
  {
    std::lock_guard<std::mutex> lock((*h)->mu);
    (*h)->core.reset();
  }
  EXPECT_EQ(ask(pipe, "{\"cmd\":\"status\"}\n"), "{\"ok\":true}\n");
  (*h)->shutdown();
}

class ServiceTest : public LogToFile {};

// Execute runs on another thread. Each status goes through the callback, which appends under mu
// because this thread reads the same vector. The reports expected are START_PENDING with 10000,
// then RUNNING. Then come a repeat of RUNNING for INTERROGATE, nothing for the PARAMCHANGE
// control, and STOP_PENDING with 20000 for PRESHUTDOWN. After that, Execute returns (false, 0) and
// the listener is closed.
TEST_F(ServiceTest, ExecuteReportsTheStatusTable) {
  testing::tempDir dir;
  const std::string pipe = pipeName();
  auto h = newHelper(dir.file("root"), pipe);
  ASSERT_TRUE(h);
  service svc(**h);
  controlQueue q;
  std::vector<serviceStatus> reports;
  std::mutex mu;
  auto run = std::async(std::launch::async, [&] {
    return svc.Execute({"--root", "ignored"}, q, [&](const serviceStatus& s) {
      std::lock_guard<std::mutex> lock(mu);
      reports.push_back(s);
    });
  });
  // Wait for the running report before sending controls.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (reports.size() >= 2) break;
    }
    std::this_thread::sleep_for(25ms);
  }
  const serviceStatus running{SERVICE_RUNNING, 0x105, 0, 0};
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0], (serviceStatus{SERVICE_START_PENDING, 0, 0, 10000}));
    EXPECT_EQ(reports[1], running);
  }
  EXPECT_EQ(ask(pipe, "{\"cmd\":\"status\"}\n"), "{\"ok\":true}\n");
  // Controls are queued only after the two start reports were checked, so their reports land at
  // indexes 2 and 3.
  q.push({SERVICE_CONTROL_INTERROGATE, running});
  q.push({SERVICE_CONTROL_PARAMCHANGE, running});  // not accepted: ignored
  q.push({SERVICE_CONTROL_PRESHUTDOWN, running});
  // The 20-second bound turns a missed stop control into a failure instead of a blocked test.
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(run.get(), std::make_pair(false, 0u));
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[2], running);
  EXPECT_EQ(reports[3], (serviceStatus{SERVICE_STOP_PENDING, 0, 0, 20000}));
  EXPECT_FALSE(dialPipe(pipe, 200ms)) << "the listener is still open after the stop control";
}

// Execute is called on this thread, because start fails before any control is read. It reports
// only START_PENDING, logs a line containing " start: ", and returns (true, 1).
TEST_F(ServiceTest, ExecuteStopsWithExitCodeOneWhenStartFails) {
  testing::tempDir dir;
  const std::string root = dir.file("a-file");
  testing::writeFileBytes(root, "x");
  auto closeLog = setupLog(dir.path(), false);
  auto h = newHelper(root, pipeName());
  ASSERT_TRUE(h);
  service svc(**h);
  controlQueue q;
  std::vector<serviceStatus> reports;
  const auto result = svc.Execute({}, q, [&](const serviceStatus& s) { reports.push_back(s); });
  closeLog();
  EXPECT_EQ(result, std::make_pair(true, 1u));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].state, static_cast<DWORD>(SERVICE_START_PENDING));
  const std::string log = testing::readFileBytes(dir.file("helper.log"));
  EXPECT_NE(log.find(" start: "), std::string::npos) << log;
}

// Closing the queue before Execute makes it return (false, 0) with no control at all. shutdown
// follows so that no listener outlives the test.
TEST_F(ServiceTest, ExecuteEndsWhenTheControlStreamEnds) {
  testing::tempDir dir;
  auto h = newHelper(dir.file("root"), pipeName());
  ASSERT_TRUE(h);
  service svc(**h);
  controlQueue q;
  q.close();
  EXPECT_EQ(svc.Execute({}, q, [](const serviceStatus&) {}), std::make_pair(false, 0u));
  (*h)->shutdown();
}

// Parsing starts from the defaults in d. An exact, case-sensitive "--root" or "--pipe" takes the
// next argument as its value, whatever it is. An option with nothing after it is ignored, a
// repeated option keeps its last value, and other words are skipped. For example, {"--root",
// "--pipe", "x"} gives root "--pipe", and the stray "x" leaves pipe at "P".
TEST(ServeArgs, ConsoleOptions) {
  const consoleOptions d{"D", "P"};
  struct tc {
    std::vector<std::string> args;
    std::string root, pipe;
  };
  const tc cases[] = {
      {{}, "D", "P"},
      {{"--root", R"(C:\r)", "--pipe", R"(\\.\pipe\x)"}, R"(C:\r)", R"(\\.\pipe\x)"},
      {{"--root"}, "D", "P"},                        // no value: ignored
      {{"--pipe", "a", "--root"}, "D", "a"},         // trailing option ignored
      {{"--root", "a", "--root", "b"}, "b", "P"},    // later wins
      {{"--root", "--pipe", "x"}, "--pipe", "P"},    // the value is the next argument, whatever it is
      {{"extra", "--ROOT", "a", "-root", "b"}, "D", "P"},
  };
  for (const auto& c : cases) {
    const auto o = parseConsoleArgs(c.args, d);
    EXPECT_EQ(o.root, c.root);
    EXPECT_EQ(o.pipe, c.pipe);
  }
}

// The helper folder name is appended to the first non-empty folder of the two arguments. When both
// are empty, C:\Program Files is used.
TEST(ServeArgs, DefaultRoot) {
  EXPECT_EQ(defaultRootFrom(R"(C:\Program Files)", R"(D:\PF)"), R"(C:\Program Files\Quillon TUN Helper)");
  EXPECT_EQ(defaultRootFrom("", R"(D:\PF)"), R"(D:\PF\Quillon TUN Helper)");
  EXPECT_EQ(defaultRootFrom("", ""), R"(C:\Program Files\Quillon TUN Helper)");
  EXPECT_EQ(defaultRoot(), R"(C:\Program Files\Quillon TUN Helper)");
}

// serve runs the console mode on another thread, with helper.log written into the --root folder.
// CTRL_CLOSE_EVENT makes consoleInterrupt return false, and 300ms later the run is still going.
// CTRL_BREAK_EVENT returns true, and serve then returns an empty Error within 10 seconds, after
// which the pipe accepts no client.
TEST_F(LogToFile, ConsoleRunEndsOnInterruptOnly) {
  testing::tempDir dir;
  const std::string pipe = pipeName();
  auto run = std::async(std::launch::async, [&] { return serve({"--root", dir.path(), "--pipe", pipe}); });
  ASSERT_EQ(ask(pipe, "{\"cmd\":\"status\"}\n"), "{\"ok\":true}\n");
  // Closing the console window is not an interrupt: the run goes on.
  EXPECT_FALSE(consoleInterrupt(CTRL_CLOSE_EVENT));
  EXPECT_EQ(run.wait_for(300ms), std::future_status::timeout);
  // What the console does on Ctrl+Break.
  EXPECT_TRUE(consoleInterrupt(CTRL_BREAK_EVENT));
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  // An empty Error means serve ended without failure.
  EXPECT_FALSE(run.get());
  EXPECT_FALSE(dialPipe(pipe, 200ms));
  const std::string log = testing::readFileBytes(dir.file("helper.log"));
  EXPECT_NE(log.find(" listening on " + pipe), std::string::npos) << log;
}

}  // namespace
}  // namespace quillon
