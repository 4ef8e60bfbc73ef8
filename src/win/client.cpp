/*
 * Identifies the client of a named pipe and runs work under a client's identity. identifyClient
 * impersonates the client on the calling thread, reads the thread token's level, user SID and
 * elevation, and keeps a duplicated impersonation token in the returned move-only client. Every
 * successful impersonation ends through mustRevert, which ends the process if the revert fails.
 * Three system functions are found by name once, cached in procAddr under procMu, and called
 * through callProc with up to four pointer-sized arguments.
 */
#include "win/client.h"

#include <array>
#include <mutex>
#include <utility>
#include <vector>

#include "common/format.h"
#include "common/log.h"
#include "common/utf.h"
#include "win/error.h"
#include "win/handle.h"
#include "win/sid.h"

namespace quillon {

// A fixed identity: checkImpersonationLevel returns this object itself, so callers can match it
// with is() and not by its text.
const Error errNoImpersonation("client does not allow impersonation");
const Error errNoUserToken("no user token");

// ---------------------------------------------------------------------------
// client

client::client(client&& o) noexcept
    : sid(std::move(o.sid)),
      pid(o.pid),
      elevated(o.elevated),
      admin(o.admin),
      token(std::exchange(o.token, nullptr)) {}

// The self-check stops the object from closing the token it is about to take. close() runs first
// so a token this object already holds is not leaked. The exchange leaves the source holding
// nullptr, so its destructor closes nothing.
client& client::operator=(client&& o) noexcept {
  if (this != &o) {
    close();
    sid = std::move(o.sid);
    pid = o.pid;
    elevated = o.elevated;
    admin = o.admin;
    token = std::exchange(o.token, nullptr);
  }
  return *this;
}

// Both nullptr and INVALID_HANDLE_VALUE count as empty. Resetting to nullptr makes a second call
// do nothing.
void client::close() {
  if (token != nullptr && token != INVALID_HANDLE_VALUE) CloseHandle(token);
  token = nullptr;
}

// ---------------------------------------------------------------------------
// Looked-up functions

namespace {

// Each entry's position in kProcs must equal the matching enum proc value, because lookUp indexes
// by that value.
struct procInfo {
  const wchar_t* library;
  const char* name;
};

constexpr std::array<procInfo, 3> kProcs{{
    {L"advapi32.dll", "ImpersonateNamedPipeClient"},
    {L"kernel32.dll", "GetNamedPipeClientProcessId"},
    {L"kernel32.dll", "GetNamedPipeServerProcessId"},
}};

// The mutex guards procAddr and is held through load and lookup, so concurrent first calls do not
// race on a slot.
std::mutex procMu;
std::array<FARPROC, 3> procAddr{};

// Returns the cached address when there is one. A failed load or lookup leaves the slot null, so a
// later call tries again. For example, proc::getNamedPipeClientProcessId is index 1, which is
// kernel32.dll.
Result<FARPROC> lookUp(proc p) {
  const auto i = static_cast<std::size_t>(p);
  // A value cast from an integer outside the three entries fails here instead of reading past
  // kProcs and procAddr.
  if (i >= kProcs.size()) return fail("unknown system function");
  std::lock_guard lock(procMu);
  if (procAddr[i] != nullptr) return procAddr[i];
  const procInfo& info = kProcs[i];
  // System libraries come from the system folder only, never from the
  // executable's folder or the current folder. The module stays loaded for
  // the life of the process.
  HMODULE mod = LoadLibraryExW(info.library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (mod == nullptr) return fail(lastError(strf("load %s for %s", fromWide(info.library).c_str(), info.name)));
  FARPROC f = GetProcAddress(mod, info.name);
  if (f == nullptr) return fail(lastError(strf("look up %s", info.name)));
  procAddr[i] = f;
  return f;
}

}  // namespace

// Stops at the first failure. Functions already found stay cached.
Error preloadProcs() {
  for (std::size_t i = 0; i < kProcs.size(); ++i) {
    auto f = lookUp(static_cast<proc>(i));
    if (!f) return f.error();
  }
  return Error();
}

Error callProc(proc p, std::initializer_list<std::uintptr_t> args) {
  auto f = lookUp(p);
  if (!f) return f.error();
  // Checked before copying, since a has exactly four slots and n++ would run past them.
  if (args.size() > 4) return Error(strf("%s: too many arguments", kProcs[static_cast<std::size_t>(p)].name));
  std::array<std::uintptr_t, 4> a{};
  std::size_t n = 0;
  for (std::uintptr_t v : args) a[n++] = v;
  // On x64 every argument travels in a pointer-sized slot and the caller
  // cleans up, so passing the unused trailing slots is harmless; the callee
  // reads only its own. (Not so for 32-bit stdcall, hence the assertion.)
  static_assert(sizeof(void*) == 8, "callProc passes four arguments to every function");
  using fn4 = BOOL(WINAPI*)(std::uintptr_t, std::uintptr_t, std::uintptr_t, std::uintptr_t);
  auto call = reinterpret_cast<fn4>(reinterpret_cast<void*>(*f));
  // The code is cleared first. Then a failure with code 0 means the function set none, which
  // selects the "<name> failed" text.
  SetLastError(0);
  const BOOL ok = call(a[0], a[1], a[2], a[3]);
  // Read straight after the call, before anything else can overwrite the thread's last error.
  const DWORD code = GetLastError();
  if (ok) return Error();
  if (code != 0) return systemError(code);
  return Error(strf("%s failed", kProcs[static_cast<std::size_t>(p)].name));
}

// ---------------------------------------------------------------------------
// Impersonation

void mustRevert() {
  if (!RevertToSelf()) {
    const Error e = systemError(GetLastError());
    logFatalf("RevertToSelf failed: %s", e.message().c_str());
  }
}

// SecurityImpersonation and SecurityDelegation pass. SecurityAnonymous and SecurityIdentification
// get errNoImpersonation.
Error checkImpersonationLevel(DWORD level) {
  if (level < static_cast<DWORD>(SecurityImpersonation)) return errNoImpersonation;
  return Error();
}

Result<client> identifyClient(HANDLE pipe) {
  client c;
  {
    // pid stays 0 if the query fails, and that failure does not stop identification.
    ULONG pid = 0;
    if (!callProc(proc::getNamedPipeClientProcessId, {reinterpret_cast<std::uintptr_t>(pipe),
                                                      reinterpret_cast<std::uintptr_t>(&pid)})) {
      c.pid = pid;
    }
  }

  // If impersonation itself fails there is nothing to revert, so this return skips mustRevert.
  if (Error e = callProc(proc::impersonateNamedPipeClient, {reinterpret_cast<std::uintptr_t>(pipe)})) {
    return fail(Error::wrap("ImpersonateNamedPipeClient: ", e));
  }

  // Holds the first failure, so every path after impersonation reaches mustRevert exactly once.
  Error result;
  {
    unique_handle threadToken;
    // OpenAsSelf TRUE checks access against the process's own identity, not the impersonated
    // client's. TOKEN_DUPLICATE is needed by DuplicateTokenEx below.
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_IMPERSONATE, TRUE,
                         threadToken.put())) {
      result = Error::wrap("OpenThreadToken: ", systemError(GetLastError()));
    } else if (auto level = tokenDword(threadToken.get(), TokenImpersonationLevel); !level) {
      result = Error::wrap("impersonation level: ", level.error());
    } else if (Error bad = checkImpersonationLevel(*level)) {
      result = bad;
    } else if (auto sid = tokenUserSid(threadToken.get()); !sid) {
      result = sid.error();
    } else {
      c.sid = std::move(*sid);
      auto elevation = tokenDword(threadToken.get(), TokenElevation);
      // A failed elevation query counts as not elevated.
      c.elevated = elevation && *elevation != 0;
      auto type = tokenDword(threadToken.get(), TokenElevationType);
      // A full or default elevation type on an unelevated token gives false.
      c.admin = c.elevated || (type && *type == static_cast<DWORD>(TokenElevationTypeLimited));
      HANDLE dup = nullptr;
      // The duplicate outlives threadToken, which closes at the end of this block.
      if (!DuplicateTokenEx(threadToken.get(), MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenImpersonation,
                            &dup)) {
        result = lastError("DuplicateTokenEx");
      } else {
        c.token = dup;
      }
    }
    // The thread token closes here, before the revert.
  }
  mustRevert();

  // A non-empty Error means failure. close() makes sure no token stays open.
  if (result) {
    c.close();
    return fail(result);
  }
  return c;
}

Error asUser(HANDLE token, const std::function<Error()>& action) {
  if (token == nullptr || token == INVALID_HANDLE_VALUE) return errNoUserToken;
  // A null thread argument means the calling thread.
  if (!SetThreadToken(nullptr, token)) return Error::wrap("SetThreadToken: ", systemError(GetLastError()));
  // Revert on every way out, including an exception escaping the action.
  struct revertGuard {
    // The destructor runs after action returns or throws, so the revert always follows.
    ~revertGuard() { mustRevert(); }
  } guard;
  return action();
}

// Falls back to "S-1-5-18" both when the token cannot be opened and when its SID cannot be read.
std::string selfSID() {
  unique_handle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return "S-1-5-18";
  auto sid = tokenUserSid(token.get());
  if (!sid) return "S-1-5-18";
  return *sid;
}

}  // namespace quillon
