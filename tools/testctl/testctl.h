// A controller of our own that stands in for a core's HTTP controller in
// tests and benchmarks. It listens where a core's controller would (a named
// pipe on Windows, a Unix-domain socket elsewhere), records every request
// that reaches it and answers:
//   /bytes/N          N bytes of a fixed pattern with a Content-Length
//   /stream?n=K&ms=M  a chunked body of K pieces "piece i\n", one every M ms
//   /eof              a body whose end is the end of the connection
//   /ws               a websocket that sends "hello" and then echoes
//   /status/N         an empty reply with status N
//   /drop             no answer: the connection is closed
//   /bye              an ordinary answer, then the connection is closed
//   anything else     200 {"method":...,"target":...} as JSON
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace quillon::testctl {

struct recordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header, by name without regard to case.
  std::string header(std::string_view name) const;
  bool has(std::string_view name) const;
};

// The byte at offset i of a /bytes body.
inline char patternByte(std::size_t i) { return static_cast<char>('a' + i % 26); }

class controller {
 public:
  struct impl;
  explicit controller(std::shared_ptr<impl> p) : p_(std::move(p)) {}
  ~controller();
  controller(const controller&) = delete;
  controller& operator=(const controller&) = delete;

  // Listens on `endpoint`: a pipe name (\\.\pipe\...) on Windows, where
  // `sddl` may give the pipe's security descriptor; a socket path elsewhere,
  // where `tcpAddr` ("127.0.0.1:port") may add a TCP listener serving the
  // same answers (benchmarks compare a client's direct TCP path with it).
  static Result<std::unique_ptr<controller>> start(std::string endpoint, std::string sddl = {},
                                                   std::string tcpAddr = {});

  // Stops listening, closes every connection and joins the thread.
  void stop();

  std::vector<recordedRequest> requests() const;
  std::size_t count() const;
  // Connections accepted so far, and those still open.
  std::size_t connectionsAccepted() const;
  std::size_t openConnections() const;
  const std::string& endpoint() const;

  // Windows: the impersonation level ("anonymous", "identification",
  // "impersonation", "delegation") that the last pipe client allowed; empty
  // before any request and elsewhere.
  std::string lastClientImpersonationLevel() const;

 private:
  std::shared_ptr<impl> p_;
};

}  // namespace quillon::testctl
