// The server side of the helper's named pipe: instances in byte mode with
// 65,536-byte buffers and a security descriptor, an exclusive first
// instance, remote clients refused, and an accept that a close from another
// thread wakes.
#pragma once

#include <windows.h>

#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>

#include "pipe/conn.h"
#include "win/handle.h"

namespace quillon {

// accept() on a listener that has been closed.
extern const Error errListenerClosed;

inline constexpr DWORD pipeBufferSize = 65536;

class pipeListener {
 public:
  // Creates the first instance of `name` exclusively, protected by the
  // descriptor in `sddl`. The error is the system's, without context.
  static Result<std::unique_ptr<pipeListener>> listen(const std::string& name, const std::string& sddl);

  ~pipeListener();
  pipeListener(const pipeListener&) = delete;
  pipeListener& operator=(const pipeListener&) = delete;

  // Waits for the next client. Fails with errListenerClosed once close() has
  // been called (also when it comes during the wait). One caller at a time.
  Result<std::unique_ptr<pipeConn>> accept();

  // Stops accepting: a pending accept returns errListenerClosed and the
  // waiting instance is closed, so new clients cannot connect. Connections
  // already accepted stay open. Safe to call more than once.
  void close();

  const std::string& name() const { return name_; }

 private:
  pipeListener(std::string name, std::wstring wname, unique_sd sd);
  Result<unique_handle> newInstance(bool first);

  std::string name_;
  std::wstring wname_;
  unique_sd sd_;
  unique_handle next_;     // the instance waiting for the next client
  unique_handle connEv_;   // completion of ConnectNamedPipe
  unique_handle closeEv_;  // set by close()
  std::mutex mu_;
  std::condition_variable idle_;
  bool accepting_ = false;
  bool closed_ = false;
};

}  // namespace quillon
