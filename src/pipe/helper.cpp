/*
 * Runs the helper service: newHelper fills in the folders, pipe name, own SID, core hashes and
 * allowed users, then start creates the folders, puts the process in a kill-on-close job, clears
 * stray cores, opens the pipe listener and launches the accept task. The accept task hands each
 * client to handle on its own detached thread, and each of those threads holds a shared_ptr to the
 * helper, so the helper must be owned by a shared_ptr before start is called. Access to the
 * current core goes through mu; shutdown closes the listener first, then stops the core.
 */
#include "pipe/helper.h"

#include <chrono>
#include <thread>

#include "cmd/identity.h"
#include "common/format.h"
#include "common/log.h"
#include "common/utf.h"
#include "core/jobs.h"
#include "install/allowed_users.h"
#include "pipe/rules.h"
#include "runtime/fileutil.h"
#include "win/client.h"
#include "win/error.h"

namespace quillon {

namespace {

// One first attempt plus up to 40 retries at 250 ms each gives roughly ten seconds of waiting for
// the pipe name, not counting the time spent in killPipeSquatter.
constexpr int listenRetries = 40;
constexpr auto listenRetryPause = std::chrono::milliseconds(250);
constexpr auto acceptRetryPause = std::chrono::milliseconds(100);

bool exists(const std::string& path) { return GetFileAttributesW(toWide(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

bool isDir(const std::string& path) {
  const DWORD a = GetFileAttributesW(toWide(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Creates `path` and its missing parents with the default access list.
Error mkdirAll(const std::string& path) {
  if (isDir(path)) return Error();
  if (exists(path)) return Error("mkdir " + path + ": not a folder");
  const std::size_t cut = path.find_last_of("\\/");
  // cut > 0 keeps a path whose only separator is its first character from recursing on an empty
  // parent; e.g. C:\q\cores recurses to C:\q, then to C:, where the check below stops.
  if (cut != std::string::npos && cut > 0) {
    const std::string parent = path.substr(0, cut);
    // Stop at a drive root ("C:") or the prefix of a UNC path.
    if (!(parent.size() == 2 && parent[1] == ':') && parent.find_first_not_of("\\/") != std::string::npos) {
      if (Error e = mkdirAll(parent)) return e;
    }
  }
  if (CreateDirectoryW(toWide(path).c_str(), nullptr)) return Error();
  const DWORD code = GetLastError();
  // If another creator makes the folder between isDir and CreateDirectoryW, this still counts as
  // success, but only when the result is a folder.
  if (code == ERROR_ALREADY_EXISTS && isDir(path)) return Error();
  return winError("mkdir " + path, code);
}

}  // namespace

std::string joinPath(const std::string& root, const std::string& name) {
  if (root.empty()) return name;
  if (root.back() == '\\' || root.back() == '/') return root + name;
  return root + "\\" + name;
}

std::string pipeSddl(const std::string& selfSid) {
  return strf("D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;%s)(A;;0x0012019b;;;IU)", selfSid.c_str());
}

Result<std::shared_ptr<helper>> newHelper(const std::string& root, const std::string& pipe) {
  // Nothing is built when preloadProcs fails.
  if (Error e = preloadProcs()) return fail(e);
  auto h = std::make_shared<helper>();
  h->root = root;
  h->coresDir = joinPath(root, "cores");
  h->usersDir = joinPath(root, "users");
  h->pipe = pipe;
  h->self = selfSID();
  h->hashes = parseCoreHashes(coreManifest);
  h->allowedUsers = readAllowedUsers(root);
  return h;
}

helper::~helper() {
  if (ln) ln->close();
  if (acceptTask_.joinable()) {
    // The accept task holds a reference to the helper, so the last one may
    // be dropped on that task itself, which cannot wait for itself.
    if (acceptTask_.get_id() == std::this_thread::get_id()) {
      acceptTask_.detach();
    } else {
      acceptTask_.join();
    }
  }
  // `job` stays open on purpose; see its declaration.
}

Error helper::start() {
  if (!exists(root)) {
    // Only a missing root is created as a private folder; an existing root is used as found.
    if (Error e = ensurePrivateDir(root, self)) return Error::wrap(strf("create %s: ", root.c_str()), e);
  }
  if (Error e = mkdirAll(coresDir)) return e;
  if (Error e = mkdirAll(usersDir)) return e;

  // Failing to make or join the job is logged and start goes on, with inJob left false.
  if (auto j = newKillOnCloseJob(); !j) {
    logf("create job: %s", j.error().message().c_str());
  } else {
    job = j->release();
    if (Error e = assignToJob(job, GetCurrentProcessId())) {
      logf("assign self to job: %s (cores will be assigned one by one)", e.message().c_str());
    } else {
      inJob = true;
    }
  }

  killStrayCores("", 0);

  if (hashes.empty()) logLine("warning: development build without core hashes, cores are NOT verified");

  const std::string sddl = pipeSddl(self);
  auto listener = pipeListener::listen(pipe, sddl);
  for (int i = 0; !listener && i < listenRetries; ++i) {
    killPipeSquatter(pipe);
    std::this_thread::sleep_for(listenRetryPause);
    listener = pipeListener::listen(pipe, sddl);
  }
  if (!listener) return Error::wrap(strf("listen %s: ", pipe.c_str()), listener.error());
  ln = std::move(*listener);

  logf("quillon-tun-helper %s listening on %s (root=%s, job=%s)", fullVersion().c_str(), pipe.c_str(), root.c_str(),
       boolText(inJob));

  try {
    // The captured shared_ptr keeps the helper alive until acceptLoop returns; shared_from_this
    // throws if no shared_ptr owns the helper.
    acceptTask_ = std::thread([self = shared_from_this()] { self->acceptLoop(); });
  } catch (const std::exception& ex) {
    // Closing the listener before returning leaves no pipe instance accepting clients that nobody
    // would serve.
    ln->close();
    return Error(strf("start accept task: %s", ex.what()));
  }
  return Error();
}

void helper::acceptLoop() {
  while (true) {
    auto conn = ln->accept();
    if (!conn) {
      // Only a closed listener ends the loop; any other accept failure is logged and retried after
      // 100 ms.
      if (conn.error().is(errListenerClosed)) return;
      logf("accept: %s", conn.error().message().c_str());
      std::this_thread::sleep_for(acceptRetryPause);
      continue;
    }
    std::shared_ptr<pipeConn> c = std::move(*conn);
    try {
      std::thread([self = shared_from_this(), c] { self->handle(c); }).detach();
    } catch (const std::exception& ex) {
      // Out of threads: drop this client rather than stop accepting.
      logf("accept: cannot serve connection: %s", ex.what());
      c->close();
    }
  }
}

void helper::shutdown() {
  if (ln) ln->close();
  // Joining before taking the lock means no new connection threads start after this point; the
  // thread-id check covers shutdown being called from the accept task itself.
  if (acceptTask_.joinable() && acceptTask_.get_id() != std::this_thread::get_id()) acceptTask_.join();
  std::lock_guard<std::mutex> lock(mu);
  if (core) stopLocked(core);
}

std::pair<bool, std::int32_t> helper::status() {
  std::lock_guard<std::mutex> lock(mu);
  if (core) return {true, core->pid};
  return {false, 0};
}

std::pair<bool, std::int32_t> helper::statusFor(const std::string& sid) {
  std::lock_guard<std::mutex> lock(mu);
  if (core && ownsCore(sid, core->sid)) return {true, core->pid};
  return {false, 0};
}

void helper::stopFor(const std::string& sid) {
  std::lock_guard<std::mutex> lock(mu);
  if (core && ownsCore(sid, core->sid)) stopLocked(core);
}

void helper::stopIf(const std::shared_ptr<coreProc>& c) {
  std::lock_guard<std::mutex> lock(mu);
  // Pointer identity decides, not the pid, so a caller holding a core that has since been replaced
  // stops nothing.
  if (c && core == c) stopLocked(c);
}

void helper::stopLocked(const std::shared_ptr<coreProc>& c) {
  // This build launches no cores, so no core is ever current and nothing
  // reaches this point; the core supervisor brings the real stop.
  logf("stop core pid=%d: stopping cores is not available in this build", c ? c->pid : 0);
}

}  // namespace quillon
