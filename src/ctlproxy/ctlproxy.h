// The controller proxy: an authenticating HTTP server on a loopback address
// in front of a core's controller. It answers CORS preflights itself,
// refuses the dangerous controller paths, filters configuration changes and
// streams everything else to the core through the dialer it is given.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace quillon {

class ctlDialer;

inline constexpr int ctlHeaderTimeoutSeconds = 10;     // reading a request's headers
inline constexpr int ctlIdleUpstreamSeconds = 30;      // an unused connection to the core
inline constexpr std::size_t ctlMaxIdleUpstream = 2;   // idle connections kept to the core
inline constexpr int ctlCloseGraceMilliseconds = 1000; // graceful close

class ctlProxy {
 public:
  struct impl;
  explicit ctlProxy(std::shared_ptr<impl> p) : p_(std::move(p)) {}
  ctlProxy(const ctlProxy&) = delete;
  ctlProxy& operator=(const ctlProxy&) = delete;
  // Closing on destruction keeps a forgotten proxy from outliving its owner.
  ~ctlProxy();

  // Stops the proxy: wakes the requests that wait for the core's endpoint
  // (their clients are dropped without a reply), stops listening, lets
  // active requests finish for at most a second, then closes every
  // connection and joins the proxy's threads. Safe to call any number of
  // times from any thread except the proxy's own.
  void close();

  // The address listened on, "host:port" (useful with port 0).
  std::string addr() const;

 private:
  std::shared_ptr<impl> p_;
};

// Listens on `listenAddr` ("127.0.0.1:9090", "[::1]:9090") and serves until
// closed. The only error is a failure to listen.
Result<std::unique_ptr<ctlProxy>> startCtlProxy(std::string_view listenAddr, std::string secret,
                                                std::shared_ptr<ctlDialer> dialer);

}  // namespace quillon
