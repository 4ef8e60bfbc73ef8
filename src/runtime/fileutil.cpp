#include "runtime/fileutil.h"

#include <aclapi.h>

#include <chrono>

#include "common/crypto.h"
#include "common/format.h"
#include "common/utf.h"
#include "win/error.h"
#include "win/handle.h"
#include "win/sid.h"

namespace quillon {

const Error errNotRegular("not a regular file");

namespace {

// A path for the Win32 calls. A NUL inside would silently cut the path
// short and name a different file, so it is refused.
Result<std::wstring> widePath(std::string_view op, const std::string& path) {
  if (path.find('\0') != std::string::npos) return fail(winError(strf("%.*s %s", static_cast<int>(op.size()), op.data(), quote(path).c_str()), ERROR_INVALID_NAME));
  return toWide(path);
}

Error opError(std::string_view op, const std::string& path, DWORD code) {
  return winError(strf("%.*s %s", static_cast<int>(op.size()), op.data(), path.c_str()), code);
}

}  // namespace

// ---------------------------------------------------------------------------
// readLimited

Result<fileData> readLimited(const std::string& path, int64_t limit) {
  auto w = widePath("open", path);
  if (!w) return fail(w.error());
  // The open follows links. Backup semantics lets a folder open so that it
  // is refused as "not a regular file" rather than with a puzzling access
  // error. If the path names a pipe, the anonymous quality of service keeps
  // its server from acting under the reader's identity.
  unique_handle f(CreateFileW(w->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr));
  if (!f) return fail(opError("open", path, GetLastError()));

  fileData out;
  SetLastError(0);
  const DWORD type = GetFileType(f.get());
  if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return fail(opError("stat", path, GetLastError()));
  if (type != FILE_TYPE_DISK) return fail(errNotRegular);

  BY_HANDLE_FILE_INFORMATION bhfi{};
  if (!GetFileInformationByHandle(f.get(), &bhfi)) return fail(opError("stat", path, GetLastError()));
  out.info.size = static_cast<int64_t>((static_cast<uint64_t>(bhfi.nFileSizeHigh) << 32) | bhfi.nFileSizeLow);
  out.info.modTime = fromFileTime(bhfi.ftLastWriteTime);
  out.info.regular = (bhfi.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
  if (!out.info.regular) return fail(errNotRegular);
  if (out.info.size > limit) return fail(strf("too large (%lld bytes)", static_cast<long long>(out.info.size)));

  // Read at most limit+1 bytes: one byte more than allowed tells that the
  // file grew after its size was taken.
  const uint64_t cap = static_cast<uint64_t>(limit) + 1;
  out.data.reserve(static_cast<std::size_t>(out.info.size));
  constexpr DWORD kChunk = 1 << 20;
  while (out.data.size() < cap) {
    const uint64_t want64 = cap - out.data.size();
    const DWORD want = want64 < kChunk ? static_cast<DWORD>(want64) : kChunk;
    const std::size_t have = out.data.size();
    out.data.resize(have + want);
    DWORD got = 0;
    if (!ReadFile(f.get(), out.data.data() + have, want, &got, nullptr)) {
      return fail(opError("read", path, GetLastError()));
    }
    out.data.resize(have + got);
    if (got == 0) break;
  }
  if (out.data.size() > static_cast<uint64_t>(limit)) return fail("too large");
  return out;
}

// ---------------------------------------------------------------------------
// replaceFile

namespace {

Error writeNewFile(const std::wstring& w, const std::string& path, std::string_view data) {
  unique_handle f(CreateFileW(w.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f) return opError("open", path, GetLastError());
  while (!data.empty()) {
    const DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD n = 0;
    if (!WriteFile(f.get(), data.data(), chunk, &n, nullptr)) return opError("write", path, GetLastError());
    if (n == 0) return opError("write", path, ERROR_WRITE_FAULT);
    data.remove_prefix(n);
  }
  // On disk before it replaces the old contents, so that a crash right
  // after the rename cannot leave an empty file in place of a good one.
  if (!FlushFileBuffers(f.get())) return opError("write", path, GetLastError());
  return Error();
}

int64_t unixNanosNow() {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  constexpr int64_t kUnixEpochAsFileTime = 116444736000000000LL;
  return (fromFileTime(ft) - kUnixEpochAsFileTime) * 100;
}

}  // namespace

Error replaceFile(const std::string& path, std::string_view data) {
  auto w = widePath("replace", path);
  if (!w) return w.error();
  const std::string tmp = path + ".new";
  const std::wstring wtmp = *w + L".new";

  // A stale temporary file from an interrupted earlier call is discarded,
  // never appended to.
  DeleteFileW(wtmp.c_str());
  if (Error e = writeNewFile(wtmp, tmp, data)) {
    DeleteFileW(wtmp.c_str());
    return e;
  }

  if (MoveFileExW(wtmp.c_str(), w->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return Error();

  // The target is locked (a running executable, an open database): it can
  // still be renamed, so move it aside and put the new file in its place.
  const std::string aside = strf("%s.old-%lld", path.c_str(), static_cast<long long>(unixNanosNow()));
  const std::wstring waside = toWide(aside);
  if (!MoveFileExW(w->c_str(), waside.c_str(), MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = GetLastError();
    DeleteFileW(wtmp.c_str());
    return winError(strf("rename %s %s", path.c_str(), aside.c_str()), code);
  }
  if (!MoveFileExW(wtmp.c_str(), w->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = GetLastError();
    MoveFileExW(waside.c_str(), w->c_str(), MOVEFILE_WRITE_THROUGH);
    DeleteFileW(wtmp.c_str());
    return winError(strf("rename %s %s", tmp.c_str(), path.c_str()), code);
  }
  if (!DeleteFileW(waside.c_str())) {
    // Still in use: the system deletes it at the next restart.
    MoveFileExW(waside.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
  }
  return Error();
}

std::string hexSum(std::string_view data) { return toHex(sha256(data)); }

// ---------------------------------------------------------------------------
// ensurePrivateDir

namespace {

bool isDir(DWORD attr) { return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY) != 0; }

Error mkdirAll(const std::wstring& w, const std::string& path, int depth) {
  const DWORD attr = GetFileAttributesW(w.c_str());
  if (isDir(attr)) return Error();
  if (attr != INVALID_FILE_ATTRIBUTES) return opError("mkdir", path, ERROR_ALREADY_EXISTS);
  if (depth > 512) return opError("mkdir", path, ERROR_FILENAME_EXCED_RANGE);

  // Make the parent first. A drive ("C:") or an empty parent ends the walk.
  std::wstring parent = w;
  while (!parent.empty() && (parent.back() == L'\\' || parent.back() == L'/')) parent.pop_back();
  const auto cut = parent.find_last_of(L"\\/");
  if (cut != std::wstring::npos) {
    parent.resize(cut);
    while (!parent.empty() && (parent.back() == L'\\' || parent.back() == L'/')) parent.pop_back();
    if (!parent.empty() && parent.back() != L':' && parent != w) {
      if (Error e = mkdirAll(parent, fromWide(parent), depth + 1)) return e;
    }
  }
  if (!CreateDirectoryW(w.c_str(), nullptr)) {
    const DWORD code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS && isDir(GetFileAttributesW(w.c_str()))) return Error();
    return opError("mkdir", path, code);
  }
  return Error();
}

}  // namespace

Result<std::string> privateDirSddl(const std::string& sid) {
  std::string text = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  if (!sid.empty() && sid != "S-1-5-18") {
    // The SID is placed inside descriptor text, so only the plain numeric
    // form may pass: anything else could add entries of its own.
    if (!isSidString(sid)) return fail(winError(strf("private folder SID %s", quote(sid).c_str()), ERROR_INVALID_SID));
    text += "(A;OICI;FA;;;" + sid + ")";
  }
  return text;
}

Error ensurePrivateDir(const std::string& path, const std::string& sid) {
  auto w = widePath("mkdir", path);
  if (!w) return w.error();
  if (Error e = mkdirAll(*w, path, 0)) return e;

  auto text = privateDirSddl(sid);
  if (!text) return text.error();
  auto sd = sddlToSecurityDescriptor(*text);
  if (!sd) return sd.error();
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd->get(), &present, &dacl, &defaulted)) return lastError("security descriptor");
  if (!present || dacl == nullptr) return winError("security descriptor", ERROR_OBJECT_NOT_FOUND);
  std::wstring target = *w;
  const DWORD rc = SetNamedSecurityInfoW(target.data(), SE_FILE_OBJECT,
                                         DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) return opError("set access list of", path, rc);
  return Error();
}

// ---------------------------------------------------------------------------
// removeTree

namespace {

void keepFirst(Error& first, Error e) {
  if (!first && e) first = std::move(e);
}

// Deletes a file; a read-only file loses that attribute first.
Error removeFile(const std::wstring& w, DWORD attr) {
  if (DeleteFileW(w.c_str())) return Error();
  DWORD code = GetLastError();
  if (code == ERROR_ACCESS_DENIED && (attr & FILE_ATTRIBUTE_READONLY) && !(attr & FILE_ATTRIBUTE_REPARSE_POINT)) {
    if (SetFileAttributesW(w.c_str(), attr & ~FILE_ATTRIBUTE_READONLY) && DeleteFileW(w.c_str())) return Error();
    code = GetLastError();
  }
  return opError("remove", fromWide(w), code);
}

Error removeEmptyDir(const std::wstring& w, DWORD attr) {
  if (RemoveDirectoryW(w.c_str())) return Error();
  DWORD code = GetLastError();
  if (code == ERROR_ACCESS_DENIED && (attr & FILE_ATTRIBUTE_READONLY) && !(attr & FILE_ATTRIBUTE_REPARSE_POINT)) {
    if (SetFileAttributesW(w.c_str(), attr & ~FILE_ATTRIBUTE_READONLY) && RemoveDirectoryW(w.c_str())) return Error();
    code = GetLastError();
  }
  return opError("remove", fromWide(w), code);
}

// A link (symbolic link, junction, any reparse point) is removed as itself:
// RemoveDirectoryW and DeleteFileW act on the link, not on its target.
Error removeLink(const std::wstring& w, DWORD attr) {
  return (attr & FILE_ATTRIBUTE_DIRECTORY) ? removeEmptyDir(w, attr) : removeFile(w, attr);
}

void removeEntry(const std::wstring& w, DWORD attr, Error& first, int depth) {
  if (attr & FILE_ATTRIBUTE_REPARSE_POINT) return keepFirst(first, removeLink(w, attr));
  if (!(attr & FILE_ATTRIBUTE_DIRECTORY)) return keepFirst(first, removeFile(w, attr));
  if (depth > 1024) return keepFirst(first, opError("remove", fromWide(w), ERROR_FILENAME_EXCED_RANGE));

  // Hold the folder open, without letting anyone delete or rename it, while
  // working inside it: it cannot be swapped for a link under our feet. The
  // open itself does not follow a link, and what it opened is checked again.
  unique_handle dir(CreateFileW(w.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!dir) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return;
    return keepFirst(first, opError("open", fromWide(w), code));
  }
  BY_HANDLE_FILE_INFORMATION bhfi{};
  if (!GetFileInformationByHandle(dir.get(), &bhfi)) return keepFirst(first, opError("stat", fromWide(w), GetLastError()));
  if ((bhfi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || !(bhfi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    dir.reset();
    return removeEntry(w, bhfi.dwFileAttributes, first, depth);
  }

  {
    WIN32_FIND_DATAW fd;
    const std::wstring pattern = w + L"\\*";
    unique_find find(FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0));
    if (!find) {
      const DWORD code = GetLastError();
      if (code != ERROR_FILE_NOT_FOUND) keepFirst(first, opError("list", fromWide(w), code));
    } else {
      do {
        const std::wstring_view name(fd.cFileName);
        if (name == L"." || name == L"..") continue;
        removeEntry(w + L"\\" + fd.cFileName, fd.dwFileAttributes, first, depth + 1);
      } while (FindNextFileW(find.get(), &fd));
      const DWORD code = GetLastError();
      if (code != ERROR_NO_MORE_FILES) keepFirst(first, opError("list", fromWide(w), code));
    }
  }
  dir.reset();
  keepFirst(first, removeEmptyDir(w, bhfi.dwFileAttributes));
}

}  // namespace

Error removeTree(const std::string& path) {
  auto w = widePath("remove", path);
  if (!w) return w.error();
  std::wstring p = *w;
  while (p.size() > 1 && (p.back() == L'\\' || p.back() == L'/') && p[p.size() - 2] != L':') p.pop_back();
  // The attributes of the name itself: a link is not followed here.
  const DWORD attr = GetFileAttributesW(p.c_str());
  if (attr == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return Error();
    return opError("remove", path, code);
  }
  Error first;
  removeEntry(p, attr, first, 0);
  return first;
}

}  // namespace quillon
