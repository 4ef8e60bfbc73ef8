/*
 * Dials a Unix-domain stream socket at a fixed path and retries while the endpoint is busy or not
 * there yet. Each pass of the loop opens a fresh non-blocking socket and calls connect directly.
 * Retry pauses go through the caller's dialWait, which decides whether to keep going, report the
 * target gone or abandon the dial.
 */
#include <utility>

#include <cerrno>
#include <string>

#include <sys/socket.h>

#include <boost/asio/use_awaitable.hpp>

#include "common/format.h"
#include "ctlproxy/dialer.h"

namespace quillon {

namespace {

namespace net = boost::asio;

class unixDialer final : public ctlDialer {
 public:
  explicit unixDialer(std::string path) : path_(std::move(path)) {}

  net::awaitable<Result<upstreamStream>> dial(net::io_context& ctx, dialWait& wait) override {
    for (;;) {
      // A new socket for every attempt; one whose connect failed is not tried again.
      upstreamStream s(ctx);
      boost::system::error_code ec;
      s.open(net::local::stream_protocol(), ec);
      if (!ec) s.non_blocking(true, ec);
      if (ec) co_return fail(strf("dial unix %s: %s", path_.c_str(), ec.message().c_str()));
      // A non-blocking connect: a full listen backlog answers EAGAIN at once
      // instead of blocking the proxy's thread.
      const net::local::stream_protocol::endpoint ep(path_);
      int e = 0;
      if (::connect(s.native_handle(), ep.data(), static_cast<socklen_t>(ep.size())) != 0) e = errno;
      if (e == 0) co_return s;
      ec.assign(e, boost::system::system_category());
      if (e == EAGAIN || e == EWOULDBLOCK) {
        // Listen backlog full: the endpoint is busy.
        const auto waited = co_await wait.sleep(dialBusyRetry);
        if (waited == dialWait::outcome::abandoned) co_return fail(errDialAbandoned);
        continue;
      }
      // ENOENT means nothing at the path and ECONNREFUSED means no listener on it. Both keep
      // retrying until the wait reports the target gone, and then the error is chained to
      // errCoreGone.
      if (e == ENOENT || e == ECONNREFUSED) {
        const Error notFound = Error::withCause(strf("dial unix %s: %s", path_.c_str(), ec.message().c_str()), errCoreGone);
        const auto waited = co_await wait.sleep(dialMissingRetry);
        switch (waited) {
          case dialWait::outcome::elapsed: continue;
          case dialWait::outcome::gone: co_return fail(notFound);
          case dialWait::outcome::abandoned: co_return fail(errDialAbandoned);
        }
      }
      // Any other connect error ends the dial at once.
      co_return fail(strf("dial unix %s: %s", path_.c_str(), ec.message().c_str()));
    }
  }

 private:
  std::string path_;
};

}  // namespace

std::shared_ptr<ctlDialer> unixSocketDialer(std::string path) { return std::make_shared<unixDialer>(std::move(path)); }

}  // namespace quillon
