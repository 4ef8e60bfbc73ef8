/*
 * Implements the process-wide logger over a native file handle or descriptor, chosen per platform
 * behind a few small wrappers. A single Sink, guarded by its mutex, records whether lines go to
 * the log file, to standard error or to both. emit builds the timestamped line and writes it under
 * that lock. setupLog creates the folder, rotates an oversized helper.log, opens it for append and
 * installs it in the Sink, returning a closer; logToStderr goes back to standard error only.
 */
#include "common/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include "common/format.h"

#ifdef _WIN32
#include <windows.h>
#include "common/utf.h"
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace quillon {
namespace {

#ifdef _WIN32
using NativeFile = HANDLE;
const char kSep = '\\';
const NativeFile kNoFile = INVALID_HANDLE_VALUE;

NativeFile stderrFile() { return GetStdHandle(STD_ERROR_HANDLE); }

// WriteFile takes a DWORD length, so each write is capped at 0x40000000 bytes and repeated until
// everything is written; a failed or zero-byte write returns false.
bool writeAll(NativeFile f, std::string_view s) {
  if (f == nullptr || f == INVALID_HANDLE_VALUE) return false;
  while (!s.empty()) {
    DWORD n = 0;
    const DWORD chunk = s.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(s.size());
    if (!WriteFile(f, s.data(), chunk, &n, nullptr) || n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

// FILE_APPEND_DATA puts each write at the end, OPEN_ALWAYS creates a missing file, and the sharing
// flags let other processes read, rename or delete the file while it is open.
NativeFile openAppend(const std::string& path) {
  return CreateFileW(toWide(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

void closeFile(NativeFile f) { CloseHandle(f); }

bool replaceRename(const std::string& from, const std::string& to) {
  return MoveFileExW(toWide(from).c_str(), toWide(to).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

std::filesystem::path fsPath(const std::string& s) { return std::filesystem::path(toWide(s)); }

void localTime(std::time_t t, std::tm& out) { localtime_s(&out, &t); }
#else
using NativeFile = int;
const char kSep = '/';
const NativeFile kNoFile = -1;

NativeFile stderrFile() { return 2; }

bool writeAll(NativeFile f, std::string_view s) {
  if (f < 0) return false;
  while (!s.empty()) {
    const ssize_t n = ::write(f, s.data(), s.size());
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// O_APPEND puts each write at the end; O_CREAT with mode 0644 creates a missing file.
NativeFile openAppend(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

void closeFile(NativeFile f) { ::close(f); }

bool replaceRename(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0;
}

std::filesystem::path fsPath(const std::string& s) { return std::filesystem::path(s); }

void localTime(std::time_t t, std::tm& out) { localtime_r(&t, &out); }
#endif

struct Sink {
  std::mutex mu;
  NativeFile file = kNoFile;  // the log file, when one is set up
  bool toFile = false;        // lines go to `file` (and are lost once it is closed)
  bool toStderr = true;
};

Sink& sink() {
  static Sink* s = new Sink();  // never destroyed: threads may log during exit
  return *s;
}

// A missing newline is added so each call yields exactly one line; the line is built before the
// lock is taken, which keeps the locked section to the writes.
void emit(std::string_view message) {
  std::string line = logPrefixNow();
  line.append(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  Sink& s = sink();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.toFile) {
    // In a console run the file comes first; a line that could not reach the
    // file is not written to standard error either.
    if (!writeAll(s.file, line)) return;
  }
  if (s.toStderr) writeAll(stderrFile(), line);
}

}  // namespace

// tm_year counts from 1900 and tm_mon from 0, hence the additions; e.g. December 2026 is tm_year
// 126, tm_mon 11.
std::string logPrefixNow() {
  std::tm tm{};
  localTime(std::time(nullptr), tm);
  return strf("%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
              tm.tm_min, tm.tm_sec);
}

void logLine(std::string_view message) { emit(message); }

void logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string m = vstrf(fmt, ap);
  va_end(ap);
  emit(m);
}

void logFatalf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string m = vstrf(fmt, ap);
  va_end(ap);
  emit(m);
  // _Exit skips static destructors and atexit handlers, so the process ends right after the line
  // is written.
  std::_Exit(1);
}

void logToStderr() {
  Sink& s = sink();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.file != kNoFile) closeFile(s.file);
  s.file = kNoFile;
  s.toFile = false;
  s.toStderr = true;
}

std::function<void()> setupLog(const std::string& dir, bool console) {
  Sink& s = sink();
  // The fallback captures s and console by reference and is only called before setupLog returns.
  // In a console run it keeps lines on standard error; in a service run it leaves the Sink
  // unchanged.
  auto fallback = [&]() -> std::function<void()> {
    if (console) {
      std::lock_guard<std::mutex> lock(s.mu);
      s.toFile = false;
      s.toStderr = true;
    }
    return [] {};
  };

  std::error_code ec;
  std::filesystem::create_directories(fsPath(dir), ec);
  if (ec) return fallback();

  std::string path = dir;
  // A separator is added only when dir does not already end in either slash.
  if (!path.empty() && path.back() != '/' && path.back() != '\\') path += kSep;
  path += "helper.log";
  // file_size sets ec when no log exists yet, which skips rotation; e.g. a 5 MB file exceeds
  // 4,194,304 bytes and is renamed to helper.log.1, replacing any older one.
  const auto size = std::filesystem::file_size(fsPath(path), ec);
  if (!ec && static_cast<long long>(size) > logRotateSize) {
    // A failed rename is not fatal: the program keeps appending to the big file.
    replaceRename(path, path + ".1");
  }

  NativeFile f = openAppend(path);
  if (f == kNoFile) return fallback();

  {
    std::lock_guard<std::mutex> lock(s.mu);
    // A file opened by an earlier setupLog is closed before the new one is installed.
    if (s.file != kNoFile) closeFile(s.file);
    s.file = f;
    s.toFile = true;
    s.toStderr = console;
  }
  // The closer closes only the handle it opened, and only while the Sink still holds it, so a
  // closer from an older setupLog does not close a newer file.
  return [f] {
    Sink& sk = sink();
    std::lock_guard<std::mutex> lock(sk.mu);
    if (sk.file == f) {
      closeFile(f);
      sk.file = kNoFile;  // toFile stays set: later lines are dropped
    }
  };
}

}  // namespace quillon
