/*
 * Exercises the process and job helpers on Windows, as run under Wine: the core image name
 * pattern, the owner rule for ending stray cores, kill-on-close jobs, process listing, owner
 * lookup, termination, killStrayCores and killPipeSquatter. Live tests copy the test process
 * binary under a chosen name with startAs, so name matching is seen end to end. Most of them
 * compare handleCount before and after the call under test to catch a leaked handle.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "common/utf.h"
#include "core/jobs.h"
#include "support/win_support.h"
#include "test_support/stderr_capture.h"
#include "win/client.h"

namespace quillon {
namespace {

using testing::child;
using testing::handleCount;
using testing::spawn;
using testing::tempDir;
using testing::waitExit;

TEST(IsCoreImage, Names) {
  const struct {
    const char* name;
    bool core;
  } cases[] = {
      {"quillon-core.exe", true},
      {"Quillon-Core-arm64.exe", true},
      {"QUILLON-CORE-IA32.EXE", true},
      {"quillon-core-compatible.exe", true},
      {"quillon-core-\xc3\x84\xc3\x96.EXE", true},  // non-ASCII in the middle
      {"quillon-core", false},
      {"quillon-core.exe.bak", false},
      {"my-quillon-core.exe", false},
      {" quillon-core.exe", false},
      {"quillon-cor.exe", false},
      {"quillon-corexe", false},
      {"core.exe", false},
      {"", false},
  };
  // A name matches when it starts with "quillon-core" and ends in ".exe", both ignoring case,
  // whatever lies between, non-ASCII bytes included; no leading text or extra extension is
  // allowed.
  for (const auto& c : cases) EXPECT_EQ(isCoreImage(c.name), c.core) << c.name;
}

TEST(StrayCoreOwnerRule, EveryRow) {
  // a and b differ only in the last sub-authority, so a filter naming one must not match the
  // other.
  const std::string a = "S-1-5-21-1-2-3-1001";
  const std::string b = "S-1-5-21-1-2-3-1002";
  const struct {
    std::string owner;
    bool elevated;
    std::string filter;
    bool ended;
  } cases[] = {
      // LocalSystem's cores always go, whatever the filter.
      {"S-1-5-18", false, "", true},
      {"S-1-5-18", true, "", true},
      {"S-1-5-18", false, "*", true},
      {"S-1-5-18", true, a, true},
      // A user's unelevated core never does.
      {a, false, "", false},
      {a, false, "*", false},
      {a, false, a, false},
      // A user's elevated core: only for "*" or that very SID.
      {a, true, "", false},
      {a, true, "*", true},
      {a, true, a, true},
      {a, true, b, false},
      {a, true, "s-1-5-21-1-2-3-1001", false},  // exact, case-sensitive
      {a, true, "S-1-5-18", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shouldEndStrayCore(c.owner, c.elevated, c.filter), c.ended)
        << c.owner << " elevated=" << c.elevated << " filter=" << c.filter;
  }
}

// A copy of the helper process under another name, started to sleep.
struct namedChild {
  std::string exe;
  child proc;
};

// The copy is made only when the file is missing, so a later start under the same name reuses it.
// The child runs the test program's sleep mode for 60000 ms, and flags go to spawn, e.g.
// CREATE_SUSPENDED.
namedChild startAs(const tempDir& dir, const std::string& name, DWORD flags = 0) {
  namedChild c;
  c.exe = dir.file(name);
  if (GetFileAttributesW(toWide(c.exe).c_str()) == INVALID_FILE_ATTRIBUTES) {
    EXPECT_TRUE(CopyFileW(toWide(testing::testprocPath()).c_str(), toWide(c.exe).c_str(), FALSE));
  }
  c.proc = spawn(c.exe, {"sleep", "60000"}, flags);
  return c;
}

// A zero-timeout wait gives WAIT_TIMEOUT only while the process has not exited.
bool running(const child& c) { return WaitForSingleObject(c.process.get(), 0) == WAIT_TIMEOUT; }

// Skips an empty handle or an already ended process, so a test may call it after the code under
// test ended the child.
void endChild(child& c) {
  if (c.process && running(c)) {
    TerminateProcess(c.process.get(), 0);
    waitExit(c.process.get(), 5000);
  }
}

TEST(KillOnCloseJob, ChildEndsWithLastHandle) {
  tempDir dir;
  // Taken before any job or child handle exists; the inner block closes them all before the final
  // count.
  const DWORD before = handleCount();
  {
    auto job = newKillOnCloseJob();
    ASSERT_TRUE(job) << job.error().message();
    // Started suspended so it is in the job before it runs any code.
    auto c = startAs(dir, "sleeper.exe", CREATE_SUSPENDED);
    ASSERT_TRUE(c.proc.process);
    const Error e = assignToJob(job->get(), c.proc.pid);
    ASSERT_FALSE(e) << e.message();
    BOOL inJob = FALSE;
    ASSERT_TRUE(IsProcessInJob(c.proc.process.get(), job->get(), &inJob));
    EXPECT_TRUE(inJob);
    ResumeThread(c.proc.thread.get());
    EXPECT_TRUE(running(c.proc));

    // Closing the job's only handle must end the child through the kill-on-close limit.
    job->reset();
    EXPECT_TRUE(waitExit(c.proc.process.get(), 10000)) << "the child outlived its job";
    endChild(c.proc);
  }
  EXPECT_EQ(handleCount(), before) << "a handle leaked";
}

TEST(AssignToJob, MissingProcess) {
  auto job = newKillOnCloseJob();
  ASSERT_TRUE(job);
  const DWORD before = handleCount();
  // A set Error comes back for an id the test treats as belonging to no process, and no handle
  // stays open on that path.
  EXPECT_TRUE(assignToJob(job->get(), 0xFFFFFFF0u));
  EXPECT_EQ(handleCount(), before);
}

TEST(ListProcesses, FindsChildWithParentAndName) {
  tempDir dir;
  auto c = startAs(dir, "listed-child.exe");
  ASSERT_TRUE(c.proc.process);
  // Measured after the child starts, so only handles taken by listProcesses count.
  const DWORD before = handleCount();
  auto procs = listProcesses();
  EXPECT_EQ(handleCount(), before) << "a handle leaked";
  ASSERT_TRUE(procs) << procs.error().message();
  auto it = std::find_if(procs->begin(), procs->end(), [&](const procEntry& p) { return p.pid == c.proc.pid; });
  ASSERT_NE(it, procs->end()) << "child not in the snapshot";
  EXPECT_EQ(it->ppid, GetCurrentProcessId());
  // exe holds the image's file name, not its path.
  EXPECT_EQ(it->exe, "listed-child.exe");
  EXPECT_TRUE(std::any_of(procs->begin(), procs->end(),
                          [](const procEntry& p) { return p.pid == GetCurrentProcessId(); }));
  endChild(c.proc);
}

TEST(ProcessOwner, SelfAndMissing) {
  const DWORD before = handleCount();
  auto me = processOwner(GetCurrentProcessId());
  ASSERT_TRUE(me) << me.error().message();
  // The SID must equal selfSID and the elevation flag must match what this process's own token
  // reports.
  EXPECT_EQ(me->sid, selfSID());
  HANDLE t = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &t));
  TOKEN_ELEVATION el{};
  DWORD got = 0;
  ASSERT_TRUE(GetTokenInformation(t, TokenElevation, &el, sizeof el, &got));
  CloseHandle(t);
  EXPECT_EQ(me->elevated, el.TokenIsElevated != 0);
  EXPECT_FALSE(processOwner(0xFFFFFFF0u));
  EXPECT_EQ(handleCount(), before) << "a handle leaked";
}

TEST(TerminatePid, EndsWithCodeOne) {
  tempDir dir;
  auto c = startAs(dir, "victim.exe");
  ASSERT_TRUE(c.proc.process);
  const DWORD before = handleCount();
  // A falsy Error means success; the target ends with exit code 1.
  ASSERT_FALSE(terminatePID(c.proc.pid));
  EXPECT_TRUE(waitExit(c.proc.process.get(), 5000));
  DWORD code = 0;
  GetExitCodeProcess(c.proc.process.get(), &code);
  EXPECT_EQ(code, 1u);
  EXPECT_TRUE(terminatePID(0xFFFFFFF0u));
  EXPECT_EQ(handleCount(), before) << "a handle leaked";
}

class KillStrayCores : public ::testing::Test {
 protected:
  // Running core images are ended first, with spare id 0, so later lists of ended ids are exact.
  void SetUp() override {
    // No other core images may run in this test's system while it counts;
    // the CTest entry runs alone for that reason.
    killStrayCores("*", 0);
    auto me = processOwner(GetCurrentProcessId());
    ASSERT_TRUE(me);
    owner_ = *me;
  }
  tempDir dir_;
  processOwnerInfo owner_;
};

TEST_F(KillStrayCores, OwnerFilters) {
  // Only an elevated non-system owner has cores that "*" and its own SID end, so other owners
  // can't show the positive rows.
  if (owner_.sid == "S-1-5-18" || !owner_.elevated) {
    GTEST_SKIP() << "this test expects an elevated ordinary account, as Wine gives every process (owner "
                 << owner_.sid << ")";
  }
  // Wine runs every process as one elevated user, so only the rows for an
  // elevated non-system owner can be shown end to end here; the others are
  // covered by StrayCoreOwnerRule.EveryRow.
  auto core = startAs(dir_, "quillon-core-wftest.exe");
  auto bystander = startAs(dir_, "bystander.exe");
  ASSERT_TRUE(core.proc.process);
  ASSERT_TRUE(bystander.proc.process);

  // killStrayCores returns the ids it ended. An empty filter, another user's SID, or sparing the
  // core's own pid must each leave the core running.
  EXPECT_TRUE(killStrayCores("", 0).empty()) << "empty filter ended an elevated user's core";
  EXPECT_TRUE(killStrayCores("S-1-5-21-9-9-9-1000", 0).empty()) << "another user's filter ended it";
  EXPECT_TRUE(killStrayCores("*", core.proc.pid).empty()) << "the spared core was ended";
  EXPECT_TRUE(running(core.proc));

  const DWORD before = handleCount();
  std::string log;
  {
    quillon::test::StderrCapture capture(dir_.file("stderr.txt"));
    // With "*" and nothing spared, exactly the core is ended, and the stderr log ends with a line
    // listing its id in brackets; the bystander's name is no core image.
    EXPECT_EQ(killStrayCores("*", 0), std::vector<uint32_t>{core.proc.pid});
    log = capture.finish();
  }
  EXPECT_EQ(handleCount(), before) << "a handle leaked";
  EXPECT_TRUE(log.ends_with(" killed stray cores: [" + std::to_string(core.proc.pid) + "]\n")) << log;
  EXPECT_TRUE(waitExit(core.proc.process.get(), 5000));

  // startAs reuses the existing copy; the owner's own SID must end the new core as "*" did.
  auto again = startAs(dir_, "quillon-core-wftest.exe");
  ASSERT_TRUE(again.proc.process);
  EXPECT_EQ(killStrayCores(owner_.sid, 0), std::vector<uint32_t>{again.proc.pid});
  EXPECT_TRUE(waitExit(again.proc.process.get(), 5000));

  EXPECT_TRUE(running(bystander.proc)) << "a process that is no core was ended";
  endChild(bystander.proc);
}

TEST_F(KillStrayCores, NeverEndsTheCaller) {
  // The caller itself runs under a core image name.
  const std::string helper = dir_.file("quillon-core-selfcheck.exe");
  const std::string src = testing::buildPath(QUILLON_STRAY_HELPER);
  ASSERT_TRUE(CopyFileW(toWide(src).c_str(), toWide(helper).c_str(), FALSE)) << src;

  // Inheritable handles let the child write to the pipe. The read end is then made non-inheritable
  // so the child holds only the write end.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE rd = nullptr, wr = nullptr;
  ASSERT_TRUE(CreatePipe(&rd, &wr, &sa, 0));
  unique_handle readEnd(rd), writeEnd(wr);
  SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = wr;
  si.hStdError = wr;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  // Filter "*" and spare 0 spare nothing by argument, so only the caller check can keep the helper
  // alive.
  std::wstring cmd = L"\"" + toWide(helper) + L"\" * 0";
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(toWide(helper).c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
  unique_handle proc(pi.hProcess), thread(pi.hThread);
  // While this copy of the write end stayed open, the pipe would not end when the child exits and
  // the read loop would never finish.
  writeEnd.reset();
  std::string out;
  char buf[256];
  DWORD n = 0;
  while (ReadFile(rd, buf, sizeof buf, &n, nullptr) && n > 0) {
    for (DWORD i = 0; i < n; ++i) {
      // printf in text mode writes CRLF; dropping '\r' lets the output compare with "\n" line
      // ends.
      if (buf[i] != '\r') out += buf[i];
    }
  }
  ASSERT_TRUE(waitExit(proc.get(), 10000));
  DWORD code = 99;
  GetExitCodeProcess(proc.get(), &code);
  EXPECT_EQ(code, 0u) << "the caller was ended; output: " << out;
  // The helper prints one line per ended id before "self <pid>", so any other line means it ended
  // a process.
  EXPECT_EQ(out, "self " + std::to_string(pi.dwProcessId) + "\n") << "it ended something or itself";
}

TEST(KillPipeSquatter, NobodyServesTheName) {
  const std::string name = "\\\\.\\pipe\\" + testing::uniqueName("quillon-nobody");
  const DWORD before = handleCount();
  const ULONGLONG start = GetTickCount64();
  killPipeSquatter(name);
  // With nobody serving the name it returns at once instead of waiting.
  EXPECT_LT(GetTickCount64() - start, 1000u) << "waited although nobody serves the pipe";
  EXPECT_EQ(handleCount(), before);
}

TEST(KillPipeSquatter, EndsAForeignServer) {
  // preloadProcs must succeed first, shown by a falsy Error.
  ASSERT_FALSE(preloadProcs());
  tempDir dir;
  const std::string name = "\\\\.\\pipe\\" + testing::uniqueName("quillon-squat");
  auto squatter = spawn(testing::testprocPath(), {"serve-pipe", name, "60000"});
  ASSERT_TRUE(squatter.process);
  // Wait until it serves.
  bool serving = false;
  // Up to 500 tries 10 ms apart, about 5 s. ERROR_SEM_TIMEOUT from a zero-timeout wait means the
  // pipe exists but every instance is busy, which also shows the server is up.
  for (int i = 0; i < 500 && !serving; ++i) {
    serving = WaitNamedPipeW(toWide(name).c_str(), 0) || GetLastError() == ERROR_SEM_TIMEOUT;
    if (!serving) Sleep(10);
  }
  ASSERT_TRUE(serving);
  auto owner = processOwner(squatter.pid);
  ASSERT_TRUE(owner);
  // Squatters owned by LocalSystem are left running, so the remaining checks can't be made then.
  if (owner->sid == "S-1-5-18") GTEST_SKIP() << "the squatter runs as LocalSystem here and is spared";

  const DWORD before = handleCount();
  std::string log;
  {
    quillon::test::StderrCapture capture(dir.file("stderr.txt"));
    killPipeSquatter(name);
    log = capture.finish();
  }
  EXPECT_TRUE(waitExit(squatter.process.get(), 5000)) << "the squatter still runs";
  EXPECT_EQ(handleCount(), before) << "a handle leaked";
  // The log line names the ended pid and its owner SID.
  EXPECT_TRUE(log.ends_with(" terminated pipe squatter pid=" + std::to_string(squatter.pid) + " owner=" + owner->sid +
                            "\n"))
      << log;
  DWORD code = 0;
  GetExitCodeProcess(squatter.process.get(), &code);
  // A squatter is ended with exit code 1, as terminatePID does.
  EXPECT_EQ(code, 1u);
  endChild(squatter);
}

TEST(KillPipeSquatter, BusyPipeIsTriedForTwoSecondsOnly) {
  ASSERT_FALSE(preloadProcs());
  const std::string name = "\\\\.\\pipe\\" + testing::uniqueName("quillon-busy");
  // One instance, taken by a client of our own: every further connection
  // finds the pipe busy.
  unique_handle pipe(CreateNamedPipeW(toWide(name).c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 4096, 4096, 0,
                                      nullptr));
  ASSERT_TRUE(pipe);
  // The pipe allows one instance and this client holds it.
  unique_handle first(CreateFileW(toWide(name).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(first);
  const DWORD before = handleCount();
  const ULONGLONG start = GetTickCount64();
  killPipeSquatter(name);
  const ULONGLONG took = GetTickCount64() - start;
  // A busy pipe is retried for about two seconds and then given up: at least 1900 ms, under 4000
  // ms to allow for scheduling.
  EXPECT_GE(took, 1900u);
  EXPECT_LT(took, 4000u);
  EXPECT_EQ(handleCount(), before);
}

TEST(KillPipeSquatter, SparesThisProcess) {
  ASSERT_FALSE(preloadProcs());
  const std::string name = "\\\\.\\pipe\\" + testing::uniqueName("quillon-own");
  // Four instances leave free ones for killPipeSquatter to connect to.
  unique_handle pipe(CreateNamedPipeW(toWide(name).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                      PIPE_TYPE_BYTE, 4, 4096, 4096, 0, nullptr));
  ASSERT_TRUE(pipe);
  // It connects to our own pipe and sees our own id: ending the server
  // would end this test process, which the runner reports as a crash.
  const DWORD before = handleCount();
  killPipeSquatter(name);
  // Reaching this line shows the process was not ended; the count shows no handle stayed open.
  EXPECT_EQ(handleCount(), before);
}

}  // namespace
}  // namespace quillon
