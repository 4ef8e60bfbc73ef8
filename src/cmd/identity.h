// The build's identity: versions, the pinned core digests and the names a
// core executable may have. All of it is fixed when the helper is built.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

namespace quillon {

extern const char* const helperVersion;  // "1.2.0"
extern const char* const appVersion;     // "1.1.91"
// "name=sha256hex;" entries; empty in a development build.
extern const char* const coreManifest;
extern const std::set<std::string> allowedCoreNames;

// Lowercase file name -> lowercase 64-character digest. Malformed entries
// are skipped; a later entry for the same name replaces an earlier one.
std::map<std::string, std::string> parseCoreHashes(std::string_view text);

// "1.2.0+dev" without a manifest, otherwise "1.2.0+" and the first four
// bytes of the SHA-256 of the sorted "name=digest" pairs, in hex.
std::string fullVersion();
std::string fullVersionOf(std::string_view manifest);

// Whether the base name of a core executable, lowercased, is an allowed name.
bool isAllowedCoreName(std::string_view baseName);

// ASCII lowercase, as the manifest and core names are compared.
std::string asciiLower(std::string_view s);

}  // namespace quillon
