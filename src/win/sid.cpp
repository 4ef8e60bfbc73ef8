/*
 * Converts SIDs and security descriptors to and from their string forms, and reads token
 * information. Results the system allocates are held in unique_local owners, which free them with
 * LocalFree. canonicalSid normalises text by converting it to a binary SID and back.
 */
#include "win/sid.h"

#include <aclapi.h>
#include <sddl.h>

#include <cstring>

#include "common/utf.h"
#include "win/error.h"

namespace quillon {

Result<std::string> sidToString(PSID sid) {
  // A null or malformed SID is reported as ERROR_INVALID_SID without calling the conversion.
  if (sid == nullptr || !IsValidSid(sid)) return fail(winError("ConvertSidToStringSid", ERROR_INVALID_SID));
  unique_local_wstr text;
  if (!ConvertSidToStringSidW(sid, text.put())) return fail(lastError("ConvertSidToStringSid"));
  return fromWide(text.get());
}

Result<unique_sid> stringToSid(std::string_view text) {
  unique_sid sid;
  // The wide text goes to the system through c_str(), which stops at the first NUL. So
  // "S-1-5-18\0junk" would otherwise convert as "S-1-5-18".
  if (text.find('\0') != std::string_view::npos) {
    return fail(winError("ConvertStringSidToSid", ERROR_INVALID_SID));
  }
  if (!ConvertStringSidToSidW(toWide(text).c_str(), sid.put())) return fail(lastError("ConvertStringSidToSid"));
  return sid;
}

// "s-1-5-18" and the alias "SY" both come out as "S-1-5-18". Only ASCII letters are upper-cased.
Result<std::string> canonicalSid(std::string_view text) {
  auto sid = stringToSid(text);
  if (!sid) return fail(sid.error());
  auto s = sidToString(sid->get());
  if (!s) return s;
  for (char& c : *s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// "S-1-5-18" passes. "S-1-" fails on the empty rest. "S-1-5--18" fails at the second hyphen
// because no digit came before it. "S-1-5-" fails because it ends without a digit.
bool isSidString(std::string_view text) {
  if (!text.starts_with("S-1-")) return false;
  std::string_view rest = text.substr(4);
  if (rest.empty()) return false;
  bool digit = false;
  for (char c : rest) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '-' && digit) {
      digit = false;
    } else {
      return false;
    }
  }
  return digit;
}

// Starts at 256 bytes and grows to the size the system asks for when that is larger, otherwise
// doubles. After 8 attempts it gives ERROR_INSUFFICIENT_BUFFER. On success the buffer is cut to
// the reported size.
Result<std::vector<std::uint8_t>> tokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS cls) {
  std::vector<std::uint8_t> buf(256);
  for (int attempt = 0; attempt < 8; ++attempt) {
    DWORD need = 0;
    if (GetTokenInformation(token, cls, buf.data(), static_cast<DWORD>(buf.size()), &need)) {
      buf.resize(need ? need : buf.size());
      return buf;
    }
    const DWORD code = GetLastError();
    if (code != ERROR_INSUFFICIENT_BUFFER && code != ERROR_MORE_DATA) return fail(winError("GetTokenInformation", code));
    buf.resize(need > buf.size() ? need : buf.size() * 2);
  }
  return fail(winError("GetTokenInformation", ERROR_INSUFFICIENT_BUFFER));
}

Result<std::string> tokenUserSid(HANDLE token) {
  auto buf = tokenInformation(token, TokenUser);
  if (!buf) return fail(buf.error());
  // The size check guards the memcpy. The copied Sid pointer points into buf, which stays alive
  // until sidToString returns.
  if (buf->size() < sizeof(TOKEN_USER)) return fail(winError("GetTokenInformation", ERROR_INVALID_DATA));
  TOKEN_USER user;
  std::memcpy(&user, buf->data(), sizeof user);
  return sidToString(user.User.Sid);
}

// Only for classes whose whole value is one DWORD; a larger value fails the call.
Result<DWORD> tokenDword(HANDLE token, TOKEN_INFORMATION_CLASS cls) {
  DWORD value = 0;
  DWORD got = 0;
  if (!GetTokenInformation(token, cls, &value, sizeof value, &got)) return fail(lastError("GetTokenInformation"));
  return value;
}

Result<unique_sd> sddlToSecurityDescriptor(std::string_view sddl) {
  unique_sd sd;
  // Rejected for the same reason as in stringToSid: c_str() would cut the text at the NUL.
  if (sddl.find('\0') != std::string_view::npos) return fail(winError("security descriptor", ERROR_INVALID_PARAMETER));
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(toWide(sddl).c_str(), SDDL_REVISION_1, sd.put(),
                                                            nullptr)) {
    return fail(lastError("security descriptor"));
  }
  return sd;
}

Result<std::string> securityDescriptorToSddl(PSECURITY_DESCRIPTOR sd, SECURITY_INFORMATION info) {
  unique_local_wstr text;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, info, text.put(), nullptr)) {
    return fail(lastError("security descriptor text"));
  }
  return fromWide(text.get());
}

// dacl points into sd and is not freed separately. Only the DACL part is turned into text.
Result<std::string> fileDaclSddl(const std::string& path) {
  unique_sd sd;
  PACL dacl = nullptr;
  const DWORD rc = GetNamedSecurityInfoW(toWide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, &dacl, nullptr, sd.put());
  if (rc != ERROR_SUCCESS) return fail(winError("GetNamedSecurityInfo", rc));
  return securityDescriptorToSddl(sd.get(), DACL_SECURITY_INFORMATION);
}

}  // namespace quillon
