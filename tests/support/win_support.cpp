#include "support/win_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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

namespace {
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
}  // namespace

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
// The system handle table as NtQuerySystemInformation(SystemHandleInformation)
// returns it.
struct systemHandleEntry {
  ULONG ownerPid;
  BYTE objectType;
  BYTE flags;
  USHORT value;
  PVOID object;
  ULONG access;
};
struct systemHandleTable {
  ULONG count;
  systemHandleEntry entries[1];
};
}  // namespace

long handleCountOf(DWORD pid) {
  using queryFn = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
  static const auto query = reinterpret_cast<queryFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) return -1;
  constexpr ULONG systemHandleInformation = 16;
  constexpr LONG infoLengthMismatch = static_cast<LONG>(0xC0000004);
  std::vector<char> buf(1 << 20);
  LONG status = 0;
  for (int i = 0; i < 8; ++i) {
    ULONG len = 0;
    status = query(systemHandleInformation, buf.data(), static_cast<ULONG>(buf.size()), &len);
    if (status != infoLengthMismatch) break;
    buf.resize(std::max<std::size_t>(buf.size() * 2, len + 4096));
  }
  if (status != 0) return -1;
  const auto* table = reinterpret_cast<const systemHandleTable*>(buf.data());
  long n = 0;
  for (ULONG i = 0; i < table->count; ++i) {
    if (table->entries[i].ownerPid == pid) ++n;
  }
  return n;
}

DWORD handleCount() {
  DWORD n = 0;
  GetProcessHandleCount(GetCurrentProcess(), &n);
  return n;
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
