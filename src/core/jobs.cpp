/*
 * Manages Windows processes for the helper: job objects that end their members when closed, a
 * snapshot of running processes, owner lookup through the process token, and termination.
 * killStrayCores ties these together: it lists processes, keeps those whose image name passes
 * isCoreImage, reads each owner, and lets shouldEndStrayCore decide which to terminate.
 * killPipeSquatter connects to a named pipe as a client to learn which process serves it, then
 * terminates that server unless it is this process or is owned by the SID S-1-5-18.
 */
#include "core/jobs.h"

#include <tlhelp32.h>

#include "common/format.h"
#include "common/log.h"
#include "common/utf.h"
#include "win/client.h"
#include "win/error.h"
#include "win/sid.h"

namespace quillon {

Result<unique_handle> newKillOnCloseJob() {
  unique_handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return fail(lastError("CreateJobObject"));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  // With kill-on-close set, closing the last handle to the job terminates every process in it, so
  // the returned unique_handle bounds their lifetime.
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &info, sizeof info)) {
    return fail(lastError("SetInformationJobObject"));  // the owner closes the job
  }
  return job;
}

Error assignToJob(HANDLE job, uint32_t pid) {
  // AssignProcessToJobObject requires both the terminate and set-quota rights on the process
  // handle.
  unique_handle proc(OpenProcess(PROCESS_TERMINATE | PROCESS_SET_QUOTA, FALSE, pid));
  if (!proc) return lastError(strf("open process %u", pid));
  if (!AssignProcessToJobObject(job, proc.get())) return lastError(strf("assign process %u to job", pid));
  return Error();
}

// Compares the lowercased name, so "Quillon-Core-x64.EXE" matches. LCMapStringEx lowercases with
// the invariant locale; if it fails, only A to Z are folded.
bool isCoreImage(std::string_view name) {
  std::wstring w = toWide(name);
  if (!w.empty()) {
    std::wstring lower(w.size(), L'\0');
    const int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, w.data(), static_cast<int>(w.size()),
                                lower.data(), static_cast<int>(lower.size()), nullptr, nullptr, 0);
    if (n > 0) {
      lower.resize(static_cast<std::size_t>(n));
      w = std::move(lower);
    } else {
      for (wchar_t& c : w) {
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
      }
    }
  }
  const std::wstring_view v(w);
  return v.starts_with(L"quillon-core") && v.ends_with(L".exe");
}

Result<std::vector<procEntry>> listProcesses() {
  unique_handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return fail(lastError("CreateToolhelp32Snapshot"));
  std::vector<procEntry> out;
  PROCESSENTRY32W e{};
  // The record size must be this platform's own: a 64-bit process that
  // passes the 32-bit record's size is refused at the first call.
  e.dwSize = sizeof(PROCESSENTRY32W);
  for (BOOL ok = Process32FirstW(snap.get(), &e); ok; ok = Process32NextW(snap.get(), &e)) {
    std::size_t len = 0;
    while (len < std::size(e.szExeFile) && e.szExeFile[len] != L'\0') ++len;
    out.push_back(procEntry{e.th32ProcessID, e.th32ParentProcessID, fromWide(std::wstring_view(e.szExeFile, len))});
    e.dwSize = sizeof(PROCESSENTRY32W);
  }
  return out;
}

Result<processOwnerInfo> processOwner(uint32_t pid) {
  unique_handle proc(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!proc) return fail(lastError(strf("open process %u", pid)));
  unique_handle token;
  if (!OpenProcessToken(proc.get(), TOKEN_QUERY, token.put())) return fail(lastError(strf("open token of process %u", pid)));
  auto sid = tokenUserSid(token.get());
  if (!sid) return fail(sid.error());
  processOwnerInfo info;
  info.sid = std::move(*sid);
  // A failed elevation query counts as not elevated.
  auto elevation = tokenDword(token.get(), TokenElevation);
  info.elevated = elevation && *elevation != 0;
  return info;
}

Error terminatePID(uint32_t pid) {
  unique_handle proc(OpenProcess(PROCESS_TERMINATE, FALSE, pid));
  if (!proc) return lastError(strf("open process %u", pid));
  if (!TerminateProcess(proc.get(), 1)) return lastError(strf("terminate process %u", pid));
  return Error();
}

// A process owned by S-1-5-18 is always ended. Any other qualifies only if it is elevated and the
// filter is "*" or equals its owner's SID; an empty filter spares it. E.g. an elevated owner with
// filter "*" is ended, and the same owner unelevated is kept.
bool shouldEndStrayCore(std::string_view ownerSid, bool elevated, std::string_view filter) {
  if (ownerSid == "S-1-5-18") return true;
  if (!elevated) return false;
  if (filter.empty()) return false;
  return filter == "*" || filter == ownerSid;
}

std::vector<uint32_t> killStrayCores(std::string_view sid, uint32_t spare) {
  std::vector<uint32_t> killed;
  auto procs = listProcesses();
  if (!procs) {
    logf("list processes: %s", procs.error().message().c_str());
    return killed;
  }
  const uint32_t self = GetCurrentProcessId();
  for (const procEntry& p : *procs) {
    // Skips this process, the one pid the caller wants spared, and every non-core image; a process
    // whose owner cannot be read is left alone.
    if (p.pid == self || p.pid == spare || !isCoreImage(p.exe)) continue;
    auto owner = processOwner(p.pid);
    if (!owner) continue;
    if (!shouldEndStrayCore(owner->sid, owner->elevated, sid)) continue;
    // An empty Error from terminatePID means success, so only processes that were actually ended
    // are recorded.
    if (!terminatePID(p.pid)) killed.push_back(p.pid);
  }
  if (!killed.empty()) logf("killed stray cores: %s", formatList(killed).c_str());
  return killed;
}

void killPipeSquatter(std::string_view pipe) {
  // An embedded NUL would cut the wide pipe name short, so such names are ignored.
  if (pipe.empty() || pipe.find('\0') != std::string_view::npos) return;
  const std::wstring name = toWide(pipe);
  // Anonymous quality of service: the squatter must not be able to act
  // under the helper's identity through this connection.
  constexpr DWORD kFlags = FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS;
  // While every pipe instance is busy, the open is retried every 10 ms for up to 2 s; any other
  // open error returns at once.
  const ULONGLONG deadline = GetTickCount64() + 2000;
  unique_handle conn;
  for (;;) {
    conn.reset(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, kFlags, nullptr));
    if (conn) break;
    if (GetLastError() != ERROR_PIPE_BUSY || GetTickCount64() >= deadline) return;
    Sleep(10);
  }
  ULONG serverPid = 0;
  // A non-empty result from callProc is treated as failure and zeroes serverPid, so no process is
  // ended.
  if (callProc(proc::getNamedPipeServerProcessId,
               {reinterpret_cast<std::uintptr_t>(conn.get()), reinterpret_cast<std::uintptr_t>(&serverPid)})) {
    serverPid = 0;
  }
  conn.reset();
  // A zero pid or this process itself is spared.
  if (serverPid == 0 || serverPid == GetCurrentProcessId()) return;
  auto owner = processOwner(serverPid);
  // A server whose owner cannot be read, or whose owner is S-1-5-18, is left running.
  if (!owner || owner->sid == "S-1-5-18") return;
  if (!terminatePID(serverPid)) {
    logf("terminated pipe squatter pid=%u owner=%s", static_cast<unsigned>(serverPid), owner->sid.c_str());
  }
}

}  // namespace quillon
