// The allowed-users file: the accounts an administrator allowed to start
// cores, one canonical upper-case SID per line in "allowed-users.txt" of
// the root folder, lines sorted by byte value and each ended by CR LF.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "common/error.h"

namespace quillon {

inline constexpr const char* allowedUsersFileName = "allowed-users.txt";

// Reads root\allowed-users.txt. Never fails: an unreadable file is an empty
// set, and lines that are not SIDs are dropped one by one. Each SID is
// stored in canonical upper-case form, whatever form the file had.
std::set<std::string> readAllowedUsers(const std::string& root);

// The set that the text of an allowed-users file describes.
std::set<std::string> parseAllowedUsers(std::string_view text);

// The file's bytes for a set (an empty set is a lone CR LF).
std::string formatAllowedUsers(const std::set<std::string>& sids);

// Replaces root\allowed-users.txt with the set, atomically.
Error writeAllowedUsers(const std::string& root, const std::set<std::string>& sids);

}  // namespace quillon
