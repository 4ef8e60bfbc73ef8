// The Windows dialer: opens the core's controller pipe.
#pragma once

#include <memory>
#include <string>

#include "ctlproxy/ctlproxy.h"
#include "ctlproxy/dialer.h"

namespace quillon {

// Opens `pipeName` (\\.\pipe\...) for reading and writing, overlapped, at the
// anonymous impersonation level, so the core learns nothing of the helper's
// identity. A busy pipe is tried again every 10 ms until the request is
// abandoned; a pipe that does not exist yet every 50 ms until then or until
// the proxy closes.
std::shared_ptr<ctlDialer> pipeDialer(std::string pipeName);

// The proxy of one core: listens on `listenAddr` and forwards to the core's
// controller pipe.
inline Result<std::unique_ptr<ctlProxy>> startCtlProxy(std::string_view listenAddr, std::string secret,
                                                       const std::string& ctlPipe) {
  return startCtlProxy(listenAddr, std::move(secret), pipeDialer(ctlPipe));
}

}  // namespace quillon
