#include "install/allowed_users.h"

#include "runtime/fileutil.h"
#include "win/sid.h"

namespace quillon {

namespace {

// A generous bound: a SID line is under 200 bytes, so this holds tens of
// thousands of accounts while keeping a damaged file from eating memory.
constexpr int64_t kAllowedUsersLimit = 4 * 1048576;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string joinPath(const std::string& root, const char* name) {
  if (root.empty() || root.back() == '\\' || root.back() == '/') return root + name;
  return root + "\\" + name;
}

}  // namespace

std::set<std::string> parseAllowedUsers(std::string_view text) {
  std::set<std::string> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && isSpace(line.front())) line.remove_prefix(1);
    while (!line.empty() && isSpace(line.back())) line.remove_suffix(1);
    if (line.empty()) continue;
    auto sid = canonicalSid(line);
    if (sid) out.insert(std::move(*sid));
  }
  return out;
}

std::set<std::string> readAllowedUsers(const std::string& root) {
  auto file = readLimited(joinPath(root, allowedUsersFileName), kAllowedUsersLimit);
  if (!file) return {};
  return parseAllowedUsers(file->data);
}

std::string formatAllowedUsers(const std::set<std::string>& sids) {
  // std::set<std::string> orders by byte value already.
  std::string out;
  bool first = true;
  for (const std::string& s : sids) {
    if (!first) out += "\r\n";
    out += s;
    first = false;
  }
  out += "\r\n";
  return out;
}

Error writeAllowedUsers(const std::string& root, const std::set<std::string>& sids) {
  return replaceFile(joinPath(root, allowedUsersFileName), formatAllowedUsers(sids));
}

}  // namespace quillon
