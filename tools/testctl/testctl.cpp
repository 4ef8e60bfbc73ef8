/*
 * Runs a small HTTP and websocket server on one io_context thread. It listens on a named pipe on
 * Windows, or elsewhere on a Unix-domain socket plus an optional TCP address. start sets up the
 * listeners and spawns the accept loops. Each accepted connection gets a serve coroutine that
 * reads requests in turn, records each under mu and answers by path, handing /ws to
 * serveWebsocket. Connections register a closer in conns so that stop, posted onto the io thread,
 * can close everything, let run return and join the thread.
 */
#include <utility>  // before Asio under GCC 12 in C++20 and later

#include "testctl/testctl.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <functional>
#include <type_traits>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#ifdef _WIN32
#include <windows.h>
#include <sddl.h>

#include <boost/asio/windows/overlapped_ptr.hpp>
#include <boost/asio/windows/stream_handle.hpp>
#else
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#endif

#include "common/format.h"
#include "common/json.h"
#include "common/utf.h"

#ifdef _WIN32
// Websocket streams over a pipe handle: closing the handle ends the
// connection (a pipe has no half-close).
namespace boost::asio::windows {
// Beast finds beast_close_socket, teardown and async_teardown by argument-dependent lookup, so
// these overloads let websocket::stream run over a stream_handle.
inline void beast_close_socket(stream_handle& s) {
  boost::system::error_code ec;
  s.close(ec);
}
inline void teardown(boost::beast::role_type, stream_handle& s, boost::system::error_code& ec) { s.close(ec); }
template <class Handler>
void async_teardown(boost::beast::role_type, stream_handle& s, Handler&& h) {
  boost::system::error_code ec;
  s.close(ec);
  // The handler is posted rather than called here, so it never runs inside the initiating call.
  boost::asio::post(s.get_executor(), [h = std::forward<Handler>(h), ec]() mutable { h(ec); });
}
}  // namespace boost::asio::windows
#endif

namespace quillon::testctl {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using errorCode = boost::system::error_code;

#ifdef _WIN32
using ctlStream = net::windows::stream_handle;
#else
using ctlStream = net::local::stream_protocol::socket;
#endif

// Errors land in ec instead of being thrown, so every co_await below is followed by an explicit ec
// check.
auto awaitEc(errorCode& ec) { return net::redirect_error(net::use_awaitable, ec); }

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

// Only A to Z are folded, so Content-Length matches content-length; all other bytes must be equal.
bool asciiIEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

// Returns the value of the first pair whose name equals key exactly, with no percent-decoding. For
// ?n=3&ms=50 and key ms it gives 50; a bare or absent key gives an empty string.
std::string queryParam(std::string_view target, std::string_view key) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == key) return eq == std::string_view::npos ? std::string{} : std::string(pair.substr(eq + 1));
  }
  return {};
}

// Anything not wholly decimal falls back to dflt: empty, 12x and abc all give dflt, while 42 gives
// 42.
std::size_t toSize(const std::string& s, std::size_t dflt) {
  if (s.empty()) return dflt;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  return *end ? dflt : static_cast<std::size_t>(v);
}

}  // namespace

// Headers keep request order with duplicates, so the first match is returned.
std::string recordedRequest::header(std::string_view name) const {
  for (auto const& [k, v] : headers) {
    if (asciiIEquals(k, name)) return v;
  }
  return {};
}

bool recordedRequest::has(std::string_view name) const {
  for (auto const& [k, v] : headers) {
    if (asciiIEquals(k, name)) return true;
  }
  return false;
}

struct controller::impl : std::enable_shared_from_this<controller::impl> {
  // Concurrency hint 1: conns, stopping and the listeners are touched only on the one thread that
  // runs this context.
  net::io_context ioc{1};
  std::string endpoint;
  std::string sddl;
#ifdef _WIN32
  // Holding the instance here lets stop close it, which fails the awaited connect.
  std::optional<ctlStream> pending;  // the pipe instance waiting for a client
#else
  std::optional<net::local::stream_protocol::acceptor> acceptor;
#endif
  // Open connections and how to close each (pipe, Unix or TCP).
  std::unordered_map<void*, std::function<void()>> conns;
#ifndef _WIN32
  std::optional<net::ip::tcp::acceptor> tcpAcceptor;
  net::awaitable<void> tcpAcceptLoop();
#endif
  bool stopping = false;
  // These are atomic because serve changes them on the io thread while the getters read them from
  // other threads.
  std::atomic<std::size_t> accepted{0}, open{0};
  std::thread thread;
  std::once_flag stopOnce;

  // Guards recorded and lastLevel, the state that caller threads read.
  mutable std::mutex mu;
  std::vector<recordedRequest> recorded;
  std::string lastLevel;  // the impersonation level of the last pipe client

  net::awaitable<void> acceptLoop();
#ifdef _WIN32
  // Records the impersonation level the pipe's client granted: what a
  // server could do with the client's identity.
  void noteImpersonationLevel(ctlStream& s) {
    // The level stays unknown if impersonation fails for any reason other than the two errors
    // below that mean an anonymous client.
    std::string level = "unknown";
    if (ImpersonateNamedPipeClient(s.native_handle())) {
      HANDLE token = nullptr;
      // OpenAsSelf is TRUE, so the thread token is opened under the server's own security context
      // rather than the impersonated one.
      if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
        SECURITY_IMPERSONATION_LEVEL l{};
        DWORD n = 0;
        if (GetTokenInformation(token, TokenImpersonationLevel, &l, sizeof l, &n)) {
          level = l == SecurityAnonymous        ? "anonymous"
                  : l == SecurityIdentification ? "identification"
                  : l == SecurityImpersonation  ? "impersonation"
                                                : "delegation";
        }
        CloseHandle(token);
      } else if (GetLastError() == ERROR_CANT_OPEN_ANONYMOUS) {
        level = "anonymous";
      }
      if (!RevertToSelf()) std::abort();  // never go on under another identity
    } else if (GetLastError() == ERROR_CANNOT_IMPERSONATE) {
      level = "anonymous";
    }
    std::lock_guard lock(mu);
    lastLevel = level;
  }
#endif
  template <class Stream>
  net::awaitable<void> serve(std::shared_ptr<Stream> s);
  template <class Stream>
  net::awaitable<void> serveWebsocket(std::shared_ptr<Stream> s, http::request<http::string_body> req);
  // Called for every parsed request before routing, so /drop and /ws requests are recorded too.
  void record(const http::request<http::string_body>& req) {
    recordedRequest r;
    r.method = std::string(sv(req.method_string()));
    r.target = std::string(sv(req.target()));
    for (auto const& f : req) r.headers.emplace_back(std::string(sv(f.name_string())), std::string(sv(f.value())));
    r.body = req.body();
    std::lock_guard lock(mu);
    recorded.push_back(std::move(r));
  }
};

#ifdef _WIN32
namespace {

// Waits for a client on a pipe instance.
template <class Token>
auto asyncConnectPipe(ctlStream& s, Token&& token) {
  // ConnectNamedPipe either finishes at once or leaves an overlapped operation. overlapped_ptr
  // turns both outcomes into one call of the handler, dropping the byte count.
  return net::async_initiate<Token, void(errorCode)>(
      [&s](auto handler) {
        net::windows::overlapped_ptr op(s.get_executor(),
                                        [h = std::move(handler)](errorCode ec, std::size_t) mutable { h(ec); });
        const BOOL ok = ConnectNamedPipe(s.native_handle(), op.get());
        const DWORD err = GetLastError();
        // ERROR_PIPE_CONNECTED means a client got in between creation and this call, and it counts
        // as success. Any other immediate error completes with that system error.
        if (!ok && err != ERROR_IO_PENDING) {
          op.complete(err == ERROR_PIPE_CONNECTED ? errorCode() : errorCode(static_cast<int>(err), net::error::get_system_category()), 0);
        } else {
          // While pending, ownership passes to the completion port, which calls the handler when a
          // client connects or the handle is closed.
          op.release();
        }
      },
      token);
}

}  // namespace

net::awaitable<void> controller::impl::acceptLoop() {
  auto self = shared_from_this();
  const std::wstring name = toWide(endpoint);
  PSECURITY_DESCRIPTOR sd = nullptr;
  // If the conversion fails, sd stays null and each instance gets default security.
  if (!sddl.empty()) {
    ConvertStringSecurityDescriptorToSecurityDescriptorW(toWide(sddl).c_str(), SDDL_REVISION_1, &sd, nullptr);
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  while (!stopping) {
    // A fresh instance is made per client, so the next client can connect while earlier ones are
    // served. Remote clients are refused.
    HANDLE h = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, sd ? &sa : nullptr);
    // Once creation fails, the loop ends and no more clients are accepted.
    if (h == INVALID_HANDLE_VALUE) break;
    pending.emplace(ioc, h);
    errorCode ec;
    co_await asyncConnectPipe(*pending, awaitEc(ec));
    // stop wakes this await by closing pending, so stopping is checked before the handle is used.
    if (stopping) break;
    // pending is emptied before the error check, so a failed instance is destroyed here and the
    // loop makes a new one.
    auto s = std::make_shared<ctlStream>(std::move(*pending));
    pending.reset();
    if (ec) continue;
    net::co_spawn(ioc, serve(std::move(s)), net::detached);
  }
  errorCode ec;
  if (pending) pending->close(ec);
  pending.reset();
  // Every CreateNamedPipeW call uses sd, so it is freed only after the loop.
  if (sd) LocalFree(sd);
}
#else
net::awaitable<void> controller::impl::acceptLoop() {
  auto self = shared_from_this();
  while (!stopping) {
    ctlStream s(ioc);
    errorCode ec;
    co_await acceptor->async_accept(s, awaitEc(ec));
    // Closing the acceptor in stop shows up as operation_aborted; other accept errors skip only
    // that client.
    if (stopping || ec == net::error::operation_aborted) break;
    if (ec) continue;
    net::co_spawn(ioc, serve(std::make_shared<ctlStream>(std::move(s))), net::detached);
  }
}

net::awaitable<void> controller::impl::tcpAcceptLoop() {
  auto self = shared_from_this();
  while (!stopping) {
    net::ip::tcp::socket s(ioc);
    errorCode ec;
    co_await tcpAcceptor->async_accept(s, awaitEc(ec));
    if (stopping || ec == net::error::operation_aborted) break;
    if (ec) continue;
    // A failure to set no_delay is not acted on; the connection is served anyway.
    s.set_option(net::ip::tcp::no_delay(true), ec);
    net::co_spawn(ioc, serve(std::make_shared<net::ip::tcp::socket>(std::move(s))), net::detached);
  }
}
#endif

template <class Stream>
net::awaitable<void> controller::impl::serve(std::shared_ptr<Stream> s) {
  auto self = shared_from_this();
  // The closer holds a raw pointer, so conns never keeps a stream alive. The guard below erases
  // the entry while s is still owned by this frame.
  conns.emplace(s.get(), [raw = s.get()] {
    errorCode ec;
    raw->close(ec);
  });
  ++accepted;
  ++open;
  // The guard runs on every exit, including the co_return after a websocket, so open counts down
  // and stop never calls a closer for a freed stream.
  struct unregister {
    impl& i;
    void* p;
    ~unregister() {
      i.conns.erase(p);
      --i.open;
    }
  } guard{*this, s.get()};
  beast::flat_buffer buf;
  // Built once per Stream type, as a static inside a template, and only read afterward: 64 KiB of
  // the cycling pattern.
  static const std::string pattern = [] {
    std::string p(65536, 'a');
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = patternByte(i);
    return p;
  }();
  for (;;) {
    // A fresh parser is used per request, but buf carries over so the bytes of a pipelined next
    // request are kept. More than 1 MiB of headers or 200 MiB of body fails the read and ends the
    // connection.
    http::request_parser<http::string_body> parser;
    parser.header_limit(1 << 20);
    parser.body_limit(std::uint64_t(200) << 20);
    errorCode ec;
    co_await http::async_read(*s, buf, parser, awaitEc(ec));
    if (ec) break;
    auto req = parser.release();
    record(req);
#ifdef _WIN32
    if constexpr (std::is_same_v<Stream, ctlStream>) noteImpersonationLevel(*s);
#endif
    const std::string target(sv(req.target()));
    // Routing uses the path without the query, while target keeps the query for queryParam and the
    // echo.
    std::string path = target.substr(0, target.find('?'));
    const bool keep = req.keep_alive();

    if (path == "/ws" && websocket::is_upgrade(req)) {
      // The websocket takes over the connection; the HTTP loop is not resumed after it.
      co_await serveWebsocket(s, std::move(req));
      co_return;
    }
    if (path.rfind("/bytes/", 0) == 0) {
      // Offsets continue across pieces, so the whole body is one pattern.
      const std::size_t n = toSize(path.substr(7), 0);
      std::string head = strf("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: %llu\r\n%s\r\n",
                              static_cast<unsigned long long>(n), keep ? "" : "Connection: close\r\n");
      co_await net::async_write(*s, net::buffer(head), awaitEc(ec));
      std::size_t sent = 0;
      while (!ec && sent < n) {
        // Starting at off = sent % 26 keeps the body continuous, because pattern[off] equals
        // patternByte(sent). Capping len at the size minus 26 keeps off + len inside the buffer.
        // For n = 70000, the first write is 65510 bytes from offset 0 and the second is 4490 bytes
        // from offset 16, since 65510 % 26 = 16.
        const std::size_t off = sent % 26;
        const std::size_t len = std::min<std::size_t>(n - sent, pattern.size() - 26);
        co_await net::async_write(*s, net::buffer(pattern.data() + off, len), awaitEc(ec));
        sent += len;
      }
      if (ec || !keep) break;
      continue;
    }
    if (path == "/stream") {
      // The defaults are 5 pieces 100 ms apart; ms=0 sends every piece without waiting.
      const std::size_t pieces = toSize(queryParam(target, "n"), 5);
      const std::size_t ms = toSize(queryParam(target, "ms"), 100);
      static const char head[] = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n";
      co_await net::async_write(*s, net::buffer(head, sizeof head - 1), awaitEc(ec));
      net::steady_timer t(ioc);
      for (std::size_t i = 0; i < pieces && !ec; ++i) {
        // There is no wait before the first piece, so K pieces take (K − 1) × M ms.
        if (i && ms) {
          t.expires_after(std::chrono::milliseconds(ms));
          co_await t.async_wait(awaitEc(ec));
          // A stop during the wait ends the body without its final chunk.
          if (ec || stopping) break;
        }
        const std::string data = strf("piece %llu\n", static_cast<unsigned long long>(i));
        // Each chunk is its size in hex, then the data. "piece 0\n" is 8 bytes and gives
        // 8\r\npiece 0\n\r\n; "piece 10\n" gives size 9.
        const std::string chunk = strf("%llx\r\n%s\r\n", static_cast<unsigned long long>(data.size()), data.c_str());
        co_await net::async_write(*s, net::buffer(chunk), awaitEc(ec));
      }
      if (ec) break;
      // The zero-size chunk ends the chunked body.
      co_await net::async_write(*s, net::buffer("0\r\n\r\n", 5), awaitEc(ec));
      if (ec || !keep) break;
      continue;
    }
    if (path == "/drop") break;  // hang up without an answer
    const bool hangUpAfter = path == "/bye";  // answer as if keeping the connection, then close it
    if (path == "/eof") {
      // The reply gives no length, so the break right after the write is what ends the body.
      static const char reply[] = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nuntil the end";
      co_await net::async_write(*s, net::buffer(reply, sizeof reply - 1), awaitEc(ec));
      break;
    }
    http::response<http::string_body> res;
    res.version(11);
    if (path.rfind("/status/", 0) == 0) {
      // A non-numeric status such as /status/x becomes 500. The body stays empty, so
      // prepare_payload sets Content-Length to 0.
      res.result(static_cast<unsigned>(toSize(path.substr(8), 500)));
    } else {
      res.result(http::status::ok);
      res.set(http::field::content_type, "application/json");
      // The echoed target includes the query string.
      res.body() = JsonObjectWriter().string("method", sv(req.method_string())).string("target", target).finish();
    }
    res.prepare_payload();
    // Set after prepare_payload so the Connection header follows the request's keep-alive.
    res.keep_alive(keep);
    co_await http::async_write(*s, res, awaitEc(ec));
    if (ec || !keep || hangUpAfter) break;
  }
  // Every break lands here, so /drop, /bye, errors and requests without keep-alive all close the
  // stream.
  errorCode ec;
  s->close(ec);
}

template <class Stream>
net::awaitable<void> controller::impl::serveWebsocket(std::shared_ptr<Stream> s, http::request<http::string_body> req) {
  // The websocket refers to *s, which this frame keeps alive through the shared_ptr.
  websocket::stream<Stream&> ws(*s);
  errorCode ec;
  co_await ws.async_accept(req, awaitEc(ec));
  if (ec) co_return;
  ws.text(true);
  co_await ws.async_write(net::buffer(std::string_view("hello")), awaitEc(ec));
  beast::flat_buffer buf;
  while (!ec) {
    co_await ws.async_read(buf, awaitEc(ec));
    if (ec) break;
    // Each echo reuses the received frame type, so binary stays binary.
    ws.text(ws.got_text());
    co_await ws.async_write(buf.data(), awaitEc(ec));
    // Emptying buf keeps the next message from being appended to this one.
    buf.consume(buf.size());
  }
  errorCode ignored;
  // Reached on any read or write error, including the one a read returns after a close frame.
  s->close(ignored);
}

// Stopping here joins the thread before the controller's reference to impl goes away.
controller::~controller() { stop(); }

Result<std::unique_ptr<controller>> controller::start(std::string endpoint, std::string sddl, std::string tcpAddr) {
  auto im = std::make_shared<impl>();
  im->endpoint = std::move(endpoint);
  im->sddl = std::move(sddl);
#ifndef _WIN32
  ::unlink(im->endpoint.c_str());
  errorCode ec;
  // The socket path was unlinked first because a leftover file there would make bind fail.
  im->acceptor.emplace(im->ioc);
  const net::local::stream_protocol::endpoint ep(im->endpoint);
  im->acceptor->open(ep.protocol(), ec);
  if (!ec) im->acceptor->bind(ep, ec);
  if (!ec) im->acceptor->listen(net::socket_base::max_listen_connections, ec);
  // If open, bind or listen fails, start returns at once; the ec chain skips the later steps.
  if (ec) return fail(strf("listen unix %s: %s", im->endpoint.c_str(), ec.message().c_str()));
  if (!tcpAddr.empty()) {
    const auto colon = tcpAddr.rfind(':');
    const auto address = net::ip::make_address(tcpAddr.substr(0, colon), ec);
    if (ec || colon == std::string::npos) return fail(strf("listen tcp %s: invalid address", tcpAddr.c_str()));
    const net::ip::tcp::endpoint tep(address, static_cast<unsigned short>(toSize(tcpAddr.substr(colon + 1), 0)));
    im->tcpAcceptor.emplace(im->ioc);
    im->tcpAcceptor->open(tep.protocol(), ec);
    if (!ec) im->tcpAcceptor->set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) im->tcpAcceptor->bind(tep, ec);
    if (!ec) im->tcpAcceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fail(strf("listen tcp %s: %s", tcpAddr.c_str(), ec.message().c_str()));
    // The loops are only spawned here; they start running once the thread calls run.
    net::co_spawn(im->ioc, im->tcpAcceptLoop(), net::detached);
  }
#else
  if (!tcpAddr.empty()) return fail("a TCP listener is not offered on Windows");
#endif
  net::co_spawn(im->ioc, im->acceptLoop(), net::detached);
#ifdef _WIN32
  // The first pipe instance exists once start returns, so a client that
  // connects right after start finds it.
  for (int i = 0; i < 200; ++i) {
    // poll runs acceptLoop up to its first await, which sets pending. This is tried up to 200
    // times, about 1 ms apart.
    im->ioc.poll();
    if (im->pending) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // restart lets the thread's run proceed even if poll left the context stopped.
  im->ioc.restart();
#endif
  // The thread keeps only a raw pointer. The controller's p_ and the coroutines' self copies keep
  // impl alive, and stop joins before the controller drops it.
  im->thread = std::thread([raw = im.get()] { raw->ioc.run(); });
  return std::make_unique<controller>(std::move(im));
}

void controller::stop() {
  // The copy keeps impl alive for the whole of stop.
  auto p = p_;
  if (!p) return;
  // call_once makes repeat calls, such as the destructor's after an explicit stop, do nothing
  // more.
  std::call_once(p->stopOnce, [&] {
    // This is posted onto the io thread because stopping, the listeners and conns belong to it.
    // Closing them fails every pending accept and read, so the coroutines finish, run runs out of
    // work and returns, and the join completes.
    net::post(p->ioc, [p] {
      p->stopping = true;
      errorCode ec;
#ifdef _WIN32
      if (p->pending) p->pending->close(ec);
#else
      if (p->acceptor) p->acceptor->close(ec);
#endif
#ifndef _WIN32
      if (p->tcpAcceptor) p->tcpAcceptor->close(ec);
#endif
      for (auto& [raw, closer] : p->conns) closer();
    });
    if (p->thread.joinable()) p->thread.join();
#ifndef _WIN32
    ::unlink(p->endpoint.c_str());
#endif
  });
}

// Returns a copy taken under mu, so it stays consistent while the io thread keeps recording.
std::vector<recordedRequest> controller::requests() const {
  std::lock_guard lock(p_->mu);
  return p_->recorded;
}

std::size_t controller::count() const {
  std::lock_guard lock(p_->mu);
  return p_->recorded.size();
}

// The counters are read atomically, without mu.
std::size_t controller::connectionsAccepted() const { return p_->accepted; }

std::size_t controller::openConnections() const { return p_->open; }

const std::string& controller::endpoint() const { return p_->endpoint; }

std::string controller::lastClientImpersonationLevel() const {
  std::lock_guard lock(p_->mu);
  return p_->lastLevel;
}

}  // namespace quillon::testctl
