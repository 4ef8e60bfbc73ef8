#include "support/win_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>
#include <fstream>

#include "common/format.h"
#include "common/utf.h"
#include "runtime/fileutil.h"

namespace quillon::testing {

std::string uniqueName(const std::string& prefix) {
  static std::atomic<unsigned> counter{0};
  return strf("%s-%lu-%u-%llu", prefix.c_str(), static_cast<unsigned long>(GetCurrentProcessId()), counter++,
              static_cast<unsigned long long>(GetTickCount64()));
}

tempDir::tempDir() {
  wchar_t buf[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  std::string base = n ? fromWide(std::wstring_view(buf, n)) : std::string("C:\\");
  if (!base.empty() && base.back() != '\\') base += '\\';
  path_ = base + uniqueName("qtest");
  if (!CreateDirectoryW(toWide(path_).c_str(), nullptr)) {
    ADD_FAILURE() << "cannot create temporary folder " << path_ << ": " << GetLastError();
  }
}

tempDir::~tempDir() {
  if (Error e = removeTree(path_)) ADD_FAILURE() << "cleanup: " << e.message();
}

std::string buildPath(const std::string& hostPath) {
  std::string p = hostPath;
  // CMake gives the build tree's host path; Wine sees the host's root as Z:.
  if (!p.empty() && p[0] == '/') p = "Z:" + p;
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  return p;
}

std::string testprocPath() { return buildPath(QUILLON_TESTPROC); }

std::wstring quoteArg(const std::string& a) {
  std::wstring w = toWide(a);
  if (!w.empty() && w.find_first_of(L" \t\"") == std::wstring::npos) return w;
  std::wstring out = L"\"";
  for (wchar_t c : w) {
    if (c == L'"') out += L'\\';
    out += c;
  }
  out += L'"';
  return out;
}

child spawn(const std::string& exe, const std::vector<std::string>& args, DWORD flags) {
  std::wstring cmd = quoteArg(exe);
  for (const auto& a : args) cmd += L" " + quoteArg(a);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  child c;
  if (!CreateProcessW(toWide(exe).c_str(), cmd.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si, &pi)) {
    ADD_FAILURE() << "cannot start " << exe << ": " << GetLastError();
    return c;
  }
  c.process.reset(pi.hProcess);
  c.thread.reset(pi.hThread);
  c.pid = pi.dwProcessId;
  return c;
}

bool waitExit(HANDLE process, DWORD ms) { return WaitForSingleObject(process, ms) == WAIT_OBJECT_0; }

namespace {

// Another process's handles, counted by asking for a copy of every small
// handle value: a value that can be duplicated is open in that process.
// (The system-wide handle table would serve too, but querying it while
// processes start and end has brought Wine's server down.)
bool countByDuplicating(DWORD& out, DWORD pid) {
  unique_handle proc(OpenProcess(PROCESS_DUP_HANDLE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!proc) return false;
  DWORD exitCode = 0;
  if (!GetExitCodeProcess(proc.get(), &exitCode) || exitCode != STILL_ACTIVE) return false;
  DWORD n = 0;
  for (ULONG_PTR v = 4; v < 0x4000; v += 4) {
    HANDLE copy = nullptr;
    if (DuplicateHandle(proc.get(), reinterpret_cast<HANDLE>(v), GetCurrentProcess(), &copy, 0, FALSE,
                        DUPLICATE_SAME_ACCESS)) {
      ++n;
      CloseHandle(copy);
    } else if (GetLastError() == ERROR_ACCESS_DENIED) {
      ++n;  // open, but not ours to copy
    }
  }
  out = n;
  return n > 0;
}

// Wine answers GetProcessHandleCount with 0 whatever is open. There the
// handles are counted by asking about every small handle value: Wine hands
// out the lowest free values, so a test process's handles all lie far below
// the bound. (The system-wide handle table would serve too, but querying it
// while processes start and end has brought Wine's server down.)
DWORD rawHandleCount() {
  DWORD n = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &n) && n > 0) return n;
  n = 0;
  for (ULONG_PTR v = 4; v < 0x4000; v += 4) {
    DWORD flags = 0;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(v), &flags)) ++n;
  }
  return n;
}

// The thread runtime creates a few process-wide objects the first time a
// lock is contended or a condition is waited for, and keeps them for the
// life of the process. Make them exist before the first count, so that a
// test whose first contention happens between two counts does not see them
// as a leak.
void primeRuntime() {
  std::mutex m;
  std::condition_variable cv;
  bool go = false;
  for (int round = 0; round < 3; ++round) {
    std::unique_lock lock(m);
    go = false;
    std::thread t([&] {
      std::lock_guard inner(m);  // contended: the main thread holds it
      go = true;
      cv.notify_all();
    });
    Sleep(5);
    cv.wait(lock, [&] { return go; });
    lock.unlock();
    t.join();
  }
  // Records of ended threads are kept for reuse, each with an event; let
  // the pool grow to what a test with several live threads needs.
  std::vector<std::thread> many;
  std::atomic<int> started{0};
  for (int i = 0; i < 8; ++i) {
    many.emplace_back([&] {
      started++;
      while (started.load() < 8) Sleep(1);
    });
  }
  for (auto& t : many) t.join();
}

}  // namespace

long handleCountOf(DWORD pid) {
  DWORD n = 0;
  return countByDuplicating(n, pid) ? static_cast<long>(n) : -1;
}

DWORD handleCount() {
  static std::once_flag primed;
  std::call_once(primed, primeRuntime);
  // Threads that have just ended may still be tearing down their handles;
  // wait (briefly) for the count to settle so only lasting handles count.
  DWORD last = rawHandleCount();
  for (int i = 0; i < 50; ++i) {
    Sleep(10);
    const DWORD now = rawHandleCount();
    if (now == last) return now;
    last = now;
  }
  return last;
}

void writeFileBytes(const std::string& path, const std::string& data) {
  unique_handle f(CreateFileW(toWide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                              nullptr));
  ASSERT_TRUE(f) << "create " << path << ": " << GetLastError();
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(f.get(), data.data(), static_cast<DWORD>(data.size()), &n, nullptr));
  ASSERT_EQ(n, data.size());
}

std::string readFileBytes(const std::string& path) {
  unique_handle f(CreateFileW(toWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr));
  if (!f) return "<unreadable>";
  std::string out;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(f.get(), buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  return out;
}

bool exists(const std::string& path) { return GetFileAttributesW(toWide(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace quillon::testing
