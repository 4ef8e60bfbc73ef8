// One end of a connected named pipe instance, with overlapped I/O so that a
// read can carry a deadline and a close from another thread wakes a read or
// write that is pending on it. Used for the helper's accepted connections
// and for clients (the diagnostics client, tests).
#pragma once

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "pipe/stream.h"
#include "win/handle.h"

namespace quillon {

// A read or write on a connection that has been closed (also one that was
// pending when the close came).
extern const Error errConnClosed;
// A read that passed its deadline; wrapped as "read <pipe>: i/o timeout".
extern const Error errReadTimeout;

class pipeConn : public ByteReader, public ByteWriter {
 public:
  using clock = std::chrono::steady_clock;

  // Takes an open pipe handle made with FILE_FLAG_OVERLAPPED. `name` is the
  // pipe's path, used in error texts.
  pipeConn(unique_handle pipe, std::string name);
  ~pipeConn() override;
  pipeConn(const pipeConn&) = delete;
  pipeConn& operator=(const pipeConn&) = delete;

  // The handle of the pipe instance; nullptr once closed.
  HANDLE handle() const { return pipe_.get(); }
  const std::string& name() const { return name_; }

  // Reads at most n bytes (at least one). A client that closed its end gives
  // errEndOfStream. At most one read at a time.
  Result<std::size_t> read(char* buf, std::size_t n) override;

  // Writes all of `data` (one WriteFile for a whole message). No time-out,
  // but a close from another thread ends the wait. At most one write at a
  // time; a read and a write may run side by side.
  Error write(std::string_view data) override;

  // Reads that begin or are pending after `deadline` fail with
  // errReadTimeout; nullopt removes the deadline.
  void setReadDeadline(std::optional<clock::time_point> deadline);

  // Wakes pending operations (they fail with errConnClosed), waits for them
  // to return and closes the handle. Safe to call more than once and from
  // any thread.
  void close();

 private:
  bool enter();
  void leave();
  // Waits for an overlapped operation; `limit` is nullopt for no time-out.
  // Returns the byte count or the error.
  Result<DWORD> finish(OVERLAPPED& ov, std::optional<clock::time_point> limit, bool isRead);

  unique_handle pipe_;
  std::string name_;
  unique_handle closeEv_;  // set by close()
  unique_handle readEv_;
  unique_handle writeEv_;
  std::mutex mu_;
  std::condition_variable idle_;
  int busy_ = 0;
  bool closed_ = false;
  std::optional<clock::time_point> deadline_;
};

// Opens a client connection to a pipe server, waiting up to `wait` while
// every instance is busy. The client allows impersonation (the helper
// identifies its clients that way).
Result<std::unique_ptr<pipeConn>> dialPipe(const std::string& name, std::chrono::milliseconds wait);

}  // namespace quillon
