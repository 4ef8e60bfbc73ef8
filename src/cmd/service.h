// The service host: "serve" under the service control manager or in a
// console, the default root folder, and the service handler that turns the
// manager's controls into the helper's start and shutdown.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace quillon {

class helper;

inline constexpr const wchar_t* serviceNameW = L"QuillonDivivTunHelper";
inline constexpr const char* serviceName = "QuillonDivivTunHelper";

// The Program Files folder joined with "Quillon TUN Helper".
std::string defaultRoot();
// The same, with the ways of finding Program Files given: the known-folder
// query (empty on failure) and the "ProgramFiles" environment variable.
std::string defaultRootFrom(const std::string& knownFolder, const std::string& envProgramFiles);

// What a console run takes from its arguments: "--root" and "--pipe", each
// followed by its value; the last occurrence counts; a trailing option
// without a value and every other argument are ignored.
struct consoleOptions {
  std::string root;
  std::string pipe;
};
consoleOptions parseConsoleArgs(const std::vector<std::string>& args, consoleOptions defaults);

// Whether the service control manager started this process.
Result<bool> runningAsService();

// The "serve" command.
Error serve(const std::vector<std::string>& args);

// One status report to the service control manager.
struct serviceStatus {
  DWORD state = 0;
  DWORD accepts = 0;
  DWORD checkPoint = 0;
  DWORD waitHint = 0;
  bool operator==(const serviceStatus&) const = default;
};

// A control request, with the status last reported (for interrogation).
struct controlRequest {
  DWORD cmd = 0;
  serviceStatus current;
};

// The queue between the manager's control handler and Execute. close()
// ends the stream: once it is empty, next() returns nullopt.
class controlQueue {
 public:
  void push(controlRequest r);
  void close();
  std::optional<controlRequest> next();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<controlRequest> q_;
  bool closed_ = false;
};

// The service handler around the helper.
class service {
 public:
  explicit service(helper& h) : h(h) {}
  helper& h;

  // Runs the service: returns (service-specific exit code given, exit code)
  // once a stop, shutdown or pre-shutdown control has been handled, or the
  // control stream has ended. The start arguments are not used.
  std::pair<bool, std::uint32_t> Execute(const std::vector<std::string>& args, controlQueue& requests,
                                         const std::function<void(const serviceStatus&)>& report);
};

// Runs the service dispatcher for `svc` under the service's name; returns
// when Execute has returned and the service has been reported stopped.
Error runServiceDispatcher(service& svc);

// The console's control handler of a console run: Ctrl+C and Ctrl+Break end
// the run; every other notification is left to the system.
BOOL WINAPI consoleInterrupt(DWORD ctrlType);

}  // namespace quillon
