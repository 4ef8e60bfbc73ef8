// Sends the process's standard error to a file while alive, so tests can
// read what was written there.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace quillon::test {

class StderrCapture {
 public:
  explicit StderrCapture(std::filesystem::path file) : file_(std::move(file)) {
#ifdef _WIN32
    saved_ = GetStdHandle(STD_ERROR_HANDLE);
    h_ = CreateFileW(file_.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
    SetStdHandle(STD_ERROR_HANDLE, h_);
#else
    saved_ = dup(2);
    const int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
#endif
  }
  ~StderrCapture() { restore(); }

  // Restores standard error and returns what was captured.
  std::string finish() {
    restore();
    std::ifstream f(file_, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  void restore() {
    if (done_) return;
    done_ = true;
#ifdef _WIN32
    SetStdHandle(STD_ERROR_HANDLE, saved_);
    CloseHandle(h_);
#else
    dup2(saved_, 2);
    close(saved_);
#endif
  }
  std::filesystem::path file_;
  bool done_ = false;
#ifdef _WIN32
  HANDLE saved_ = nullptr;
  HANDLE h_ = nullptr;
#else
  int saved_ = -1;
#endif
};

}  // namespace quillon::test
