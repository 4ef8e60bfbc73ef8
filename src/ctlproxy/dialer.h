// How the proxy reaches the core: a dialer that the proxy is given. The
// Windows dialer opens the core's controller pipe; the native one connects
// to a Unix-domain socket (tests and benchmarks).
#pragma once

#include <utility>  // before Asio under GCC 12 in C++20 and later

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#ifdef _WIN32
#include <boost/asio/windows/stream_handle.hpp>
#else
#include <boost/asio/local/stream_protocol.hpp>
#endif

#include "common/error.h"

namespace quillon {

#ifdef _WIN32
using upstreamStream = boost::asio::windows::stream_handle;
#else
using upstreamStream = boost::asio::local::stream_protocol::socket;
#endif

// The dialer gave up because the core's endpoint does not exist and the
// proxy is closing: the waiting client is dropped without a reply.
extern const Error errCoreGone;
// The connection attempt was abandoned because the client went away.
extern const Error errDialAbandoned;

// Waiting between connection attempts. The proxy wakes a waiting dialer when
// it closes and when the client that the connection is for goes away.
class dialWait {
 public:
  enum class outcome { elapsed, gone, abandoned };
  virtual ~dialWait() = default;
  virtual boost::asio::awaitable<outcome> sleep(std::chrono::milliseconds d) = 0;
  // Whether the proxy is closing, without waiting.
  virtual bool gone() const = 0;
};

class ctlDialer {
 public:
  virtual ~ctlDialer() = default;
  // Connects to the core on the given executor's context. Runs on the
  // proxy's own thread.
  virtual boost::asio::awaitable<Result<upstreamStream>> dial(boost::asio::io_context& ctx, dialWait& wait) = 0;
  // Whether an idle connection may be used again: not closed by the core
  // and without bytes nobody asked for. Without a way to tell, yes.
  virtual bool stillOpen(upstreamStream&) { return true; }
};

// Time between attempts while the endpoint is busy, and while it does not
// exist yet.
inline constexpr std::chrono::milliseconds dialBusyRetry{10};
inline constexpr std::chrono::milliseconds dialMissingRetry{50};

#ifndef _WIN32
// A dialer for a Unix-domain socket at `path`. A missing socket file, or one
// that nobody listens on, is waited for like a pipe that does not exist yet.
std::shared_ptr<ctlDialer> unixSocketDialer(std::string path);
#endif

}  // namespace quillon
