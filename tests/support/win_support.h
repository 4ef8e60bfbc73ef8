// Shared helpers of the Windows tests: temporary folders, the helper
// process, handle counts.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "win/handle.h"

namespace quillon::testing {

// A fresh, empty folder under the temporary folder, removed (without
// following links) when the object goes.
class tempDir {
 public:
  tempDir();
  ~tempDir();
  tempDir(const tempDir&) = delete;
  tempDir& operator=(const tempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "\\" + name; }

 private:
  std::string path_;
};

// A unique name with a prefix, for pipes and files.
std::string uniqueName(const std::string& prefix);

// A path in the build tree as CMake gives it, as the test sees it (under
// Wine, host paths are on drive Z:).
std::string buildPath(const std::string& hostPath);

// One command-line argument, quoted when it holds blanks or quotes.
std::wstring quoteArg(const std::string& a);

// The Windows path of the quillon-testproc helper executable.
std::string testprocPath();

struct child {
  unique_handle process;
  unique_handle thread;
  DWORD pid = 0;
};

// Starts `exe` with the arguments (quoted as needed). `flags` are creation
// flags such as CREATE_SUSPENDED. Fails the calling test when it cannot.
child spawn(const std::string& exe, const std::vector<std::string>& args, DWORD flags = 0);

// True when the process ends within `ms`.
bool waitExit(HANDLE process, DWORD ms);

// The number of handles this process holds (under Wine, where
// GetProcessHandleCount always says 0, by probing the handle values). The first call makes the
// thread runtime create the objects it keeps for the process's life, and
// every call waits briefly for the count to settle, so that a difference
// between two counts means handles that stay open.
DWORD handleCount();

// The number of handles another process holds, found by duplicating every
// small handle value out of it (Wine's GetProcessHandleCount always reports
// 0); -1 when the process cannot be opened for that.
long handleCountOf(DWORD pid);

void writeFileBytes(const std::string& path, const std::string& data);
std::string readFileBytes(const std::string& path);
bool exists(const std::string& path);

}  // namespace quillon::testing
