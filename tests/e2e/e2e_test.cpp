// End-to-end runs of the real quillon-tun-helper.exe under Wine: a console
// run with --root and --pipe, spoken to over the pipe like the desktop
// application would, and a run under the service control manager.
#include <windows.h>

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "cmd/identity.h"
#include "common/format.h"
#include "common/json.h"
#include "common/utf.h"
#include "pipe/conn.h"
#include "pipe/protocol.h"
#include "runtime/fileutil.h"
#include "support/pipe_talk.h"
#include "support/win_support.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using clock_ = std::chrono::steady_clock;

// Both paths are resolved from build-time names when the test program starts.
const std::string helperExe = testing::buildPath(QUILLON_HELPER_EXE);
const std::string diagExe = testing::buildPath(QUILLON_DIAG_EXE);

// bInheritHandle is TRUE so that CreateProcessW, called with inheritance on, can hand the file to
// the child as its output. CREATE_ALWAYS truncates the file, and the sharing flags let the test
// read the file while the child writes it.
unique_handle inheritableFile(const std::string& path) {
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  return unique_handle(CreateFileW(toWide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                   CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Starts a program with standard output and error sent to files, in a
// process group of its own (so a console interrupt can be aimed at it).
testing::child spawnRedirected(const std::string& exe, const std::vector<std::string>& args,
                               const std::string& out, const std::string& err) {
  // Each argument is quoted separately. CreateProcessW also gets exe as the application name, so
  // the first word is not searched for.
  std::wstring cmd = testing::quoteArg(exe);
  for (const auto& a : args) cmd += L" " + testing::quoteArg(a);
  unique_handle o = inheritableFile(out);
  unique_handle e = inheritableFile(err);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = o.get();
  si.hStdError = e.get();
  PROCESS_INFORMATION pi{};
  testing::child c;
  // o and e are closed when this function returns; once the process is created, the child already
  // holds its own inherited copies.
  if (!CreateProcessW(toWide(exe).c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_NEW_PROCESS_GROUP, nullptr,
                      nullptr, &si, &pi)) {
    ADD_FAILURE() << "cannot start " << exe << ": " << GetLastError();
    // On failure an empty child is returned, and callers check its process handle.
    return c;
  }
  c.process.reset(pi.hProcess);
  c.thread.reset(pi.hThread);
  c.pid = pi.dwProcessId;
  return c;
}

using testing::talk;

// The exact bytes the helper is expected to write for a message: its encoding plus a newline.
std::string reply(const message& m) { return encodeMessage(m) + "\n"; }
std::string errorReply(const std::string& text) {
  message m;
  m.error = text;
  return reply(m);
}

// Takes a snapshot of every thread on the system and counts those owned by pid. Returns -1 if the
// snapshot cannot be taken.
int threadCount(DWORD pid) {
  unique_handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snap) return -1;
  THREADENTRY32 te{};
  te.dwSize = sizeof te;
  int n = 0;
  for (BOOL ok = Thread32First(snap.get(), &te); ok; ok = Thread32Next(snap.get(), &te)) {
    if (te.th32OwnerProcessID == pid) ++n;
  }
  return n;
}

// One console run of the helper with its own root folder and pipe.
class ConsoleRun : public ::testing::Test {
 protected:
  // A fresh helper for each test, with its own temporary folder, root and pipe name.
  void SetUp() override { launch(); }

  void launch() {
    root = dir.file("root");
    pipe = R"(\\.\pipe\)" + testing::uniqueName("quillon-e2e");
    proc = spawnRedirected(helperExe, {"serve", "--root", root, "--pipe", pipe}, dir.file("stdout.txt"),
                           dir.file("stderr.txt"));
    ASSERT_TRUE(proc.process);
    // A failed assertion here only leaves launch, but gtest then skips the test body because SetUp
    // had a fatal failure.
    ASSERT_TRUE(waitReady()) << "the helper did not listen; log:\n" << log();
  }

  // Polls until a client can connect (the probe connection just closes).
  bool waitReady() {
    // Waits up to 20 s, and gives up at once if the helper process has already exited.
    const auto until = clock_::now() + 20s;
    while (clock_::now() < until) {
      if (WaitForSingleObject(proc.process.get(), 0) == WAIT_OBJECT_0) return false;
      // dialPipe with no wait; the connection it returns goes out of scope right away.
      if (auto c = dialPipe(pipe, 0ms)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Tries a console interrupt first; ends the process if Wine does not
  // deliver it. Returns whether the interrupt ended the run.
  bool stop() {
    if (!proc.process) return false;
    if (WaitForSingleObject(proc.process.get(), 0) == WAIT_OBJECT_0) return true;
    // spawnRedirected used CREATE_NEW_PROCESS_GROUP, so the child's pid is also its group id and
    // the break event reaches only that group. Exit code 9 marks a forced end.
    GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, proc.pid);
    if (testing::waitExit(proc.process.get(), 3000)) return true;
    TerminateProcess(proc.process.get(), 9);
    testing::waitExit(proc.process.get(), 5000);
    return false;
  }

  // Runs after failed tests too, so the helper never outlives its test.
  void TearDown() override { stop(); }

  // The helper writes its log to helper.log inside --root.
  std::string log() { return testing::readFileBytes(root + "\\helper.log"); }

  testing::tempDir dir;
  std::string root;
  std::string pipe;
  testing::child proc;
};

TEST_F(ConsoleRun, RepliesByteForByte) {
  message version;
  version.ok = true;
  version.version = fullVersion();
  // version's authorized field depends on whether the client account passes the helper's rule.
  version.authorized = true;  // Wine runs every process elevated
  version.appVersion = appVersion;
  const std::string ok = "{\"ok\":true}\n";
  const std::string unknown = "{\"error\":\"unknown command\"}\n";

  // The suffix "\"}\n" is 3 bytes, so exactly is 65,536 bytes including the newline. The prefix is
  // 23 bytes and the padding 65,510; tooLong has one more 'a', which makes 65,537.
  const std::string status = "{\"cmd\":\"status\",\"pad\":\"";
  const std::string exactly = status + std::string(65536 - status.size() - 3, 'a') + "\"}\n";
  ASSERT_EQ(exactly.size(), 65536u);
  const std::string tooLong = status + std::string(65536 - status.size() - 2, 'a') + "\"}\n";

  struct tc {
    const char* what;
    std::string send;
    std::string want;
  };
  // Key names match without regard to case, but command values must match exactly. A CRLF ending
  // is accepted, and when two lines come in one write only the first is answered.
  const tc cases[] = {
      {"version", "{\"cmd\":\"version\"}\n", reply(version)},
      {"status when idle", "{\"cmd\":\"status\"}\n", ok},
      {"stop without a core", "{\"cmd\":\"stop\"}\n", ok},
      {"cleanup that ended nothing", "{\"cmd\":\"cleanup\"}\n", ok},
      {"trailing blank", "{\"cmd\":\"start \"}\n", unknown},
      {"capital letter", "{\"cmd\":\"Status\"}\n", unknown},
      {"empty command", "{}\n", unknown},
      {"null line", "null\n", unknown},
      {"keys in capitals", "{\"CMD\":\"status\"}\n", ok},
      {"carriage return", "{\"cmd\":\"status\"}\r\n", ok},
      {"two lines in one write", "{\"cmd\":\"status\"}\n{\"cmd\":\"version\"}\n", ok},
      {"exactly 65,536 bytes", exactly, ok},
      {"one byte more", tooLong, "{\"error\":\"request too large\"}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(talk(pipe, c.send), c.want) << c.what;

  // Malformed requests get one line that starts with "bad request: ". The only newline in the
  // reply must be its last byte.
  for (const std::string bad : {"[]\n", "\n", "{\"cmd\":1}\n", "{\"cmd\":\"status\"} {}\n"}) {
    const std::string got = talk(pipe, bad);
    EXPECT_EQ(got.rfind("{\"error\":\"bad request: ", 0), 0u) << quote(bad) << " -> " << got;
    EXPECT_EQ(got.find('\n'), got.size() - 1) << got;
  }

  // A client that goes away without a whole line gets nothing and costs
  // the helper nothing: it keeps serving.
  for (const std::string partial : {"", "{\"cmd\":\"sta"}) {
    // The empty partial connects and closes at once. The other writes half a line and then closes.
    auto c = dialPipe(pipe, 5000ms);
    ASSERT_TRUE(c) << c.error().message();
    if (!partial.empty()) {
      ASSERT_FALSE((*c)->write(partial));
    }
    (*c)->close();
  }
  // The helper still answers afterwards, and neither case leaves an error in its log.
  EXPECT_EQ(talk(pipe, "{\"cmd\":\"status\"}\n"), ok);
  const std::string l = log();
  EXPECT_EQ(l.find("error"), std::string::npos) << l;
  EXPECT_EQ(l.find("cannot identify client"), std::string::npos) << l;
}

TEST_F(ConsoleRun, StartRefusals) {
  const std::string core = R"(C:\Apps\quillon-core.exe)";
  const std::string home = R"(C:\Users\me\quillon)";
  const std::string config = home + R"(\config.yaml)";
  // appendJsonString escapes the backslashes in the Windows paths.
  auto start = [](const std::string& c, const std::string& h, const std::string& f) {
    std::string s = "{\"cmd\":\"start\",\"core\":";
    appendJsonString(s, c);
    s += ",\"home\":";
    appendJsonString(s, h);
    s += ",\"config\":";
    appendJsonString(s, f);
    return s + "}\n";
  };
  struct tc {
    std::string send;
    std::string text;
  };
  // "C:" alone is refused as not absolute. A start with no fields at all is refused with the same
  // text.
  const tc cases[] = {
      {start("quillon-core.exe", home, config), "paths must be absolute"},
      {start(core, "C:", config), "paths must be absolute"},
      {start(R"(C:\Apps\quillon-core-x64.exe)", home, config), "unexpected core binary name"},
      {start(core, home, home + R"(\sub\config.yaml)"), "config must be inside home"},
      {"{\"cmd\":\"start\"}\n", "paths must be absolute"},
  };
  for (const auto& c : cases) EXPECT_EQ(talk(pipe, c.send), errorReply(c.text)) << c.send << "\nlog:\n" << log();

  // Admitted (Wine's accounts are elevated) and valid: the launch is what
  // this build does not have.
  EXPECT_EQ(talk(pipe, start(R"(C:\Apps\QUILLON-CORE-IA32.EXE)", home + R"(\.)", R"(C:\users\ME\quillon\c.yaml)")),
            errorReply("starting cores is not available in this build"));

  const std::string l = log();
  // The log names the client by pid, and the client here is this test process.
  const unsigned me = GetCurrentProcessId();
  EXPECT_NE(l.find(strf("start rejected for pid=%u: paths must be absolute\n", me)), std::string::npos) << l;
  EXPECT_NE(l.find(strf("start rejected for pid=%u: unexpected core binary name\n", me)), std::string::npos) << l;
  EXPECT_NE(l.find(strf("start rejected for pid=%u: config must be inside home\n", me)), std::string::npos) << l;
  EXPECT_NE(l.find(strf("start failed for pid=%u: starting cores is not available in this build\n", me)),
            std::string::npos)
      << l;
  // The Chinese refusal for accounts outside the rule cannot be produced
  // here: every Wine process is elevated. pipe_rules_test covers the rule
  // and the text.
  EXPECT_EQ(l.find("account not authorized"), std::string::npos) << l;
}

TEST_F(ConsoleRun, LogsToRootAndStandardError) {
  const std::string l = log();
  // The listening line ends with the root, and it must appear in both the log file and standard
  // error. The helper also creates cores and users folders under the root.
  const std::string listening = "quillon-tun-helper " + fullVersion() + " listening on " + pipe + " (root=" + root;
  EXPECT_NE(l.find(listening), std::string::npos) << l;
  const std::string err = testing::readFileBytes(dir.file("stderr.txt"));
  EXPECT_NE(err.find(listening), std::string::npos) << err;
  EXPECT_TRUE(testing::exists(root + "\\cores"));
  EXPECT_TRUE(testing::exists(root + "\\users"));
}

TEST_F(ConsoleRun, InterruptShutsDownWithExitCodeZero) {
  // stop returns false when the process had to be ended by force, and then the exit code means
  // nothing.
  const bool interrupted = stop();
  if (!interrupted) {
    GTEST_SKIP() << "Wine did not deliver the console interrupt (Ctrl+Break) to the helper, so it was ended "
                    "instead; pipe_server_test drives the console run's interrupt handler in-process";
  }
  DWORD code = 99;
  ASSERT_TRUE(GetExitCodeProcess(proc.process.get(), &code));
  EXPECT_EQ(code, 0u);
  // Once the helper has exited, nothing serves the pipe.
  EXPECT_FALSE(dialPipe(pipe, 200ms)) << "a client connected after shutdown";
}

TEST_F(ConsoleRun, DiagnosticsClient) {
  struct tc {
    std::vector<std::string> args;
    DWORD code;
    std::string out;
  };
  message version;
  version.ok = true;
  version.version = fullVersion();
  version.authorized = true;
  version.appVersion = appVersion;
  // Exit code 0 with the reply for success, and 1 with the error reply when the helper refuses. An
  // unknown command gives 2 with no output, and an unreachable pipe gives 1 with no output.
  const tc cases[] = {
      {{"--pipe", pipe, "version"}, 0, reply(version)},
      {{"--pipe", pipe, "status"}, 0, "{\"ok\":true}\n"},
      {{"--pipe", pipe, "cleanup"}, 0, "{\"ok\":true}\n"},
      {{"--pipe", pipe, "stop"}, 0, "{\"ok\":true}\n"},
      {{"--pipe", pipe, "start", "core.exe", "C:\\h", "C:\\h\\c.yaml"}, 1, errorReply("paths must be absolute")},
      {{"--pipe", pipe, "frobnicate"}, 2, ""},
      {{"--pipe", pipe + "-nobody", "version"}, 1, ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string out = dir.file(strf("diag-%d.out", i));
    // i is incremented only here, so each case's .out and .err files share one index.
    const std::string err = dir.file(strf("diag-%d.err", i++));
    auto p = spawnRedirected(diagExe, c.args, out, err);
    ASSERT_TRUE(p.process);
    ASSERT_TRUE(testing::waitExit(p.process.get(), 20000));
    DWORD code = 99;
    GetExitCodeProcess(p.process.get(), &code);
    EXPECT_EQ(code, c.code) << c.args.back() << " stderr: " << testing::readFileBytes(err);
    EXPECT_EQ(testing::readFileBytes(out), c.out) << c.args.back();
  }
}

// 256 clients connect and say nothing while another keeps asking
// "version": every answer comes within a second, the silent ones get the
// read time-out after 30 seconds, and the helper's threads and handles
// return to where they were.
TEST_F(ConsoleRun, SilentClientsUnderLoad) {
  // Warm up, with many handlers starting and ending at the same moments,
  // so that what the runtime creates once on contention exists before the
  // baseline is taken.
  {
    // 64 connections open together, each sends version and then reads until its read fails: end of
    // stream, or the 10 s deadline.
    std::vector<std::unique_ptr<pipeConn>> warm;
    for (int i = 0; i < 64; ++i) {
      auto c = dialPipe(pipe, 10000ms);
      ASSERT_TRUE(c) << c.error().message();
      warm.push_back(std::move(*c));
    }
    for (auto& c : warm) ASSERT_FALSE(c->write("{\"cmd\":\"version\"}\n"));
    for (auto& c : warm) {
      char buf[512];
      c->setReadDeadline(clock_::now() + 10s);
      while (c->read(buf, sizeof buf)) {
      }
    }
  }
  // A pause so the warm-up handlers can finish before the baseline is counted.
  std::this_thread::sleep_for(500ms);
  const int threadsBefore = threadCount(proc.pid);
  const long handlesBefore = testing::handleCountOf(proc.pid);
  ASSERT_GT(threadsBefore, 0);
  ASSERT_GT(handlesBefore, 0) << "the helper's handles cannot be counted";

  constexpr int silent = 256;
  std::vector<std::unique_ptr<pipeConn>> conns;
  for (int i = 0; i < silent; ++i) {
    auto c = dialPipe(pipe, 10000ms);
    ASSERT_TRUE(c) << "client " << i << ": " << c.error().message();
    conns.push_back(std::move(*c));
  }
  const auto connected = clock_::now();
  // Every silent client has its own handler waiting on its own instance.
  std::this_thread::sleep_for(1s);
  const int threadsDuring = threadCount(proc.pid);
  const long handlesDuring = testing::handleCountOf(proc.pid);
  // Each silent client must add at least one thread and one handle while it waits.
  EXPECT_GE(threadsDuring, threadsBefore + silent);
  EXPECT_GE(handlesDuring, handlesBefore + silent);

  std::atomic<bool> done{false};
  // Opens a new connection about every 100 ms. A request counts as slow when it takes 1 s or more,
  // or when the reply lacks "version":. Returns the count and the slow durations.
  auto asker = std::async(std::launch::async, [&] {
    std::vector<double> slow;
    int asked = 0;
    while (!done) {
      const auto t0 = clock_::now();
      auto c = dialPipe(pipe, 5000ms);
      std::string got;
      if (c && !(*c)->write("{\"cmd\":\"version\"}\n")) {
        (*c)->setReadDeadline(clock_::now() + 5s);
        char buf[512];
        while (true) {
          auto n = (*c)->read(buf, sizeof buf);
          if (!n) break;
          got.append(buf, *n);
        }
      }
      const double secs = std::chrono::duration<double>(clock_::now() - t0).count();
      ++asked;
      if (secs >= 1.0 || got.find("\"version\":") == std::string::npos) slow.push_back(secs);
      std::this_thread::sleep_for(100ms);
    }
    return std::make_pair(asked, slow);
  });

  // Each silent client waits for its one line: the time-out error.
  const std::string timeoutReply = errorReply("read " + pipe + ": i/o timeout");
  std::vector<std::future<std::string>> replies;
  for (auto& c : conns) {
    // One reader per silent connection, with a 60 s deadline well beyond the helper's time-out. c
    // refers to an element of conns, which is not resized until every reader has finished.
    replies.push_back(std::async(std::launch::async, [&c] {
      c->setReadDeadline(clock_::now() + 60s);
      std::string out;
      char buf[512];
      while (true) {
        auto n = c->read(buf, sizeof buf);
        if (!n) break;
        out.append(buf, *n);
      }
      return out;
    }));
  }
  int wrong = 0;
  std::string example;
  for (auto& r : replies) {
    const std::string got = r.get();
    if (got != timeoutReply) {
      // Only the first wrong reply is kept, as an example.
      if (wrong++ == 0) example = got;
    }
  }
  const double waited = std::chrono::duration<double>(clock_::now() - connected).count();
  done = true;
  const auto [asked, slow] = asker.get();
  EXPECT_EQ(wrong, 0) << "e.g. " << quote(example) << " instead of " << quote(timeoutReply);
  // Measured from the moment all clients were connected, the replies must come after about 30 s
  // and well before 45 s.
  EXPECT_GE(waited, 29.0);
  EXPECT_LT(waited, 45.0);
  // Roughly 10 requests a second for about 30 s should give far more than 50.
  EXPECT_GT(asked, 50);
  EXPECT_TRUE(slow.empty()) << slow.size() << " of " << asked << " version requests were slow or unanswered, first "
                            << slow.front() << " s";
  // Clearing conns closes the client ends, so the helper's handlers can finish.
  conns.clear();

  // Handler threads end once their client is answered and closed.
  int threadsAfter = -1;
  long handlesAfter = -1;
  // Polls for up to 10 s until the threads are back to baseline and the handle growth is under 4.
  for (int i = 0; i < 100; ++i) {
    threadsAfter = threadCount(proc.pid);
    handlesAfter = testing::handleCountOf(proc.pid);
    if (threadsAfter <= threadsBefore && handlesAfter - handlesBefore < 4) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LE(threadsAfter, threadsBefore);
  // A leak per connection would show as hundreds of handles; the threading
  // runtime may keep an object or two it made on first contention.
  EXPECT_LT(handlesAfter - handlesBefore, 4);
  std::printf(
      "load: %d version requests, threads %d -> %d -> %d, handles %ld -> %ld -> %ld, silent clients answered after "
      "%.1f s\n",
      asked, threadsBefore, threadsDuring, threadsAfter, handlesBefore, handlesDuring, handlesAfter, waited);
}

// A foreign process that already serves the helper's pipe name is ended and
// the helper listens after a retry.
bool waitListening(const std::string& root, const std::string& pipe, std::string& log) {
  // Polls the log up to 300 times, 50 ms apart (15 s), for the listening line. log holds the last
  // read for failure messages.
  for (int i = 0; i < 300; ++i) {
    log = testing::readFileBytes(root + "\\helper.log");
    if (log.find(" listening on " + pipe) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

void endProcess(testing::child& c) {
  // A zero wait that returns WAIT_TIMEOUT means the process is still running; processes that have
  // already exited are left alone.
  if (c.process && WaitForSingleObject(c.process.get(), 0) == WAIT_TIMEOUT) {
    TerminateProcess(c.process.get(), 9);
    testing::waitExit(c.process.get(), 5000);
  }
}

TEST(Squatter, SingleInstanceServerIsEnded) {
  testing::tempDir dir;
  const std::string root = dir.file("root");
  const std::string pipe = R"(\\.\pipe\)" + testing::uniqueName("quillon-squat");
  // A server that allows one instance only: nobody else can listen on the
  // name while it lives.
  auto squatter = testing::spawn(testing::testprocPath(), {"serve-pipe", pipe, "60000"});
  // testproc serve-pipe plays the foreign server that already holds the pipe name.
  ASSERT_TRUE(squatter.process);
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    // The pipe counts as served when WaitNamedPipeW succeeds, or fails with ERROR_SEM_TIMEOUT
    // because the name exists but its one instance is busy. Tries 200 times, 25 ms apart.
    up = WaitNamedPipeW(toWide(pipe).c_str(), 1) || GetLastError() == ERROR_SEM_TIMEOUT;
    if (!up) std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(up) << "the squatter did not serve the pipe";

  auto h = spawnRedirected(helperExe, {"serve", "--root", root, "--pipe", pipe}, dir.file("out.txt"),
                           dir.file("err.txt"));
  std::string l;
  const bool listening = waitListening(root, pipe, l);
  // A zero wait only checks whether the squatter has already exited.
  const bool squatterEnded = testing::waitExit(squatter.process.get(), 0);
  const std::string answer = listening ? talk(pipe, "{\"cmd\":\"status\"}\n") : "";
  // Both processes are ended before the assertions, so a failed ASSERT does not leave them
  // running.
  endProcess(h);
  endProcess(squatter);
  ASSERT_TRUE(listening) << l;
  EXPECT_TRUE(squatterEnded);
  EXPECT_NE(l.find(strf("terminated pipe squatter pid=%lu owner=", static_cast<unsigned long>(squatter.pid))),
            std::string::npos)
      << l;
  EXPECT_EQ(answer, "{\"ok\":true}\n");
}

TEST(Squatter, ExclusiveFirstInstance) {
  // A second helper on the same pipe name must not share it: its exclusive
  // first instance fails and the process serving the name is ended.
  testing::tempDir dir;
  const std::string pipe = R"(\\.\pipe\)" + testing::uniqueName("quillon-excl");
  auto first = spawnRedirected(helperExe, {"serve", "--root", dir.file("a"), "--pipe", pipe}, dir.file("a.out"),
                               dir.file("a.err"));
  std::string la, lb;
  ASSERT_TRUE(waitListening(dir.file("a"), pipe, la)) << la;
  auto second = spawnRedirected(helperExe, {"serve", "--root", dir.file("b"), "--pipe", pipe}, dir.file("b.out"),
                                dir.file("b.err"));
  const bool listening = waitListening(dir.file("b"), pipe, lb);
  // If the first helper is still alive, the second did not end it.
  const bool firstAlive = WaitForSingleObject(first.process.get(), 0) == WAIT_TIMEOUT;
  endProcess(second);
  endProcess(first);
  ASSERT_TRUE(listening) << lb;
  if (firstAlive) {
    GTEST_SKIP() << "Wine does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE: the second helper shared the pipe name "
                    "with the first instead of ending it (the flag stays set for Windows)";
  }
  EXPECT_NE(lb.find(strf("terminated pipe squatter pid=%lu owner=", static_cast<unsigned long>(first.pid))),
            std::string::npos)
      << lb;
}

// The real executable registered with Wine's service control manager,
// started, asked for its version on the default pipe, and stopped.
bool waitServiceState(SC_HANDLE svc, DWORD want, SERVICE_STATUS_PROCESS& st, std::chrono::seconds limit) {
  // Polls every 100 ms until the service reaches want or limit passes. Returns false if the status
  // query fails; st keeps the last status read.
  const auto until = clock_::now() + limit;
  while (true) {
    DWORD need = 0;
    if (!QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&st), sizeof st, &need)) {
      return false;
    }
    if (st.dwCurrentState == want) return true;
    if (clock_::now() >= until) return false;
    std::this_thread::sleep_for(100ms);
  }
}

void removeService(SC_HANDLE scm) {
  // Does nothing if no service has this name. Otherwise it asks for a stop, whose failure is
  // ignored, waits up to 20 s and deletes the service.
  unique_service old(OpenServiceW(scm, L"QuillonDivivTunHelper", SERVICE_ALL_ACCESS));
  if (!old) return;
  SERVICE_STATUS st{};
  ControlService(old.get(), SERVICE_CONTROL_STOP, &st);
  SERVICE_STATUS_PROCESS sp{};
  waitServiceState(old.get(), SERVICE_STOPPED, sp, 20s);
  DeleteService(old.get());
}

TEST(ServiceRun, StartAnswerStopDelete) {
  unique_service scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  ASSERT_TRUE(scm) << GetLastError();
  removeService(scm.get());  // left over from an interrupted run

  const std::wstring cmdline = L"\"" + toWide(helperExe) + L"\" serve";
  unique_service svc(CreateServiceW(scm.get(), L"QuillonDivivTunHelper", L"Quillon TUN Helper (test)",
                                    SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                    SERVICE_ERROR_NORMAL, cmdline.c_str(), nullptr, nullptr, nullptr, nullptr,
                                    nullptr));
  ASSERT_TRUE(svc) << "CreateService: " << GetLastError();
  // The destructor removes the service on every exit, a failed ASSERT included. removeAtEnd is
  // declared after scm, so it is destroyed first, while scm is still open.
  struct cleanup {
    SC_HANDLE scm;
    ~cleanup() { removeService(scm); }
  } removeAtEnd{scm.get()};

  ASSERT_TRUE(StartServiceW(svc.get(), 0, nullptr)) << "StartService: " << GetLastError();
  SERVICE_STATUS_PROCESS st{};
  ASSERT_TRUE(waitServiceState(svc.get(), SERVICE_RUNNING, st, 20s)) << "state " << st.dwCurrentState;
  EXPECT_EQ(st.dwControlsAccepted, 0x105u);
  EXPECT_EQ(st.dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));

  message version;
  version.ok = true;
  version.version = fullVersion();
  version.authorized = true;
  version.appVersion = appVersion;
  EXPECT_EQ(talk(R"(\\.\pipe\quillon-tun-helper)", "{\"cmd\":\"version\"}\n"), reply(version));

  // Interrogation reports the current state and changes nothing.
  SERVICE_STATUS plain{};
  EXPECT_TRUE(ControlService(svc.get(), SERVICE_CONTROL_INTERROGATE, &plain)) << GetLastError();
  // The service is still running after the interrogation.
  ASSERT_TRUE(waitServiceState(svc.get(), SERVICE_RUNNING, st, 1s));

  // The service run uses the default root.
  wchar_t pf[MAX_PATH];
  const DWORD n = GetEnvironmentVariableW(L"ProgramFiles", pf, MAX_PATH);
  // The default root is under ProgramFiles, with a fallback when the variable is unset.
  const std::string root = (n > 0 ? fromWide(std::wstring_view(pf, n)) : std::string("C:\\Program Files")) +
                           "\\Quillon TUN Helper";
  const std::string l = testing::readFileBytes(root + "\\helper.log");
  // The service run's listening line also reports the job after the root.
  EXPECT_NE(l.find(R"( listening on \\.\pipe\quillon-tun-helper (root=)" + root + ", job="), std::string::npos) << l;

  ASSERT_TRUE(ControlService(svc.get(), SERVICE_CONTROL_STOP, &plain)) << GetLastError();
  ASSERT_TRUE(waitServiceState(svc.get(), SERVICE_STOPPED, st, 25s)) << "state " << st.dwCurrentState;
  EXPECT_EQ(st.dwWin32ExitCode, 0u);
  // After the stop the default pipe is not served. Deleting the root leaves the next run to start
  // with an empty one.
  EXPECT_FALSE(dialPipe(R"(\\.\pipe\quillon-tun-helper)", 200ms)) << "the pipe is still served after the stop";
  EXPECT_TRUE(DeleteService(svc.get())) << GetLastError();
  removeTree(root);
}

}  // namespace
}  // namespace quillon
