/*
 * Fixes the build's versions, the pinned core manifest and the allowed core file names, and
 * derives the full version string from the manifest. The manifest text is parsed into a
 * name-to-digest map, reserialized in sorted order and hashed, so the version changes whenever any
 * pinned digest changes.
 */
#include "cmd/identity.h"

#include <algorithm>
#include <vector>

#include "cmd/manifest_gen.h"
#include "common/crypto.h"

namespace quillon {

const char* const helperVersion = "1.2.0";
const char* const appVersion = "1.1.91";
const char* const coreManifest = QUILLON_CORE_MANIFEST;

const std::set<std::string> allowedCoreNames = {
    "quillon-core.exe",
    "quillon-core-compatible.exe",
    "quillon-core-ia32.exe",
    "quillon-core-arm64.exe",
};

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Splits on ';', trims each piece and splits it at its first '='. A piece is kept only with a
// non-empty name and a digest of exactly 64 characters. Spaces next to '=' are kept in the name or
// digest. Example: " Core.exe=<64 chars> ;junk" yields one entry keyed "core.exe"; "junk" has no
// '=' and is skipped.
std::map<std::string, std::string> parseCoreHashes(std::string_view text) {
  std::map<std::string, std::string> out;
  while (true) {
    const std::size_t semi = text.find(';');
    std::string_view piece = trimSpace(text.substr(0, semi));
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      std::string_view name = piece.substr(0, eq);
      std::string_view digest = piece.substr(eq + 1);
      if (!name.empty() && digest.size() == 64) out[asciiLower(name)] = asciiLower(digest);
    }
    if (semi == std::string_view::npos) break;
    text.remove_prefix(semi + 1);
  }
  return out;
}

std::string fullVersionOf(std::string_view manifest) {
  const auto hashes = parseCoreHashes(manifest);
  // No valid entries, as in a development build, gives the "+dev" suffix.
  if (hashes.empty()) return std::string(helperVersion) + "+dev";
  std::vector<std::string> entries;
  for (const auto& [name, digest] : hashes) entries.push_back(name + "=" + digest);
  // Sorting the joined strings rather than relying on map order makes the hash depend only on the
  // set of pairs.
  std::sort(entries.begin(), entries.end());
  std::string joined;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) joined += ';';
    joined += entries[i];
  }
  const Digest d = sha256(joined);
  // Four digest bytes become eight hex characters, e.g. "1.2.0+" followed by 8 hex digits.
  return std::string(helperVersion) + "+" + toHex(d.data(), 4);
}

std::string fullVersion() { return fullVersionOf(coreManifest); }

// The comparison ignores ASCII case only, so "Quillon-Core.EXE" is allowed.
bool isAllowedCoreName(std::string_view baseName) { return allowedCoreNames.count(asciiLower(baseName)) != 0; }

}  // namespace quillon
