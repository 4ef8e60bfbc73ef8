// The controller API rules of the proxy, as plain functions over strings so
// they are tested without a network: who is authorized, which paths are
// refused, how CORS preflights are answered, and the /configs body filters.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace quillon {

// Byte-for-byte comparison that looks at every byte of equal-length inputs,
// so the time taken does not reveal how much of a secret was right.
bool constantTimeEqual(std::string_view a, std::string_view b);

// Whether a request carries the secret. `upgrade` and `authorization` are the
// first values of those headers ("" when absent), `rawQuery` the query
// string as received (without '?').
bool authorized(std::string_view upgrade, std::string_view rawQuery, std::string_view authorization,
                std::string_view secret);

// The first value of `key` in a query string, decoded ("" when absent).
// Pairs with invalid escapes or a semicolon are ignored.
std::string queryValue(std::string_view rawQuery, std::string_view key);

// A request target split into its parts. `path` is decoded, `escapedPath`
// is the percent-encoded form as received when that form is a valid
// encoding of `path`, else the encoding of `path`.
struct requestTarget {
  std::string path;
  std::string escapedPath;
  std::string rawQuery;
  bool hasQuery = false;
};
// Fails on a target that is not a path ("/..."), an absolute URL or "*",
// or whose path holds an invalid percent escape.
Result<requestTarget> parseTarget(std::string_view target);

// Lexical cleaning of a slash-separated path ("/a//b/../c/" -> "/a/c").
std::string cleanPath(std::string_view p);

// The cleaned decoded and cleaned escaped paths of a request target.
struct apiPathPair {
  std::string decoded;
  std::string escaped;
};
apiPathPair apiPaths(const requestTarget& t);

// Whether a cleaned path is one of the refused controller paths.
bool isBlockedPath(std::string_view cleanedPath);

// Whether a cleaned path is the configuration endpoint.
inline bool isConfigsPath(std::string_view cleanedPath) { return cleanedPath == "/configs"; }

bool isPreflight(std::string_view method, std::string_view origin, std::string_view requestMethod);

// The reply to a preflight: always status 204; these headers in order.
using headerList = std::vector<std::pair<std::string, std::string>>;
headerList answerPreflight(std::string_view requestMethod, std::string_view requestHeaders,
                           std::string_view requestPrivateNetwork);

// The body of an error reply: {"message":text} and a line feed.
std::string apiErrorBody(std::string_view message);
inline constexpr std::string_view apiErrorContentType = "application/json; charset=utf-8";

// Replies of the proxy itself.
inline constexpr std::string_view msgUnauthorized = "Unauthorized";
inline constexpr std::string_view msgBlocked = "not available for cores run by the Quillon TUN helper";
inline constexpr std::string_view msgCoreUnavailable = "core controller unavailable";

// Body limits of the /configs filters: one byte more than the largest body
// accepted is read, so an oversized body is told from one at the limit.
inline constexpr std::size_t patchConfigsLimit = 65536;
inline constexpr std::size_t putConfigsLimit = 68157440;  // 65 MiB

// PATCH /configs: refuses a body over the limit, one that is not a JSON
// object, and one whose tun.stack is set to anything but gvisor. On success
// the body is forwarded unchanged.
Error checkPatchConfigsBody(std::string_view body);

// PUT /configs: the body must be a JSON object with a non-empty "payload";
// the payload goes through the configuration filter and the result is the
// new body {"payload": sanitized}. "path" and every other member are dropped.
Result<std::string> sanitizePutConfigsBody(std::string_view body);

}  // namespace quillon
