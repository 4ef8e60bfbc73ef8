// The diagnostics client: sends one request to the helper's pipe and prints
// every line the helper writes back, as it arrives.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "pipe/protocol.h"

namespace quillon {

struct diagOptions {
  std::string pipe = R"(\\.\pipe\quillon-tun-helper)";
  request req;
  int connectWaitMs = 5000;
};

// Parses "[--pipe NAME] COMMAND [CORE HOME CONFIG]". COMMAND is one of
// version, status, stop, cleanup, start; start needs the three paths.
Result<diagOptions> parseDiagArgs(const std::vector<std::string>& args);

extern const char* const diagUsage;

// The request line the client sends (JSON and a line feed).
std::string encodeRequest(const request& r);

// Connects, sends the request and prints each line received (without
// changes, one per call of `print`) until the helper closes the
// connection. For "start", `onSession` receives a function that sends
// {"cmd":"stop"} on the same connection (for Ctrl+C). Returns the process
// exit code: 0 when the first reply had "ok", 1 otherwise.
int runDiag(const diagOptions& o, const std::function<void(std::string_view)>& print,
            const std::function<void(std::string_view)>& printErr,
            const std::function<void(std::function<void()> stop)>& onSession);

}  // namespace quillon
