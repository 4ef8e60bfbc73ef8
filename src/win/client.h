// Identification of pipe clients by impersonation, work under a client's
// identity, and the three system functions the helper looks up by name.
//
// Impersonation belongs to the thread that made it. Every function here
// begins and ends an impersonation on the calling thread; since the
// helper's tasks are threads, nothing else is needed to keep it there.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

#include "common/error.h"

namespace quillon {

// An identified pipe client.
struct client {
  std::string sid;        // "S-1-..." of the client's account
  uint32_t pid = 0;       // the client's process id; 0 when the pipe did not say
  bool elevated = false;  // the client's token is elevated
  bool admin = false;     // elevated, or the limited half of an administrator's split token
  // An impersonation token duplicated from the client, or nullptr. The
  // client owns it until someone takes it (and sets this to nullptr).
  HANDLE token = nullptr;

  client() = default;
  ~client() { close(); }
  client(const client&) = delete;
  client& operator=(const client&) = delete;
  client(client&& o) noexcept;
  client& operator=(client&& o) noexcept;

  // Closes the token if the client still holds it; harmless twice.
  void close();
};

// Identifies the client of a connected pipe instance. Call it after the
// client's request has been read. On failure no token stays open.
Result<client> identifyClient(HANDLE pipe);

// Runs `action` while the calling thread impersonates `token`, and returns
// the action's error. A null token gives "no user token" and the action
// does not run.
Error asUser(HANDLE token, const std::function<Error()>& action);

// Ends the calling thread's impersonation. If that fails the process ends
// at once with the fatal log line "RevertToSelf failed: ..." and exit code 1:
// running on under a user's identity is never acceptable.
void mustRevert();

// The impersonation-level check: a client must allow at least
// SecurityImpersonation. Returns "client does not allow impersonation" for
// lower levels.
Error checkImpersonationLevel(DWORD level);
extern const Error errNoImpersonation;
extern const Error errNoUserToken;

// The functions the helper looks up by name, from system libraries loaded
// from the system folder only.
enum class proc {
  impersonateNamedPipeClient,   // advapi32.dll
  getNamedPipeClientProcessId,  // kernel32.dll
  getNamedPipeServerProcessId,  // kernel32.dll
};

// Looks the three functions up, in the order above; returns the first
// failure. Safe to call more than once and from several threads.
Error preloadProcs();

// Calls one of the looked-up functions with pointer-sized arguments (at
// most 4). A non-zero return is success; otherwise the thread's system
// error, or "<name> failed" when the system set none. Looks the function up
// first if preloadProcs has not run.
Error callProc(proc p, std::initializer_list<std::uintptr_t> args);

// The SID of the account this process runs as; "S-1-5-18" when it cannot
// be read.
std::string selfSID();

}  // namespace quillon
