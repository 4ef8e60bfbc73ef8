// The service object: the helper's folders, pipe and identity, the allowed
// users, the helper job, the pipe listener and the one current core, plus
// request dispatch over the pipe.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "common/error.h"
#include "pipe/conn.h"
#include "pipe/coreproc.h"
#include "pipe/listener.h"
#include "pipe/protocol.h"

namespace quillon {

struct client;

inline constexpr const char* defaultPipe = R"(\\.\pipe\quillon-tun-helper)";

// The pipe's access list: full control for LocalSystem, the Administrators
// group and the helper's own account (%s); for interactive users read and
// write without the right to create instances of the pipe.
std::string pipeSddl(const std::string& selfSid);

// How long a connection may take to deliver its request line.
inline constexpr auto requestReadTimeout = std::chrono::seconds(30);

class helper : public std::enable_shared_from_this<helper> {
 public:
  std::string root;
  std::string coresDir;  // root\cores: verified private copies of cores
  std::string usersDir;  // root\users: per-user runtime folders
  std::string pipe;
  std::string self;      // SID of the account the helper runs as
  std::map<std::string, std::string> hashes;  // lowercase core file name -> digest
  std::set<std::string> allowedUsers;         // upper-case SIDs
  // The kill-on-close helper job. It is never closed: closing it would end
  // every process in it, the helper included.
  HANDLE job = nullptr;
  bool inJob = false;
  std::unique_ptr<pipeListener> ln;
  std::mutex mu;                     // guards core
  std::shared_ptr<coreProc> core;    // the current core, or null

  helper() = default;
  ~helper();
  helper(const helper&) = delete;
  helper& operator=(const helper&) = delete;

  // Brings the service up: folders, job, stray cores, listener, accept task.
  Error start();
  // Accepts until the listener is closed; runs on the accept task.
  void acceptLoop();
  // Closes the listener (the accept task ends) and stops the current core.
  void shutdown();

  // Serves one connection from its request to its close.
  void handle(std::shared_ptr<pipeConn> conn);

  // (running, pid) of the current core, whoever owns it.
  std::pair<bool, std::int32_t> status();
  // (running, pid) of the current core if `sid` owns it.
  std::pair<bool, std::int32_t> statusFor(const std::string& sid);
  // Stops the current core if `sid` owns it; returns when it has stopped.
  void stopFor(const std::string& sid);
  // Stops `c` if it is still the current core.
  void stopIf(const std::shared_ptr<coreProc>& c);
  // Runs a start request: admission, path checks, then the launch.
  void startSession(pipeConn& conn, LineReader& reader, client& cl, const request& req);

  // Stops a core; requires `mu` held.
  void stopLocked(const std::shared_ptr<coreProc>& c);

 private:
  std::thread acceptTask_;
};

// Makes the helper for `root` and `pipe`; nothing is created on disk yet.
Result<std::shared_ptr<helper>> newHelper(const std::string& root, const std::string& pipe);

// root joined with name, with one backslash between them.
std::string joinPath(const std::string& root, const std::string& name);

}  // namespace quillon
