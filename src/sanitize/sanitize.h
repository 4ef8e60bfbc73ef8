// The configuration filter: what the proxy core, running with system rights,
// may see of a user's YAML configuration. The top level is filtered as text:
// each top-level block is kept byte for byte, cut out, or cut out and
// replaced by a one-line JSON value appended at the end. The result is read
// back and checked before it is handed out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "sanitize/value.h"

namespace quillon {

// The controller address and secret a configuration named (both empty when
// it named none).
struct ctlRequest {
  std::string addr;
  std::string secret;
};

struct sanitizeResult {
  bool unchanged = false;   // true: the filtered bytes are the input itself (nothing was cut)
  std::string rewritten;    // the filtered bytes when !unchanged
  ctlRequest ctl;
  // The filtered bytes, given the input that was filtered.
  std::string_view bytes(std::string_view input) const { return unchanged ? input : std::string_view(rewritten); }
};

// Filters a configuration. Errors start with "config: ".
Result<sanitizeResult> sanitizeConfig(std::string_view input);

// Reads the bytes back as a configuration and refuses them when a
// controller, user-interface or secret setting is still visible, the clock
// may be written, or a tun stack other than gvisor is named.
Error verifySanitized(std::string_view bytes);

// The loopback address the controller proxy listens on, from the
// configuration's external-controller address; refuses secrets shorter than
// 16 bytes.
Result<std::string> controllerListenAddr(std::string_view addr, std::string_view secret);

// One cut block: lines [from, to) in the numbering of splitYAMLLines; to is
// -1 when the block runs through the end of the input.
struct span {
  long long from = 0;
  long long to = -1;
  bool contains(long long line) const { return from <= line && (to < 0 || line < to); }
};

// The lines of the text, each with its own line break (CR LF, CR, LF, NEL,
// U+2028, U+2029), as views into it. Joined again they give the input.
std::vector<std::string_view> splitYAMLLines(std::string_view input);

// Calls fn(line) for each line as splitYAMLLines would return them, without
// building the list.
template <class Fn>
void forEachYAMLLine(std::string_view input, Fn&& fn);

// The top-level keys that are cut without replacement.
inline constexpr std::string_view droppedKeys[] = {
    "external-controller", "external-controller-tls", "external-controller-unix",
    "external-controller-pipe", "external-ui", "external-ui-url",
    "external-ui-name", "external-doh-server", "secret",
};
bool isDroppedKey(std::string_view key);

// Forces every listener of type "tun" onto the gvisor stack, in place.
// Entries are mappings or null (skipped). Returns true when one changed.
bool fixTunListeners(std::vector<yamlValue>& listeners);

// The part of a configuration the check reads.
struct sanitizedView {
  std::string ExternalController;
  std::string ExternalControllerTLS;
  std::string ExternalControllerUnix;
  std::string ExternalControllerPipe;
  std::string ExternalUI;
  std::string ExternalUIURL;
  std::string ExternalUIName;
  std::string ExternalDohServer;
  std::string Secret;
  struct ntpView {
    bool WriteToSystem = false;
  } NTP;
  struct tunView {
    std::string Stack;
  } Tun;
  std::vector<yamlValue> Listeners;
};

// Decodes the first document of the bytes into the view.
Result<sanitizedView> decodeSanitizedView(std::string_view bytes);

// ---------------------------------------------------------------------------

namespace detail {
// Length of the line break that starts at s[i], or 0 when none does.
inline std::size_t lineBreakAt(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  switch (b) {
    case '\n': return 1;
    case '\r': return (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
    case 0xC2: return (i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) ? 2 : 0;
    case 0xE2:
      return (i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
              (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9))
                 ? 3 : 0;
    default: return 0;
  }
}
inline bool mayStartBreak(unsigned char b) { return b == '\n' || b == '\r' || b == 0xC2 || b == 0xE2; }
}  // namespace detail

template <class Fn>
void forEachYAMLLine(std::string_view input, Fn&& fn) {
  std::size_t start = 0;
  const std::size_t n = input.size();
  std::size_t i = 0;
  while (i < n) {
    if (!detail::mayStartBreak(static_cast<unsigned char>(input[i]))) {
      ++i;
      continue;
    }
    const std::size_t len = detail::lineBreakAt(input, i);
    if (len == 0) {
      ++i;
      continue;
    }
    i += len;
    fn(input.substr(start, i - start));
    start = i;
  }
  if (start < n) fn(input.substr(start));
}

}  // namespace quillon
