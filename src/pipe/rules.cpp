#include "pipe/rules.h"

#include <vector>

#include "cmd/identity.h"
#include "common/utf.h"

namespace quillon {

const char* const notAuthorizedText =
    "当前 Windows 账户还没有获准使用 TUN 后台服务：请关闭 TUN 后重新开启，在弹出的管理员确认框中批准一次";

const Error errPathsNotAbsolute("paths must be absolute");
const Error errUnexpectedCoreName("unexpected core binary name");
const Error errConfigOutsideHome("config must be inside home");

namespace {

bool isSep(char c) { return c == '\\' || c == '/'; }

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Simple case folding for the scripts that appear in account folder names
// most often: ASCII, Latin-1, Greek and Cyrillic capitals. It is the same on
// every platform, unlike the C library's locale-dependent tables.
char32_t foldRune(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    std::size_t la = 0, lb = 0;
    const long ra = decodeRune(a, i, la);
    const long rb = decodeRune(b, j, lb);
    if (ra < 0 || rb < 0) {
      // Invalid bytes compare as themselves.
      if (ra != rb || a[i] != b[j]) return false;
    } else if (foldRune(static_cast<char32_t>(ra)) != foldRune(static_cast<char32_t>(rb))) {
      return false;
    }
    i += la;
    j += lb;
  }
  return i == a.size() && j == b.size();
}

// Length of the volume part: "C:" or "\\server\share" (separators of
// either kind); 0 when there is none.
std::size_t volumeLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && isLetter(p[0])) return 2;
  if (p.size() >= 2 && isSep(p[0]) && isSep(p[1])) {
    std::size_t i = 2;
    // server (or "." / "?" of a device path), then share
    for (int part = 0; part < 2; ++part) {
      while (i < p.size() && isSep(p[i])) ++i;
      while (i < p.size() && !isSep(p[i])) ++i;
    }
    return i;
  }
  return 0;
}

std::string baseName(std::string_view p) {
  const std::size_t cut = p.find_last_of("\\/");
  return std::string(cut == std::string_view::npos ? p : p.substr(cut + 1));
}

// The folder part of a cleaned path: everything before the last separator,
// keeping the separator when it is the root's.
std::string dirOf(const std::string& cleaned) {
  const std::size_t vol = volumeLength(cleaned);
  const std::size_t cut = cleaned.find_last_of('\\');
  if (cut == std::string::npos || cut < vol) return cleaned.substr(0, vol) + ".";
  if (cut == vol) return cleaned.substr(0, vol + 1);
  return cleaned.substr(0, cut);
}

std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

bool mayStartCores(bool elevated, bool admin, std::string_view sid, const std::set<std::string>& allowedUsers) {
  if (elevated || admin) return true;
  return allowedUsers.count(asciiUpper(sid)) != 0;
}

bool ownsCore(std::string_view clientSID, std::string_view coreSID) {
  return clientSID == localSystemSID || clientSID == coreSID;
}

bool isAbsoluteWindowsPath(std::string_view p) {
  if (p.size() >= 3 && isLetter(p[0]) && p[1] == ':' && isSep(p[2])) return true;
  return p.size() >= 2 && isSep(p[0]) && isSep(p[1]);
}

std::string cleanWindowsPath(std::string_view p) {
  const std::size_t vol = volumeLength(p);
  std::string out;
  for (char c : p.substr(0, vol)) out += c == '/' ? '\\' : c;
  std::string_view rest = p.substr(vol);
  const bool rooted = !rest.empty() && isSep(rest[0]);

  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isSep(rest[i])) ++i;
    std::size_t j = i;
    while (j < rest.size() && !isSep(rest[j])) ++j;
    std::string_view el = rest.substr(i, j - i);
    i = j;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);  // a relative path may climb; a rooted one stops at the root
      }
      continue;
    }
    parts.push_back(el);
  }

  if (rooted) out += '\\';
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '\\';
    out += parts[k];
  }
  if (!rooted && parts.empty()) out += '.';
  return out;
}

Error validateStart(const request& r) {
  for (const std::string* p : {&r.core, &r.home, &r.config}) {
    if (!isAbsoluteWindowsPath(*p)) return errPathsNotAbsolute;
  }
  if (!isAllowedCoreName(baseName(r.core))) return errUnexpectedCoreName;
  const std::string home = cleanWindowsPath(r.home);
  const std::string config = cleanWindowsPath(r.config);
  if (!equalFold(dirOf(config), home)) return errConfigOutsideHome;
  return Error();
}

}  // namespace quillon
