// File operations for files the helper does not trust or that others may be
// using: bounded reads of plain files only, atomic replacement that works
// even over a locked (running) file, content digests, private folders and
// a tree removal that never follows links.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace quillon {

// What readLimited saw of a file when it opened it.
struct fileInfo {
  int64_t size = 0;
  // Last write time in the system's file time units: 100-nanosecond
  // intervals since 1601-01-01 00:00:00 UTC (a FILETIME as one number).
  // toFileTime/fromFileTime convert.
  int64_t modTime = 0;
  // A plain file on a file system: not a folder, device, pipe or console.
  bool regular = false;
};

struct fileData {
  std::string data;
  fileInfo info;
};

inline int64_t fromFileTime(const FILETIME& ft) {
  return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}
inline FILETIME toFileTime(int64_t t) {
  const auto u = static_cast<uint64_t>(t);
  return FILETIME{static_cast<DWORD>(u & 0xffffffffu), static_cast<DWORD>(u >> 32)};
}

// Reads a whole plain file of at most `limit` bytes. The open follows
// links. Errors: the system's error as it comes; "not a regular file";
// "too large (N bytes)" when the size is above the limit; "too large" when
// the file grew past the limit while being read. A file of exactly `limit`
// bytes is accepted.
Result<fileData> readLimited(const std::string& path, int64_t limit);
extern const Error errNotRegular;

// Puts `data` in place of `path` so that a reader sees either the old or
// the new contents. Writes path+".new" (deleting a stale one first) and
// renames it over path; when path is locked (a running executable), moves
// it aside to path+".old-<nanoseconds since 1970>" first and deletes the
// aside file, or schedules its deletion at the next restart.
Error replaceFile(const std::string& path, std::string_view data);

// Lowercase hexadecimal SHA-256 of data (64 characters).
std::string hexSum(std::string_view data);

// The protected access list of a private folder: LocalSystem and the
// Administrators group, plus `sid` when it is neither empty nor
// "S-1-5-18"; every entry is inherited by files and subfolders.
// Fails for a `sid` that is not a SID string in standard form.
Result<std::string> privateDirSddl(const std::string& sid);

// Creates `path` with its missing parents and gives it the access list of
// privateDirSddl(sid), replacing whatever list it had.
Error ensurePrivateDir(const std::string& path, const std::string& sid);

// Removes a file or a folder with everything in it. Symbolic links,
// junctions and other reparse points are removed as themselves; what they
// point to is never entered or touched. A missing path is no error. Keeps
// going past entries it cannot remove and returns the first error.
Error removeTree(const std::string& path);

}  // namespace quillon
