// The proxy engine: a proxy is one or two workers, each a thread running an
// Asio context of its own; every client connection is a coroutine on one of
// them for its whole life, so a worker's state needs no locks. Request and
// response bodies are relayed piece by piece through fixed buffers, so
// memory per connection stays bounded whatever the size of a body, and each
// piece of a streamed response is written to the client as soon as it
// arrives from the core.
#include <utility>  // before Asio under GCC 12 in C++20 and later

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <deque>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <vector>

#ifndef _WIN32
#include <cerrno>
#include <sys/socket.h>
#endif

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "common/format.h"
#include "common/log.h"
#include "ctlproxy/api.h"
#include "ctlproxy/ctlproxy.h"
#include "ctlproxy/dialer.h"

namespace quillon {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using steadyClock = std::chrono::steady_clock;
using errorCode = boost::system::error_code;

constexpr std::size_t pieceSize = 256 * 1024;
constexpr std::uint32_t headerLimit = (1u << 20) + 4096;
constexpr auto neverDeadline = steadyClock::time_point::max();

auto awaitEc(errorCode& ec) { return net::redirect_error(net::use_awaitable, ec); }

// Beast speaks boost::string_view; the rest of the project std::string_view.
std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }
beast::string_view bsv(std::string_view s) { return {s.data(), s.size()}; }

bool tokenListHas(std::string_view list, std::string_view token) {
  for (auto const& t : http::token_list{bsv(list)}) {
    if (beast::iequals(t, bsv(token))) return true;
  }
  return false;
}

// Removes the hop-by-hop fields: those that describe one connection rather
// than the message, and every field that the Connection header names.
void stripHopByHop(http::fields& f) {
  std::vector<std::string> named;
  for (auto it = f.find(http::field::connection); it != f.end() && it->name() == http::field::connection; ++it) {
    for (auto const& t : http::token_list{it->value()}) named.emplace_back(t);
  }
  for (auto const& n : named) f.erase(n);
  static const http::field hop[] = {http::field::connection,          http::field::proxy_connection,
                                    http::field::keep_alive,          http::field::proxy_authenticate,
                                    http::field::proxy_authorization, http::field::te,
                                    http::field::trailer,             http::field::transfer_encoding,
                                    http::field::upgrade};
  for (auto h : hop) f.erase(h);
}

// A request whose end the proxy and the core could see in different places
// is refused before it reaches the core.
std::optional<std::string> framingProblem(const http::fields& f) {
  bool hasLength = false, hasEncoding = false;
  std::vector<std::string> codings;
  for (auto const& fld : f) {
    if (fld.name() == http::field::content_length) hasLength = true;
    if (fld.name() == http::field::transfer_encoding) {
      hasEncoding = true;
      std::string_view v = sv(fld.value());
      std::size_t start = 0;
      for (;;) {
        const auto comma = v.find(',', start);
        std::string_view piece = v.substr(start, comma == std::string_view::npos ? v.npos : comma - start);
        while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
        while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
        codings.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
    }
  }
  if (!hasEncoding) return std::nullopt;
  if (hasLength) return "both Content-Length and Transfer-Encoding";
  if (codings.size() != 1 || !beast::iequals(codings[0], "chunked")) return "unsupported Transfer-Encoding";
  return std::nullopt;
}

std::string_view firstValue(const http::fields& f, http::field name) {
  auto it = f.find(name);
  return it == f.end() ? std::string_view{} : sv(it->value());
}

std::string_view firstValue(const http::fields& f, std::string_view name) {
  auto it = f.find(bsv(name));
  return it == f.end() ? std::string_view{} : sv(it->value());
}

}  // namespace

struct proxyConn;
class connWait;

struct ctlProxy::impl : std::enable_shared_from_this<ctlProxy::impl> {
  net::io_context ioc{1};
  tcp::acceptor ln{ioc};
  std::string secret;
  std::shared_ptr<ctlDialer> dialer;
  std::string boundAddr;

  // The server side: every client connection, for closing.
  std::unordered_set<proxyConn*> conns;
  net::steady_timer sweepTimer{ioc};
  bool closing = false;

  // `gone`: closed by close(); wakes every waiting dialer.
  bool goneClosed = false;
  std::unordered_set<connWait*> waiters;

  // The transport's idle connections to the core, newest last.
  struct idleConn {
    upstreamStream s;
    steadyClock::time_point since;
  };
  std::deque<idleConn> idle;
  int activeExchanges = 0;  // requests holding a connection to the core

  std::thread thread;
  std::once_flag closeOnce;

  // The first worker listens and hands each accepted connection to the
  // workers in turn; it holds them all (itself first) and owns the others.
  // The idle pool is split between the workers.
  std::vector<ctlProxy::impl*> workers;
  std::vector<std::shared_ptr<ctlProxy::impl>> others;
  std::size_t maxIdle = ctlMaxIdleUpstream;

  // Relay buffers of finished exchanges, kept for the next ones so that a
  // busy proxy does not allocate per request and an idle one holds little.
  std::vector<std::unique_ptr<char[]>> spareBuffers;
  std::unique_ptr<char[]> takeBuffer() {
    if (spareBuffers.empty()) return std::unique_ptr<char[]>(new char[pieceSize]);
    auto b = std::move(spareBuffers.back());
    spareBuffers.pop_back();
    return b;
  }
  void giveBuffer(std::unique_ptr<char[]> b) {
    if (b && spareBuffers.size() < 16) spareBuffers.push_back(std::move(b));
  }

  net::awaitable<void> acceptLoop();
  net::awaitable<void> sweepLoop();
  net::awaitable<void> serveConn(std::shared_ptr<proxyConn> c);
  net::awaitable<bool> ServeHTTP(std::shared_ptr<proxyConn> c, http::request_parser<http::buffer_body>& p);
  net::awaitable<void> drainAndClose();
  void beginClose();
  void putIdle(upstreamStream s);
  std::optional<upstreamStream> takeIdle();
};

struct proxyConn : std::enable_shared_from_this<proxyConn> {
  enum class phase { idle, active, upgraded };
  ctlProxy::impl& px;
  tcp::socket sock;
  beast::flat_buffer buf;    // bytes from the client not yet parsed
  beast::flat_buffer upBuf;  // bytes from the core not yet parsed
  std::unique_ptr<char[]> piece;
  phase ph = phase::idle;
  steadyClock::time_point deadline = neverDeadline;
  upstreamStream* up = nullptr;  // the core connection in use, closed with this one
  // The core connection of this client's previous request, kept for its
  // next request while the client's connection stays open; it joins the
  // idle pool when the client goes.
  std::optional<upstreamStream> kept;
  steadyClock::time_point keptSince;
  connWait* dialing = nullptr;
  bool abandoned = false;
  bool closed = false;

  proxyConn(ctlProxy::impl& p, tcp::socket s) : px(p), sock(std::move(s)) { px.conns.insert(this); }
  ~proxyConn() {
    px.conns.erase(this);
    px.giveBuffer(std::move(piece));
  }

  char* pieceBuffer() {
    if (!piece) piece = px.takeBuffer();
    return piece.get();
  }
  // Between requests a connection keeps only small buffers.
  void releaseBuffers() {
    px.giveBuffer(std::move(piece));
    if (upBuf.capacity() > 4096 && upBuf.size() == 0) upBuf.shrink_to_fit();
  }
  void forceClose();
};

namespace {

// Whether a readable client socket has been closed (or failed) rather than
// sent more bytes.
bool clientHungUp(tcp::socket& sock) {
  char b;
#ifdef _WIN32
  const int n = ::recv(sock.native_handle(), &b, 1, MSG_PEEK);
  if (n > 0) return false;
  return n == 0 || WSAGetLastError() != WSAEWOULDBLOCK;
#else
  const ssize_t n = ::recv(sock.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return false;
  return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
#endif
}

}  // namespace

class connWait final : public dialWait {
 public:
  connWait(ctlProxy::impl& px, proxyConn& c, std::shared_ptr<proxyConn> owner)
      : px_(px), c_(c), owner_(std::move(owner)), timer_(px.ioc) {
    px_.waiters.insert(this);
    c_.dialing = this;
  }
  ~connWait() override {
    px_.waiters.erase(this);
    c_.dialing = nullptr;
  }
  net::awaitable<outcome> sleep(std::chrono::milliseconds d) override {
    if (c_.abandoned) co_return outcome::abandoned;
    if (px_.goneClosed) co_return outcome::gone;
    startWatching();
    timer_.expires_after(d);
    errorCode ec;
    co_await timer_.async_wait(awaitEc(ec));
    if (c_.abandoned) co_return outcome::abandoned;
    if (px_.goneClosed) co_return outcome::gone;
    co_return outcome::elapsed;
  }
  bool gone() const override { return px_.goneClosed; }
  void wake() { timer_.cancel(); }
  void stopWatching() {
    if (!watching_) return;
    *done_ = true;
    if (!c_.closed) {
      errorCode ec;
      c_.sock.cancel(ec);
    }
  }

 private:
  // Only a dialer that has to wait needs the watch: most connections to the
  // core are made at once, and they pay nothing for it.
  void startWatching() {
    if (watching_) return;
    watching_ = true;
    done_ = std::make_shared<bool>(false);
    auto watcher = [](std::shared_ptr<proxyConn> conn, std::shared_ptr<bool> done) -> net::awaitable<void> {
      errorCode ec;
      co_await conn->sock.async_wait(tcp::socket::wait_read, awaitEc(ec));
      if (ec || *done || conn->closed) co_return;
      if (clientHungUp(conn->sock)) {
        conn->abandoned = true;
        if (conn->dialing) conn->dialing->wake();
      }
    };
    net::co_spawn(px_.ioc, watcher(owner_, done_), net::detached);
  }

  ctlProxy::impl& px_;
  proxyConn& c_;
  std::shared_ptr<proxyConn> owner_;
  net::steady_timer timer_;
  bool watching_ = false;
  std::shared_ptr<bool> done_;
};

void proxyConn::forceClose() {
  closed = true;
  errorCode ec;
  sock.close(ec);
  if (up) up->close(ec);
  if (kept) {
    kept->close(ec);
    kept.reset();
  }
  if (dialing) {
    abandoned = true;
    dialing->wake();
  }
}

void ctlProxy::impl::putIdle(upstreamStream s) {
  if (closing || idle.size() >= maxIdle) {
    errorCode ec;
    s.close(ec);
    return;
  }
  idle.push_back({std::move(s), steadyClock::now()});
}

std::optional<upstreamStream> ctlProxy::impl::takeIdle() {
  while (!idle.empty()) {
    idleConn e = std::move(idle.back());
    idle.pop_back();
    if (steadyClock::now() - e.since < std::chrono::seconds(ctlIdleUpstreamSeconds)) return std::move(e.s);
    errorCode ec;
    e.s.close(ec);
  }
  return std::nullopt;
}

net::awaitable<void> ctlProxy::impl::acceptLoop() {
  auto self = shared_from_this();
  std::size_t turn = 0;
  for (;;) {
    impl* w = workers[turn++ % workers.size()];
    // Accepted straight onto the worker's own context: a socket cannot
    // change contexts afterwards on every system.
    tcp::socket s(w->ioc);
    errorCode ec;
    co_await ln.async_accept(s, awaitEc(ec));
    if (closing || !ln.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: back off briefly and go on.
      net::steady_timer t(ioc);
      t.expires_after(std::chrono::milliseconds(50));
      co_await t.async_wait(awaitEc(ec));
      continue;
    }
    // A worker that has begun closing takes no new connection; one whose
    // thread has already ended never runs this, and its context closes the
    // socket when it is destroyed.
    net::post(w->ioc, [w, s = std::move(s)]() mutable {
      errorCode ec2;
      s.non_blocking(true, ec2);  // see directIO
      if (w->closing || ec2) {
        s.close(ec2);
        return;
      }
      s.set_option(tcp::no_delay(true), ec2);
      auto c = std::make_shared<proxyConn>(*w, std::move(s));
      net::co_spawn(w->ioc, w->serveConn(std::move(c)), net::detached);
    });
  }
}

// Enforces the header time limit and ages out idle connections to the core.
net::awaitable<void> ctlProxy::impl::sweepLoop() {
  auto self = shared_from_this();
  while (!closing) {
    sweepTimer.expires_after(std::chrono::milliseconds(500));
    errorCode ec;
    co_await sweepTimer.async_wait(awaitEc(ec));
    if (closing) co_return;
    const auto now = steadyClock::now();
    std::vector<proxyConn*> late;
    for (auto* c : conns) {
      if (c->deadline < now) late.push_back(c);
    }
    for (auto* c : late) c->forceClose();
    while (!idle.empty() && now - idle.front().since >= std::chrono::seconds(ctlIdleUpstreamSeconds)) {
      idle.front().s.close(ec);
      idle.pop_front();
    }
  }
}

namespace {

// Most messages fit a socket's buffer at once, and most headers arrive whole.
// Written or parsed on the spot, they skip the trip through the event loop
// that every asynchronous operation costs, a large part of a small
// request's price. That needs a socket in non-blocking mode: the client's
// TCP socket everywhere, and the core's connection where it is a socket (a
// pipe handle has no non-blocking mode).
#ifdef _WIN32
template <class Stream>
constexpr bool directIO = std::is_same_v<Stream, tcp::socket>;
#else
template <class Stream>
constexpr bool directIO = true;
#endif

bool wouldBlock(const errorCode& ec) { return ec == net::error::would_block || ec == net::error::try_again; }

// Writes a message through its serializer. Like http::async_write, it
// reports need_buffer when a piece of a buffer_body has gone out.
template <class Stream, class Serializer>
net::awaitable<void> writeHttp(Stream& s, Serializer& sr, errorCode& ec) {
  ec = {};
  if constexpr (directIO<Stream>) {
    http::write(s, sr, ec);
    if (!wouldBlock(ec)) co_return;
    ec = {};
  }
  co_await http::async_write(s, sr, awaitEc(ec));
}

template <class Stream, class Buffers>
net::awaitable<void> writeAll(Stream& s, const Buffers& b, errorCode& ec) {
  ec = {};
  std::size_t done = 0;
  if constexpr (directIO<Stream>) {
    done = net::write(s, b, ec);
    if (!wouldBlock(ec)) co_return;
    ec = {};
  }
  beast::buffers_suffix<Buffers> rest(b);
  rest.consume(done);
  co_await net::async_write(s, rest, awaitEc(ec));
}

// Parses from `buf` what it already holds: a whole header, or body bytes.
// False when nothing could be parsed without reading more; errors other than
// need_more are left in `ec`.
template <class Parser>
bool parseBuffered(Parser& p, beast::flat_buffer& buf, errorCode& ec) {
  ec = {};
  if (buf.size() == 0) return false;
  const std::size_t used = p.put(buf.data(), ec);
  buf.consume(used);
  if (ec == http::error::need_more) {
    ec = {};
    return used != 0;
  }
  return true;
}

// Writes a reply of the proxy itself.
net::awaitable<bool> writeReply(proxyConn& c, http::status status, std::string_view contentType, std::string body,
                                const headerList& extra, bool keepAlive) {
  http::response<http::string_body> res{status, 11};
  for (auto const& [k, v] : extra) res.set(bsv(k), bsv(v));
  if (!contentType.empty()) res.set(http::field::content_type, bsv(contentType));
  res.body() = std::move(body);
  res.prepare_payload();
  res.keep_alive(keepAlive);
  http::response_serializer<http::string_body> sr{res};
  errorCode ec;
  co_await writeHttp(c.sock, sr, ec);
  co_return !ec && keepAlive;
}

// An error reply: {"message": text} as JSON. It carries no CORS headers.
net::awaitable<bool> writeAPIError(proxyConn& c, unsigned status, std::string_view message, bool keepAlive) {
  co_return co_await writeReply(c, static_cast<http::status>(status), apiErrorContentType, apiErrorBody(message), {},
                                keepAlive);
}

// Reads a whole request body into memory, stopping one byte past `limit`.
net::awaitable<Result<std::string>> readBodyLimited(proxyConn& c, http::request_parser<http::buffer_body>& p,
                                                    std::size_t limit) {
  std::string out;
  if (auto len = p.content_length(); len && *len > limit) {
    out.resize(limit + 1);  // too large: no need to read it to know
    co_return out;
  }
  char* tmp = c.pieceBuffer();
  while (!p.is_done() && out.size() <= limit) {
    auto& body = p.get().body();
    body.data = tmp;
    body.size = pieceSize;
    errorCode ec;
    co_await http::async_read_some(c.sock, c.buf, p, awaitEc(ec));
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return fail(ec.message());
    out.append(tmp, pieceSize - body.size);
  }
  co_return out;
}

// Sends the request (header and body) to the core. `fixedBody` is a body
// held in memory; otherwise the client's body is relayed piece by piece.
net::awaitable<errorCode> sendRequest(proxyConn& c, upstreamStream& up, http::request_parser<http::buffer_body>& p,
                                      const std::string* fixedBody, bool& clientBodyTouched) {
  auto& req = p.get();
  http::request_serializer<http::buffer_body> sr{req};
  errorCode ec;
  if (fixedBody || p.is_done()) {
    req.body().data = fixedBody ? const_cast<char*>(fixedBody->data()) : nullptr;
    req.body().size = fixedBody ? fixedBody->size() : 0;
    req.body().more = false;
    co_await writeHttp(up, sr, ec);
    co_return ec;
  }
  co_await http::async_write_header(up, sr, awaitEc(ec));
  if (ec) co_return ec;
  char* tmp = c.pieceBuffer();
  clientBodyTouched = true;
  while (!sr.is_done()) {
    if (!p.is_done()) {
      req.body().data = tmp;
      req.body().size = pieceSize;
      co_await http::async_read_some(c.sock, c.buf, p, awaitEc(ec));
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return ec;
      const std::size_t n = pieceSize - req.body().size;
      if (n == 0 && !p.is_done()) continue;
      req.body().data = n ? tmp : nullptr;
      req.body().size = n;
      req.body().more = !p.is_done();
    } else {
      req.body().data = nullptr;
      req.body().size = 0;
      req.body().more = false;
    }
    co_await http::async_write(up, sr, awaitEc(ec));
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return ec;
  }
  co_return ec;
}

// Copies one direction of an upgraded connection until either side ends.
template <class From, class To>
net::awaitable<void> spliceCopy(From& from, To& to, std::shared_ptr<void> keep) {
  std::unique_ptr<char[]> b(new char[pieceSize]);
  for (;;) {
    errorCode ec;
    const std::size_t n = co_await from.async_read_some(net::buffer(b.get(), pieceSize), awaitEc(ec));
    if (ec) break;
    co_await net::async_write(to, net::buffer(b.get(), n), awaitEc(ec));
    if (ec) break;
  }
  errorCode ignored;
  from.close(ignored);
  to.close(ignored);
  (void)keep;
}

// Whether a connection taken from the idle pool still looks usable: the core
// may have closed it while it waited.
bool idleStillOpen(ctlDialer& dialer, upstreamStream& s) {
#ifdef _WIN32
  return dialer.stillOpen(s);
#else
  (void)dialer;
  char b;
  const ssize_t n = ::recv(s.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  // Nothing to read: open and quiet. Zero: closed by the core. Data: bytes
  // nobody asked for. Either way it is not reused.
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
#endif
}

}  // namespace

net::awaitable<void> ctlProxy::impl::serveConn(std::shared_ptr<proxyConn> c) {
  auto self = shared_from_this();
  c->buf.reserve(4096);
  bool linger = false;  // a reply went out before the request was read whole
  for (;;) {
    if (closing || c->closed) break;
    c->ph = proxyConn::phase::idle;
    c->deadline = steadyClock::now() + std::chrono::seconds(ctlHeaderTimeoutSeconds);
    errorCode ec;
    if (c->buf.size() == 0) {
      const std::size_t n = co_await c->sock.async_read_some(c->buf.prepare(4096), awaitEc(ec));
      if (ec) break;
      c->buf.commit(n);
    }
    c->ph = proxyConn::phase::active;
    c->deadline = steadyClock::now() + std::chrono::seconds(ctlHeaderTimeoutSeconds);
    http::request_parser<http::buffer_body> p;
    p.header_limit(headerLimit);
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
    if (!parseBuffered(p, c->buf, ec) || (!ec && !p.is_header_done())) {
      co_await http::async_read_header(c->sock, c->buf, p, awaitEc(ec));
    }
    c->deadline = neverDeadline;
    if (ec) {
      if (c->closed || ec == http::error::end_of_stream || ec == net::error::eof) break;
      if (ec == http::error::header_limit) {
        co_await writeAPIError(*c, 431, "request header too large", false);
        linger = true;
      } else if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
        co_await writeAPIError(*c, 400, "bad request: " + ec.message(), false);
        linger = true;
      }
      break;
    }
    const bool keep = co_await ServeHTTP(c, p);
    c->releaseBuffers();
    if (!keep) {
      linger = !p.is_done() && c->ph != proxyConn::phase::upgraded;
      break;
    }
  }
  if (c->kept) {
    // The client has gone: its connection to the core becomes an ordinary
    // idle one, kept only while the pool has room.
    putIdle(std::move(*c->kept));
    c->kept.reset();
  }
  errorCode ec;
  if (!c->closed && linger) {
    // Closing a socket with unread bytes makes the system reset the
    // connection, which can destroy the reply before the client reads it.
    // Stop sending, then read and drop what the client still sends, for a
    // short while.
    c->sock.shutdown(tcp::socket::shutdown_send, ec);
    c->deadline = steadyClock::now() + std::chrono::milliseconds(500);
    char* tmp = c->pieceBuffer();
    std::size_t drained = 0;
    while (!c->closed && drained < (4u << 20)) {
      const std::size_t n = co_await c->sock.async_read_some(net::buffer(tmp, pieceSize), awaitEc(ec));
      if (ec) break;
      drained += n;
    }
  }
  if (!c->closed) {
    c->sock.shutdown(tcp::socket::shutdown_both, ec);
    c->sock.close(ec);
  }
}

net::awaitable<bool> ctlProxy::impl::ServeHTTP(std::shared_ptr<proxyConn> c, http::request_parser<http::buffer_body>& p) {
  auto& req = p.get();
  const std::string method(req.method_string());
  const bool clientKeep = req.keep_alive() && !closing;
  const unsigned clientVersion = req.version();
  // A reply of our own keeps the connection only when the request body has
  // been read; otherwise its bytes would be taken for the next request.
  const auto keepAfterReply = [&] { return clientKeep && p.is_done() && !closing; };

  if (auto problem = framingProblem(req.base())) {
    co_return co_await writeAPIError(*c, 400, "bad request: " + *problem, false);
  }
  auto target = parseTarget(sv(req.target()));
  if (!target) co_return co_await writeAPIError(*c, 400, "bad request: " + target.error().message(), false);
  const apiPathPair paths = apiPaths(*target);

  if (isPreflight(method, firstValue(req, http::field::origin),
                  firstValue(req, http::field::access_control_request_method))) {
    auto h = answerPreflight(firstValue(req, http::field::access_control_request_method),
                             firstValue(req, http::field::access_control_request_headers),
                             firstValue(req, "Access-Control-Request-Private-Network"));
    co_return co_await writeReply(*c, http::status::no_content, {}, {}, h, keepAfterReply());
  }
  if (!authorized(firstValue(req, http::field::upgrade), target->rawQuery,
                  firstValue(req, http::field::authorization), secret)) {
    co_return co_await writeAPIError(*c, 401, msgUnauthorized, keepAfterReply());
  }
  if (isBlockedPath(paths.decoded) || isBlockedPath(paths.escaped)) {
    logf("controller proxy: blocked %s %s", method.c_str(), paths.decoded.c_str());
    co_return co_await writeAPIError(*c, 403, msgBlocked, keepAfterReply());
  }

  const bool expectContinue = beast::iequals(bsv(firstValue(req, http::field::expect)), "100-continue");
  const auto sendContinue = [&]() -> net::awaitable<bool> {
    if (!expectContinue || p.is_done()) co_return true;
    errorCode ec;
    static const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
    co_await net::async_write(c->sock, net::buffer(cont, sizeof cont - 1), awaitEc(ec));
    co_return !ec;
  };

  std::optional<std::string> fixedBody;
  if ((isConfigsPath(paths.decoded) || isConfigsPath(paths.escaped)) && (method == "PUT" || method == "PATCH")) {
    const bool put = method == "PUT";
    const bool continued = co_await sendContinue();
    if (!continued) co_return false;
    auto body = co_await readBodyLimited(*c, p, put ? putConfigsLimit : patchConfigsLimit);
    Error err;
    if (!body) {
      err = body.error();
    } else if (put) {
      if (body->size() > putConfigsLimit) {
        err = Error("config too large");
      } else {
        // The configuration filter may take a while on a large body: it runs
        // on a thread of its own so other connections are not held up.
        Result<std::string> filtered = fail("config filter did not run");
        net::steady_timer doneTimer(ioc, neverDeadline);
        bool finished = false;
        std::thread worker([&] {
          filtered = sanitizePutConfigsBody(*body);
          net::post(ioc, [&] {
            finished = true;
            doneTimer.cancel();
          });
        });
        errorCode ec;
        while (!finished) co_await doneTimer.async_wait(awaitEc(ec));
        worker.join();
        if (filtered) {
          fixedBody = std::move(*filtered);
          req.set(http::field::content_type, "application/json");
        } else {
          err = filtered.error();
        }
      }
    } else {
      err = checkPatchConfigsBody(*body);
      if (!err) fixedBody = std::move(*body);
    }
    if (err) {
      logf("controller proxy: %s /configs rejected: %s", method.c_str(), err.message().c_str());
      co_return co_await writeAPIError(*c, 400, err.message(), keepAfterReply());
    }
    req.erase(http::field::transfer_encoding);
    req.content_length(fixedBody->size());
  }

  // The outbound request: same method, path and query, host "core", no
  // credentials, no forwarding headers, hop-by-hop fields dropped.
  std::string upType;
  if (tokenListHas(firstValue(req, http::field::connection), "upgrade")) {
    upType = std::string(firstValue(req, http::field::upgrade));
  }
  const bool requestChunked = !fixedBody && p.chunked();
  stripHopByHop(req.base());
  req.erase(http::field::authorization);
  req.erase("Forwarded");
  req.erase("X-Forwarded-For");
  req.erase("X-Forwarded-Host");
  req.erase("X-Forwarded-Proto");
  req.erase(http::field::expect);
  req.set(http::field::host, "core");
  req.version(11);
  std::string outTarget = target->escapedPath.empty() ? "/" : target->escapedPath;
  if (target->hasQuery) {
    outTarget += '?';
    outTarget += target->rawQuery;
  }
  req.target(outTarget);
  if (requestChunked) req.chunked(true);
  if (!upType.empty()) {
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::upgrade, upType);
  }
  if (!fixedBody && !p.is_done()) {
    const bool continued = co_await sendContinue();
    if (!continued) co_return false;
  }

  const bool isHead = method == "HEAD";
  // Exchange with the core. A connection from the idle pool that turns out
  // dead before any answer is replaced once, when the request can be sent
  // again (its body is in memory or empty).
  struct holdCount {
    int& n;
    explicit holdCount(int& x) : n(x) { ++n; }
    ~holdCount() { --n; }
  };
  std::optional<holdCount> holding;  // counted while this request holds a connection to the core
  std::optional<upstreamStream> up;
  std::optional<http::response_parser<http::buffer_body>> rp;
  const bool replayable = fixedBody || p.is_done();
  errorCode exchangeEc;
  Error dialErr;
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    up.reset();
    // A connection kept or pooled earlier is used when it is young enough
    // and still open; otherwise it is closed.
    const auto reuse = [&](upstreamStream s, bool young) {
      if (young && idleStillOpen(*dialer, s)) {
        up.emplace(std::move(s));
        reused = true;
        return;
      }
      errorCode ec;
      s.close(ec);
    };
    const auto reuseIdle = [&] {
      while (!up) {
        auto s = takeIdle();  // closes the ones too old itself
        if (!s) return;
        reuse(std::move(*s), true);
      }
    };
    if (attempt == 0 && c->kept) {
      upstreamStream s = std::move(*c->kept);
      c->kept.reset();
      reuse(std::move(s), steadyClock::now() - c->keptSince < std::chrono::seconds(ctlIdleUpstreamSeconds));
    }
    if (attempt == 0 && !up) {
      reuseIdle();
      if (!up && activeExchanges > 0) {
        // Other exchanges are under way: let the events already at hand run
        // first, since one of them may hand back a connection to the core
        // and save opening a new one.
        co_await net::post(ioc, net::use_awaitable);
        reuseIdle();
      }
    }
    if (!up) {
      // While the dialer waits for the core, the client is watched: a client
      // that hangs up abandons the attempt.
      connWait wait(*this, *c, c);
      auto r = co_await dialer->dial(ioc, wait);
      wait.stopWatching();
      if (!r) {
        dialErr = r.error();
        break;
      }
      up.emplace(std::move(*r));
#ifndef _WIN32
      errorCode nbEc;
      up->non_blocking(true, nbEc);  // see directIO
      if (nbEc) {
        dialErr = Error(nbEc.message());
        break;
      }
#endif
    }
    c->up = &*up;
    if (!holding) holding.emplace(activeExchanges);
    bool clientBodyTouched = false;
    exchangeEc = co_await sendRequest(*c, *up, p, fixedBody ? &*fixedBody : nullptr, clientBodyTouched);
    if (!exchangeEc) {
      for (;;) {
        rp.emplace();
        rp->header_limit(headerLimit);
        rp->body_limit(std::numeric_limits<std::uint64_t>::max());
        if (isHead) rp->skip(true);
        c->upBuf.reserve(4096);
        co_await http::async_read_header(*up, c->upBuf, *rp, awaitEc(exchangeEc));
        if (exchangeEc) break;
        const unsigned s = rp->get().result_int();
        if (s >= 100 && s < 200 && s != 101) continue;  // interim answers are not passed on
        break;
      }
    }
    c->up = nullptr;
    if (!exchangeEc) break;
    const bool retry = reused && replayable && !clientBodyTouched && attempt == 0 && c->upBuf.size() == 0 && !c->closed;
    errorCode ignored;
    up->close(ignored);
    c->upBuf.consume(c->upBuf.size());
    if (!retry) break;
  }

  const std::string& urlPath = target->path;
  if (dialErr || exchangeEc) {
    if (c->closed) co_return false;
    if (dialErr.is(errCoreGone)) {
      // The proxy is closing and the core never appeared: drop the client.
      c->forceClose();
      co_return false;
    }
    if (dialErr.is(errDialAbandoned) || c->abandoned) co_return false;
    const std::string why = dialErr ? dialErr.message() : exchangeEc.message();
    logf("controller proxy %s %s: %s", method.c_str(), urlPath.c_str(), why.c_str());
    co_return co_await writeAPIError(*c, 502, msgCoreUnavailable, keepAfterReply());
  }

  auto& res = rp->get();
  const unsigned status = res.result_int();
  c->up = &*up;
  struct upReset {
    proxyConn& c;
    ~upReset() { c.up = nullptr; }
  } resetUp{*c};

  if (status == 101) {
    const std::string resType(firstValue(res, http::field::upgrade));
    if (upType.empty() || !beast::iequals(resType, upType)) {
      logf("controller proxy %s %s: core switched to protocol %s when %s was asked for", method.c_str(),
           urlPath.c_str(), quote(resType).c_str(), quote(upType).c_str());
      errorCode ignored;
      up->close(ignored);
      co_return co_await writeAPIError(*c, 502, msgCoreUnavailable, false);
    }
    stripHopByHop(res.base());
    res.set(http::field::connection, "Upgrade");
    res.set(http::field::upgrade, resType);
    res.body().data = nullptr;
    res.body().more = false;
    http::response_serializer<http::buffer_body> sr{res};
    errorCode ec;
    co_await http::async_write(c->sock, sr, awaitEc(ec));
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return false;
    c->ph = proxyConn::phase::upgraded;
    // Bytes that arrived behind the headers on either side go first.
    if (c->buf.size()) {
      co_await net::async_write(*up, c->buf.data(), awaitEc(ec));
      if (ec) co_return false;
      c->buf.consume(c->buf.size());
    }
    if (c->upBuf.size()) {
      co_await net::async_write(c->sock, c->upBuf.data(), awaitEc(ec));
      if (ec) co_return false;
      c->upBuf.consume(c->upBuf.size());
    }
    auto upShared = std::make_shared<upstreamStream>(std::move(*up));
    c->up = upShared.get();
    net::co_spawn(ioc, spliceCopy(*upShared, c->sock, std::shared_ptr<void>(c, c.get())),
                  [upShared](std::exception_ptr) {});
    co_await spliceCopy(c->sock, *upShared, upShared);
    co_return false;
  }

  // An ordinary response: passed through as the core sent it, apart from the
  // hop-by-hop fields and the framing towards the client.
  const bool bodyless = isHead || status == 204 || status == 304;
  const bool upstreamSized = rp->content_length().has_value();
  const bool upstreamReusable = res.keep_alive() && !rp->need_eof();
  stripHopByHop(res.base());
  bool keep = clientKeep;
  if (!bodyless && !upstreamSized) {
    if (clientVersion >= 11) {
      res.chunked(true);
    } else {
      keep = false;  // the end of the body is the end of the connection
    }
  }
  res.version(11);
  res.keep_alive(keep);

  http::response_serializer<http::buffer_body> sr{res};
  errorCode ec;
  char* tmp = c->pieceBuffer();
  bool clientFailed = false, upstreamFailed = false;
  bool bodyComplete = false;  // the whole body reached the client
  const std::uint64_t sizedRemaining =
      (!bodyless && upstreamSized && !rp->is_done()) ? rp->content_length_remaining().value_or(0) : 0;
  if (sizedRemaining > c->upBuf.size()) {
    // A body of known length that is not here yet: the header and what has
    // arrived go out in one write, then the rest is copied straight from
    // the core's connection to the client's, one buffer at a time.
    std::ostringstream head;
    head << res.base();
    const std::string headText = head.str();
    const std::array<net::const_buffer, 2> first = {net::buffer(headText), c->upBuf.data()};
    co_await writeAll(c->sock, first, ec);
    std::uint64_t remaining = sizedRemaining - c->upBuf.size();
    c->upBuf.consume(c->upBuf.size());
    clientFailed = static_cast<bool>(ec);
    while (!clientFailed && remaining > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, pieceSize));
      const std::size_t n = co_await up->async_read_some(net::buffer(tmp, want), awaitEc(ec));
      if (ec) {
        upstreamFailed = true;
        break;
      }
      remaining -= n;
      co_await writeAll(c->sock, net::buffer(tmp, n), ec);
      clientFailed = static_cast<bool>(ec);
    }
    bodyComplete = !clientFailed && !upstreamFailed;
  } else if (bodyless || rp->is_done()) {
    res.body().data = nullptr;
    res.body().size = 0;
    res.body().more = false;
    co_await writeHttp(c->sock, sr, ec);
    if (ec == http::error::need_buffer) ec = {};
    clientFailed = static_cast<bool>(ec);
  } else {
    while (!sr.is_done()) {
      if (!rp->is_done()) {
        res.body().data = tmp;
        res.body().size = pieceSize;
        if (!parseBuffered(*rp, c->upBuf, ec)) co_await http::async_read_some(*up, c->upBuf, *rp, awaitEc(ec));
        if (ec == http::error::need_buffer) ec = {};
        if (ec == net::error::broken_pipe && rp->need_eof()) {
          // A pipe reports its writer's close as a broken pipe: for a body
          // that runs to the end of the connection, that is the end.
          rp->put_eof(ec);
        }
        if (ec) {
          upstreamFailed = true;
          break;
        }
        const std::size_t n = pieceSize - res.body().size;
        if (n == 0 && !rp->is_done()) continue;
        res.body().data = n ? tmp : nullptr;
        res.body().size = n;
        res.body().more = !rp->is_done();
      } else {
        res.body().data = nullptr;
        res.body().size = 0;
        res.body().more = false;
      }
      co_await writeHttp(c->sock, sr, ec);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        clientFailed = true;
        break;
      }
    }
  }
  if (upstreamFailed && !c->closed) {
    logf("controller proxy %s %s: response body: %s", method.c_str(), urlPath.c_str(), ec.message().c_str());
  }
  if (!bodyComplete) bodyComplete = !clientFailed && !upstreamFailed && rp->is_done();
  if (bodyComplete && upstreamReusable && c->upBuf.size() == 0 && !c->closed) {
    if (keep && !closing) {
      // The client will most likely send its next request soon: keeping the
      // connection for it saves opening and closing one on both sides when
      // more clients are busy than the pool holds connections.
      c->kept.emplace(std::move(*up));
      c->keptSince = steadyClock::now();
    } else {
      putIdle(std::move(*up));
    }
  } else {
    errorCode ignored;
    up->close(ignored);
    c->upBuf.consume(c->upBuf.size());
  }
  if (clientFailed || upstreamFailed) co_return false;
  co_return keep && !closing;
}

void ctlProxy::impl::beginClose() {
  closing = true;
  goneClosed = true;
  for (auto* w : waiters) w->wake();
  errorCode ec;
  ln.close(ec);
  sweepTimer.cancel();
  while (!idle.empty()) {
    idle.front().s.close(ec);
    idle.pop_front();
  }
  std::vector<proxyConn*> idleConns;
  for (auto* c : conns) {
    if (c->ph == proxyConn::phase::idle) idleConns.push_back(c);
  }
  for (auto* c : idleConns) c->forceClose();
  net::co_spawn(ioc, drainAndClose(), net::detached);
}

net::awaitable<void> ctlProxy::impl::drainAndClose() {
  auto self = shared_from_this();
  const auto until = steadyClock::now() + std::chrono::milliseconds(ctlCloseGraceMilliseconds);
  net::steady_timer t(ioc);
  for (;;) {
    bool active = false;
    for (auto* c : conns) {
      if (c->ph == proxyConn::phase::active) active = true;
    }
    if (!active || steadyClock::now() >= until) break;
    t.expires_after(std::chrono::milliseconds(5));
    errorCode ec;
    co_await t.async_wait(awaitEc(ec));
  }
  // Everything still open goes now, upgraded connections included, so that
  // nothing of the proxy outlives close().
  std::vector<proxyConn*> all(conns.begin(), conns.end());
  for (auto* c : all) c->forceClose();
  errorCode ec;
  while (!idle.empty()) {
    idle.front().s.close(ec);
    idle.pop_front();
  }
}

ctlProxy::~ctlProxy() { close(); }

void ctlProxy::close() {
  auto p = p_;
  if (!p) return;
  std::call_once(p->closeOnce, [&] {
    for (impl* w : p->workers) net::post(w->ioc, [w] { w->beginClose(); });
    for (impl* w : p->workers) {
      if (!w->thread.joinable()) continue;
      if (w->thread.get_id() == std::this_thread::get_id()) {
        w->thread.detach();  // called from the proxy's own thread: it ends by itself
      } else {
        w->thread.join();
      }
    }
  });
}

std::string ctlProxy::addr() const { return p_->boundAddr; }

Result<std::unique_ptr<ctlProxy>> startCtlProxy(std::string_view listenAddr, std::string secret,
                                                std::shared_ptr<ctlDialer> dialer) {
  const auto listenFail = [&](const std::string& why) {
    return fail(strf("listen tcp %.*s: %s", static_cast<int>(listenAddr.size()), listenAddr.data(), why.c_str()));
  };
  const auto colon = listenAddr.rfind(':');
  if (colon == std::string_view::npos) return listenFail("missing port in address");
  std::string host(listenAddr.substr(0, colon));
  const std::string portText(listenAddr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") host = "127.0.0.1";
  errorCode ec;
  const auto address = net::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
  if (ec) return listenFail("invalid host " + quote(host));
  unsigned long port = 0;
  {
    char* end = nullptr;
    port = std::strtoul(portText.c_str(), &end, 10);
    if (portText.empty() || *end != '\0' || port > 65535) return listenFail("invalid port " + quote(portText));
  }

  // Two workers where there are two processors to run them: a dashboard's
  // traffic never needs more, and a benchmark's load is spread.
  const std::size_t workerCount = std::thread::hardware_concurrency() >= 2 ? 2 : 1;
  auto im = std::make_shared<ctlProxy::impl>();
  im->workers.push_back(im.get());
  for (std::size_t i = 1; i < workerCount; ++i) {
    im->others.push_back(std::make_shared<ctlProxy::impl>());
    im->workers.push_back(im->others.back().get());
  }
  for (ctlProxy::impl* w : im->workers) {
    w->secret = secret;
    w->dialer = dialer;
    w->maxIdle = std::max<std::size_t>(1, ctlMaxIdleUpstream / workerCount);
  }
  const tcp::endpoint ep(address, static_cast<unsigned short>(port));
  im->ln.open(ep.protocol(), ec);
#ifndef _WIN32
  // Lets the next proxy listen at once on an address whose old connections
  // linger in TIME_WAIT. (On Windows the same option would let another
  // program take over a port in use, so it is not set there.)
  if (!ec) im->ln.set_option(net::socket_base::reuse_address(true), ec);
#endif
  if (!ec) im->ln.bind(ep, ec);
  if (!ec) im->ln.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return listenFail(ec.message());
  const auto local = im->ln.local_endpoint(ec);
  im->boundAddr = local.address().is_v6() ? "[" + local.address().to_string() + "]:" + std::to_string(local.port())
                                          : local.address().to_string() + ":" + std::to_string(local.port());

  net::co_spawn(im->ioc, im->acceptLoop(), net::detached);
  for (ctlProxy::impl* w : im->workers) {
    net::co_spawn(w->ioc, w->sweepLoop(), net::detached);
    w->thread = std::thread([w] { w->ioc.run(); });
  }
  return std::make_unique<ctlProxy>(std::move(im));
}

}  // namespace quillon
