// quillon-loadgen: a small keep-alive HTTP/1.1 load generator that talks to
// a TCP address or a Unix-domain socket, so the same client measures the
// upstream directly and through the proxy.
//
//   quillon-loadgen (--tcp HOST:PORT | --unix PATH) --path P --conns N --seconds S
//                   [--header "Name: value"] [--pid PID] [--requests N]
//
// Prints one line of JSON: requests, seconds, requests per second, bytes of
// body, errors, and the CPU seconds that process PID used during the run.
#include <utility>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace net = boost::asio;
using errorCode = boost::system::error_code;

namespace {

struct stats {
  long long requests = 0;
  long long bodyBytes = 0;
  long long errors = 0;
};

double cpuSeconds(long pid) {
  if (pid <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  // Fields after the command name; utime and stime are the 12th and 13th.
  std::vector<std::string> f;
  std::size_t i = close + 2;
  while (i < s.size()) {
    auto j = s.find(' ', i);
    if (j == std::string::npos) j = s.size();
    f.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  if (f.size() < 13) return 0;
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::size_t contentLength(const char* head, std::size_t n) {
  static const char key[] = "content-length:";
  for (std::size_t i = 0; i + sizeof key - 1 < n; ++i) {
    if (head[i] != '\n') continue;
    std::size_t k = 0;
    while (k < sizeof key - 1 && i + 1 + k < n && std::tolower(static_cast<unsigned char>(head[i + 1 + k])) == key[k]) ++k;
    if (k == sizeof key - 1) return std::strtoull(head + i + 1 + k, nullptr, 10);
  }
  return 0;
}

template <class Socket>
net::awaitable<void> client(Socket sock, std::string request, std::chrono::steady_clock::time_point until, stats& st,
                            long long maxRequests) {
  std::vector<char> buf(256 * 1024);
  std::size_t have = 0;
  while (std::chrono::steady_clock::now() < until && (maxRequests <= 0 || st.requests < maxRequests)) {
    errorCode ec;
    co_await net::async_write(sock, net::buffer(request), net::redirect_error(net::use_awaitable, ec));
    if (ec) break;
    // Header.
    std::size_t headEnd = std::string::npos;
    for (;;) {
      if (have >= 4) {
        const std::string_view v(buf.data(), have);
        headEnd = v.find("\r\n\r\n");
        if (headEnd != std::string_view::npos) break;
      }
      if (have == buf.size()) break;
      const std::size_t n = co_await sock.async_read_some(net::buffer(buf.data() + have, buf.size() - have),
                                                          net::redirect_error(net::use_awaitable, ec));
      if (ec) break;
      have += n;
    }
    if (ec || headEnd == std::string::npos) break;
    const std::size_t bodyLen = contentLength(buf.data(), headEnd + 4);
    std::size_t got = have - (headEnd + 4);
    if (got > bodyLen) {
      ++st.errors;  // pipelining is not used: extra bytes mean a framing fault
      break;
    }
    while (got < bodyLen) {
      const std::size_t n = co_await sock.async_read_some(net::buffer(buf.data(), std::min(buf.size(), bodyLen - got)),
                                                          net::redirect_error(net::use_awaitable, ec));
      if (ec) break;
      got += n;
    }
    if (ec) break;
    have = 0;
    ++st.requests;
    st.bodyBytes += static_cast<long long>(bodyLen);
  }
  if (std::chrono::steady_clock::now() < until && (maxRequests <= 0 || st.requests < maxRequests)) ++st.errors;
}

}  // namespace

int main(int argc, char** argv) {
  std::string tcpAddr, unixPath, path = "/", extraHeaders;
  int conns = 1;
  double seconds = 3;
  long pid = 0;
  long long maxRequests = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--tcp") tcpAddr = v;
    else if (a == "--unix") unixPath = v;
    else if (a == "--path") path = v;
    else if (a == "--conns") conns = std::stoi(v);
    else if (a == "--seconds") seconds = std::stod(v);
    else if (a == "--header") extraHeaders += v + "\r\n";
    else if (a == "--pid") pid = std::stol(v);
    else if (a == "--requests") maxRequests = std::stoll(v);
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: bench\r\n" + extraHeaders + "\r\n";
  net::io_context ioc{1};
  stats st;
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  for (int i = 0; i < conns; ++i) {
    errorCode ec;
    if (!unixPath.empty()) {
      net::local::stream_protocol::socket s(ioc);
      s.connect(net::local::stream_protocol::endpoint(unixPath), ec);
      if (ec) { std::fprintf(stderr, "connect: %s\n", ec.message().c_str()); return 1; }
      net::co_spawn(ioc, client(std::move(s), request, until, st, maxRequests), net::detached);
    } else {
      const auto colon = tcpAddr.rfind(':');
      net::ip::tcp::socket s(ioc);
      s.connect({net::ip::make_address(tcpAddr.substr(0, colon)), static_cast<unsigned short>(std::stoi(tcpAddr.substr(colon + 1)))}, ec);
      if (ec) { std::fprintf(stderr, "connect: %s\n", ec.message().c_str()); return 1; }
      s.set_option(net::ip::tcp::no_delay(true));
      net::co_spawn(ioc, client(std::move(s), request, until, st, maxRequests), net::detached);
    }
  }
  const double cpu0 = cpuSeconds(pid);
  ioc.run();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = cpuSeconds(pid) - cpu0;
  std::printf("{\"requests\":%lld,\"seconds\":%.3f,\"rps\":%.0f,\"bodyBytes\":%lld,\"errors\":%lld,\"cpuSeconds\":%.3f}\n",
              st.requests, elapsed, static_cast<double>(st.requests) / elapsed, st.bodyBytes, st.errors, cpu);
  return 0;
}
