/*
 * Runs the helper either under the Windows service control manager or as a console process that
 * lives until Ctrl+C or Ctrl+Break. serve decides which by checking whether its parent process is
 * services.exe, sets up logging and the helper, then either hands the helper to the service
 * dispatcher or starts it itself and waits on an interrupt event. In service mode the control
 * handler only queues requests; Execute drains them on the service thread and reports status
 * through reportStatus. reportStatus shares the last reported status with the handler under a
 * mutex.
 */
#include "cmd/service.h"

#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include "cmd/identity.h"
#include "common/format.h"
#include "common/log.h"
#include "common/utf.h"
#include "core/jobs.h"
#include "pipe/helper.h"
#include "win/error.h"

namespace quillon {

// ---------------------------------------------------------------------------
// Root folder and arguments

std::string defaultRootFrom(const std::string& knownFolder, const std::string& envProgramFiles) {
  // Fallback order: the known-folder path, then the ProgramFiles variable, then a fixed C:\Program
  // Files.
  std::string base = knownFolder;
  if (base.empty()) base = envProgramFiles;
  if (base.empty()) base = "C:\\Program Files";
  return joinPath(base, "Quillon TUN Helper");
}

std::string defaultRoot() {
  std::string known;
  PWSTR path = nullptr;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &path)) && path != nullptr) {
    known = fromWide(path);
  }
  CoTaskMemFree(path);  // also when the call failed, as the system asks
  std::string env;
  wchar_t buf[MAX_PATH * 2];
  const DWORD n = GetEnvironmentVariableW(L"ProgramFiles", buf, static_cast<DWORD>(std::size(buf)));
  // When the buffer is too small the call returns the needed size, which is not below the buffer
  // size, so an overlong value is ignored.
  if (n > 0 && n < std::size(buf)) env = fromWide(std::wstring_view(buf, n));
  return defaultRootFrom(known, env);
}

consoleOptions parseConsoleArgs(const std::vector<std::string>& args, consoleOptions o) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Unrecognized options do not consume a value, so "--x --pipe p" still reads --pipe; a
    // repeated option keeps its last value.
    if (i + 1 >= args.size()) break;  // an option without its value is ignored
    if (args[i] == "--pipe") {
      o.pipe = args[++i];
    } else if (args[i] == "--root") {
      o.root = args[++i];
    }
  }
  return o;
}

Result<bool> runningAsService() {
  // The service control manager (services.exe) is the parent of every
  // service process it starts; nothing else is.
  auto procs = listProcesses();
  if (!procs) return fail(Error::wrap("query service state: ", procs.error()));
  const DWORD self = GetCurrentProcessId();
  std::uint32_t parent = 0;
  for (const auto& p : *procs) {
    if (p.pid == self) parent = p.ppid;
  }
  // Our own process missing from the list, or a parent that no longer exists, counts as not a
  // service.
  if (parent == 0) return false;
  for (const auto& p : *procs) {
    if (p.pid == parent) return asciiLower(p.exe) == "services.exe";
  }
  return false;
}

// ---------------------------------------------------------------------------
// Service handler

void controlQueue::push(controlRequest r) {
  std::lock_guard<std::mutex> lock(mu_);
  // Requests pushed after close are dropped silently.
  if (closed_) return;
  q_.push_back(r);
  cv_.notify_one();
}

void controlQueue::close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

std::optional<controlRequest> controlQueue::next() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !q_.empty(); });
  // After close, requests already queued are still handed out; nullopt comes only once the queue
  // is both closed and empty.
  if (q_.empty()) return std::nullopt;
  controlRequest r = q_.front();
  q_.pop_front();
  return r;
}

std::pair<bool, std::uint32_t> service::Execute(const std::vector<std::string>& /*args*/, controlQueue& requests,
                                                const std::function<void(const serviceStatus&)>& report) {
  // The 10-second wait hint tells the control manager how long start may take before it assumes a
  // hang.
  report({SERVICE_START_PENDING, 0, 0, 10000});
  if (Error e = h.start()) {
    logf("start: %s", e.message().c_str());
    // true marks a service-specific exit code, so a failed start is reported as
    // ERROR_SERVICE_SPECIFIC_ERROR with code 1.
    return {true, 1};
  }
  report({SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN, 0, 0});
  while (auto r = requests.next()) {
    switch (r->cmd) {
      case SERVICE_CONTROL_INTERROGATE:
        // Answers with the status captured when the control arrived.
        report(r->current);
        break;
      case SERVICE_CONTROL_STOP:
      case SERVICE_CONTROL_SHUTDOWN:
      case SERVICE_CONTROL_PRESHUTDOWN:
        // Stop pending is reported before the shutdown, which may take up to the 20-second hint.
        report({SERVICE_STOP_PENDING, 0, 0, 20000});
        h.shutdown();
        return {false, 0};
      default:
        break;
    }
  }
  return {false, 0};
}

namespace {

// The dispatcher calls back into plain functions, so the one service of
// this process is reached through these.
struct dispatcherState {
  service* svc = nullptr;
  controlQueue requests;
  SERVICE_STATUS_HANDLE statusHandle = nullptr;
  std::mutex mu;
  serviceStatus current;
};
// Set by runServiceDispatcher before the dispatcher starts; every callback below dereferences it
// without a check.
dispatcherState* g_dispatch = nullptr;

void reportStatus(const serviceStatus& s, DWORD win32Exit = NO_ERROR, DWORD specificExit = 0) {
  dispatcherState& d = *g_dispatch;
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = s.state;
  st.dwControlsAccepted = s.accepts;
  st.dwWin32ExitCode = win32Exit;
  st.dwServiceSpecificExitCode = specificExit;
  st.dwCheckPoint = s.checkPoint;
  st.dwWaitHint = s.waitHint;
  // The lock serializes SetServiceStatus calls and keeps current in step with what was last
  // reported.
  std::lock_guard<std::mutex> lock(d.mu);
  d.current = s;
  if (!SetServiceStatus(d.statusHandle, &st)) logf("%s", lastError("report service status").message().c_str());
}

// Runs on the dispatcher's thread and must return quickly, so it only queues the control with a
// status snapshot; all work happens in Execute.
DWORD WINAPI controlHandler(DWORD control, DWORD /*eventType*/, LPVOID /*eventData*/, LPVOID /*context*/) {
  dispatcherState& d = *g_dispatch;
  controlRequest r;
  r.cmd = control;
  {
    std::lock_guard<std::mutex> lock(d.mu);
    r.current = d.current;
  }
  d.requests.push(r);
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
  dispatcherState& d = *g_dispatch;
  d.statusHandle = RegisterServiceCtrlHandlerExW(serviceNameW, controlHandler, nullptr);
  // Without a status handle no status can be reported, so the service just returns.
  if (d.statusHandle == nullptr) {
    logf("%s", lastError("register service control handler").message().c_str());
    return;
  }
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(fromWide(argv[i]));
  const auto [specific, code] = d.svc->Execute(args, d.requests, [](const serviceStatus& s) { reportStatus(s); });
  // Closing the queue before reporting stopped makes later controls be dropped rather than queued
  // for nobody.
  d.requests.close();
  if (specific) {
    reportStatus({SERVICE_STOPPED, 0, 0, 0}, ERROR_SERVICE_SPECIFIC_ERROR, code);
  } else {
    reportStatus({SERVICE_STOPPED, 0, 0, 0}, code, 0);
  }
}

// A console run ends at the first Ctrl+C or Ctrl+Break. The event has room
// for the one notification that matters.
HANDLE interruptEvent() {
  // Manual reset keeps the event signaled once set, so the wait in serve cannot miss it; the
  // function-local static is created once.
  static HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return ev;
}

// A program of the GUI subsystem has no console of its own; attaching to
// the console of whoever started it lets Ctrl+C in that window reach it.
// Standard handles that were already set (redirected) are kept.
void attachParentConsole() {
  if (GetConsoleWindow() != nullptr) return;
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  auto keep = [](DWORD which, HANDLE h) {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) SetStdHandle(which, h);
  };
  keep(STD_INPUT_HANDLE, in);
  keep(STD_OUTPUT_HANDLE, out);
  keep(STD_ERROR_HANDLE, err);
}

}  // namespace

BOOL WINAPI consoleInterrupt(DWORD ctrlType) {
  // Returning FALSE for close, logoff and shutdown events passes them on to the next handler.
  if (ctrlType != CTRL_C_EVENT && ctrlType != CTRL_BREAK_EVENT) return FALSE;
  SetEvent(interruptEvent());
  return TRUE;
}

Error runServiceDispatcher(service& svc) {
  // The dispatcher thread may still reach this state through g_dispatch, so it must never go out
  // of scope.
  static dispatcherState state;  // lives until the process ends
  state.svc = &svc;
  g_dispatch = &state;
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(serviceNameW), serviceMain}, {nullptr, nullptr}};
  // The call blocks until the service stops and fails when the process was not started by the
  // service control manager.
  if (!StartServiceCtrlDispatcherW(table)) return lastError("service dispatcher");
  return Error();
}

// ---------------------------------------------------------------------------
// serve

Error serve(const std::vector<std::string>& args) {
  auto asService = runningAsService();
  if (!asService) return asService.error();
  consoleOptions o{defaultRoot(), defaultPipe};
  // Console options are honored only outside the service; a service always uses the default root
  // and pipe.
  if (!*asService) o = parseConsoleArgs(args, o);

  // Every return path below calls closeLog.
  auto closeLog = setupLog(o.root, !*asService);
  auto h = newHelper(o.root, o.pipe);
  if (!h) {
    closeLog();
    return h.error();
  }

  if (*asService) {
    service svc(**h);
    Error e = runServiceDispatcher(svc);
    closeLog();
    return e;
  }

  if (Error e = (*h)->start()) {
    closeLog();
    return e;
  }
  const HANDLE interrupted = interruptEvent();
  if (interrupted == nullptr) {
    Error e = lastError("console interrupt");
    (*h)->shutdown();
    closeLog();
    return e;
  }
  // Clears any signal left from an earlier console run before waiting.
  ResetEvent(interrupted);
  attachParentConsole();
  SetConsoleCtrlHandler(consoleInterrupt, TRUE);
  WaitForSingleObject(interrupted, INFINITE);
  (*h)->shutdown();
  SetConsoleCtrlHandler(consoleInterrupt, FALSE);
  closeLog();
  return Error();
}

}  // namespace quillon
