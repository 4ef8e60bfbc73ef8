// The pure decisions of request dispatch and start admission: who may start
// cores, who owns the current core, and whether a start request's paths are
// acceptable. Nothing here touches the system, so every rule is tested
// directly with the identities that cannot be produced on a test machine.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "common/error.h"
#include "pipe/protocol.h"

namespace quillon {

// The account that owns every core.
inline constexpr std::string_view localSystemSID = "S-1-5-18";

// A client may start cores when it is elevated, or an administrator, or its
// SID in upper case is in `allowedUsers` (which holds upper-case SIDs).
bool mayStartCores(bool elevated, bool admin, std::string_view sid, const std::set<std::string>& allowedUsers);

// A client owns a core when its SID equals the core's SID byte for byte;
// LocalSystem owns every core.
bool ownsCore(std::string_view clientSID, std::string_view coreSID);

// The refusal sent to a client that fails the authorization rule.
extern const char* const notAuthorizedText;

extern const Error errPathsNotAbsolute;      // "paths must be absolute"
extern const Error errUnexpectedCoreName;    // "unexpected core binary name"
extern const Error errConfigOutsideHome;     // "config must be inside home"

// Checks a start request's paths without touching any file: all three
// absolute, an allowed core file name, and the configuration directly
// inside the home folder.
Error validateStart(const request& r);

// Absolute in the Windows sense: a drive letter, a colon and a separator,
// or two leading separators (a UNC or device path).
bool isAbsoluteWindowsPath(std::string_view p);

// Lexical cleaning of a Windows path: repeated separators collapsed, "."
// elements removed, ".." elements resolved (never above the volume),
// trailing separators removed. Separators come out as backslashes.
std::string cleanWindowsPath(std::string_view p);

}  // namespace quillon
