// The pipe protocol's records: one JSON object per line in each direction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "pipe/stream.h"

namespace quillon {

struct request {
  std::string cmd;
  std::string core;
  std::string home;
  std::string config;
};

// Every line the helper writes: replies and events alike. A member is left
// out of the JSON when it is false, zero or empty; `code` and `authorized`
// are written whenever they are present.
struct message {
  bool ok = false;
  std::string error;
  std::string version;
  bool running = false;
  std::int32_t pid = 0;
  std::int32_t killed = 0;
  std::string event;
  std::string stream;
  std::string line;
  std::optional<std::int32_t> code;
  std::string signal;
  std::optional<bool> authorized;
  std::string appVersion;
};

// Wrapped by every decoding failure of a request, so that a malformed line
// can be told from a broken connection.
extern const Error errBadRequest;

// Reads exactly one request line (at most 65,536 bytes with its line feed).
Result<request> readRequest(LineReader& reader);

// Decodes one line as a request; failures wrap errBadRequest.
Result<request> decodeRequest(std::string_view line);

// The JSON text of a message, without the line feed.
std::string encodeMessage(const message& m);

// Writes the message and a line feed in one write.
Error writeMsg(ByteWriter& conn, const message& m);

}  // namespace quillon
