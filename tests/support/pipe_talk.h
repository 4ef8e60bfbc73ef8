// A one-shot pipe client for tests: sends raw bytes and returns everything
// the helper writes until it closes, with failures written inline as
// "<connect: ...>", "<write: ...>" or "<read: ...>".
#pragma once

#include <chrono>
#include <string>

#include "pipe/conn.h"

namespace quillon::testing {

inline std::string talk(const std::string& pipe, const std::string& bytes,
                        std::chrono::seconds limit = std::chrono::seconds(15)) {
  auto c = dialPipe(pipe, std::chrono::milliseconds(5000));
  if (!c) return "<connect: " + c.error().message() + ">";
  if (!bytes.empty()) {
    if (Error e = (*c)->write(bytes)) return "<write: " + e.message() + ">";
  }
  (*c)->setReadDeadline(pipeConn::clock::now() + limit);
  std::string out;
  char buf[4096];
  while (true) {
    auto n = (*c)->read(buf, sizeof buf);
    if (!n) {
      if (!n.error().is(errEndOfStream)) out += "<read: " + n.error().message() + ">";
      break;
    }
    out.append(buf, *n);
  }
  return out;
}

}  // namespace quillon::testing
