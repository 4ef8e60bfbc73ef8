#include "runtime/fileutil.h"

#include <aclapi.h>

#include <chrono>
#include <vector>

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
  // Pipes, consoles, character devices and whatever the system cannot
  // name are no plain files.
  if (GetFileType(f.get()) != FILE_TYPE_DISK) return fail(errNotRegular);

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

  // A folder in the file's place would otherwise be moved aside (and lost
  // at the next restart) to make room for the file.
  const DWORD attr = GetFileAttributesW(w->c_str());
  if (attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY)) {
    return Error(strf("replace %s: is a directory", path.c_str()));
  }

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
  // The access list is built before anything is created, so that a bad SID
  // leaves no folder behind.
  auto text = privateDirSddl(sid);
  if (!text) return text.error();
  if (Error e = mkdirAll(*w, path, 0)) return e;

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
  if (GetLastError() == ERROR_FILE_NOT_FOUND) return Error();
  DWORD code = GetLastError();
  if (code == ERROR_ACCESS_DENIED && (attr & FILE_ATTRIBUTE_READONLY) && !(attr & FILE_ATTRIBUTE_REPARSE_POINT)) {
    if (SetFileAttributesW(w.c_str(), attr & ~FILE_ATTRIBUTE_READONLY) && DeleteFileW(w.c_str())) return Error();
    code = GetLastError();
  }
  return opError("remove", fromWide(w), code);
}

// Deletes what `h` refers to (an empty folder or a link), through the
// handle. A read-only attribute is cleared first when it is in the way.
Error deleteByHandle(HANDLE h, const std::wstring& w, DWORD attr) {
  FILE_DISPOSITION_INFO del{TRUE};
  if (SetFileInformationByHandle(h, FileDispositionInfo, &del, sizeof del)) return Error();
  DWORD code = GetLastError();
  if (code == ERROR_ACCESS_DENIED && (attr & FILE_ATTRIBUTE_READONLY)) {
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = (attr & ~FILE_ATTRIBUTE_READONLY) | FILE_ATTRIBUTE_NORMAL;
    if (attr & FILE_ATTRIBUTE_DIRECTORY) basic.FileAttributes &= ~FILE_ATTRIBUTE_NORMAL;
    if (SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic) &&
        SetFileInformationByHandle(h, FileDispositionInfo, &del, sizeof del)) {
      return Error();
    }
    code = GetLastError();
  }
  return opError("remove", fromWide(w), code);
}

// A link (symbolic link, junction, any reparse point) is removed as itself.
// It is opened without following it, the handle is checked to be the link
// and not what it points to, and the deletion goes through that handle, so
// it can only ever act on the link. A system that hands out the target
// instead (some compatibility layers do) gets an error, and the target is
// left alone.
Error removeLink(const std::wstring& w) {
  unique_handle h(CreateFileW(w.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return Error();
    return opError("remove", fromWide(w), code);
  }
  BY_HANDLE_FILE_INFORMATION bhfi{};
  if (!GetFileInformationByHandle(h.get(), &bhfi)) return opError("remove", fromWide(w), GetLastError());
  if (!(bhfi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return Error(strf("remove %s: the system opened the link's target instead of the link; link left in place",
                      fromWide(w).c_str()));
  }
  return deleteByHandle(h.get(), w, bhfi.dwFileAttributes);
}

void removeEntry(const std::wstring& w, DWORD attr, Error& first, int depth) {
  if (attr & FILE_ATTRIBUTE_REPARSE_POINT) return keepFirst(first, removeLink(w));
  if (!(attr & FILE_ATTRIBUTE_DIRECTORY)) return keepFirst(first, removeFile(w, attr));
  if (depth > 1024) return keepFirst(first, opError("remove", fromWide(w), ERROR_FILENAME_EXCED_RANGE));

  // Hold the folder open, without letting anyone else delete or rename it,
  // while working inside it, and delete it through the same handle at the
  // end: it cannot be swapped for a link under our feet. The open itself
  // does not follow a link, and what it opened is checked again.
  unique_handle dir(CreateFileW(w.c_str(), DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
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

  // List through the held handle (a second open of the folder would clash
  // with it), collecting everything before removing anything.
  struct entry {
    std::wstring name;
    DWORD attr;
  };
  std::vector<entry> entries;
  {
    std::vector<unsigned long long> buf(64 * 1024 / sizeof(unsigned long long));  // 8-byte aligned
    FILE_INFO_BY_HANDLE_CLASS cls = FileFullDirectoryRestartInfo;
    for (;;) {
      if (!GetFileInformationByHandleEx(dir.get(), cls, buf.data(),
                                        static_cast<DWORD>(buf.size() * sizeof(buf[0])))) {
        const DWORD code = GetLastError();
        if (code != ERROR_NO_MORE_FILES && code != ERROR_FILE_NOT_FOUND) {
          keepFirst(first, opError("list", fromWide(w), code));
        }
        break;
      }
      cls = FileFullDirectoryInfo;
      const auto* base = reinterpret_cast<const unsigned char*>(buf.data());
      for (std::size_t off = 0;;) {
        const auto* e = reinterpret_cast<const FILE_FULL_DIR_INFO*>(base + off);
        const std::wstring_view name(e->FileName, e->FileNameLength / sizeof(wchar_t));
        if (name != L"." && name != L"..") entries.push_back(entry{std::wstring(name), e->FileAttributes});
        if (e->NextEntryOffset == 0) break;
        off += e->NextEntryOffset;
      }
    }
  }
  for (const entry& e : entries) removeEntry(w + L"\\" + e.name, e.attr, first, depth + 1);
  keepFirst(first, deleteByHandle(dir.get(), w, bhfi.dwFileAttributes));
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
