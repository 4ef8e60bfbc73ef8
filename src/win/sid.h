// SIDs, tokens and security descriptors in their string forms.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "win/handle.h"

namespace quillon {

// The standard string form ("S-1-5-18") of a SID.
Result<std::string> sidToString(PSID sid);

// A SID from any string the system's conversion accepts ("S-1-5-18",
// "s-1-5-18", "SY"). The memory belongs to the returned owner.
Result<unique_sid> stringToSid(std::string_view text);

// The canonical, upper-case string form of any accepted SID string.
Result<std::string> canonicalSid(std::string_view text);

// True when `text` has the shape of a SID string in standard form:
// "S-1-" followed by decimal numbers separated by single hyphens. Nothing
// else (no SDDL aliases, no other characters) passes; used wherever a SID
// string is placed inside a larger text such as a descriptor.
bool isSidString(std::string_view text);

// The whole information of `cls` from a token, in a buffer grown as the
// system asks.
Result<std::vector<std::uint8_t>> tokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS cls);

// The user SID of a token as a string.
Result<std::string> tokenUserSid(HANDLE token);

// A 32-bit token information value (elevation, elevation type, level).
Result<DWORD> tokenDword(HANDLE token, TOKEN_INFORMATION_CLASS cls);

// A security descriptor from SDDL text.
Result<unique_sd> sddlToSecurityDescriptor(std::string_view sddl);

// The SDDL text of the parts of a descriptor named by `info`
// (for instance DACL_SECURITY_INFORMATION).
Result<std::string> securityDescriptorToSddl(PSECURITY_DESCRIPTOR sd, SECURITY_INFORMATION info);

// The access list of a file or folder as SDDL ("D:P(A;...)...").
Result<std::string> fileDaclSddl(const std::string& path);

}  // namespace quillon
