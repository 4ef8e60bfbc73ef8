/*
 * Implements named-pipe connections with overlapped I/O, so a read can time out and a close from
 * another thread interrupts pending I/O. Each read and write is bracketed by enter and leave,
 * which count busy operations under the mutex. close sets the close event, waits for that count to
 * reach zero and only then releases the handle. read and write issue overlapped calls on their own
 * manual-reset events and pass them to finish, which waits on both the operation and the close
 * event. dialPipe opens the client end and retries briefly.
 */
#include "pipe/conn.h"

#include <algorithm>
#include <thread>

#include "common/utf.h"
#include "win/error.h"

namespace quillon {

const Error errConnClosed("use of closed pipe connection");
const Error errReadTimeout("i/o timeout");

namespace {

unique_handle newEvent() { return unique_handle(CreateEventW(nullptr, TRUE, FALSE, nullptr)); }

// What a read sees when the other end has gone away cleanly.
bool isEndOfStream(DWORD code) {
  return code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED || code == ERROR_NO_DATA ||
         code == ERROR_HANDLE_EOF;
}

// Caps one ReadFile or WriteFile at 1 GiB so the length fits a DWORD; write loops over the rest.
constexpr std::size_t maxChunk = 1u << 30;

}  // namespace

pipeConn::pipeConn(unique_handle pipe, std::string name)
    : pipe_(std::move(pipe)), name_(std::move(name)), closeEv_(newEvent()), readEv_(newEvent()),
      writeEv_(newEvent()) {}

pipeConn::~pipeConn() { close(); }

bool pipeConn::enter() {
  std::lock_guard<std::mutex> lock(mu_);
  // A failed event creation also refuses entry, so finish never waits on a null handle.
  if (closed_ || !pipe_ || !closeEv_ || !readEv_ || !writeEv_) return false;
  ++busy_;
  return true;
}

void pipeConn::leave() {
  std::lock_guard<std::mutex> lock(mu_);
  if (--busy_ == 0) idle_.notify_all();
}

void pipeConn::setReadDeadline(std::optional<clock::time_point> deadline) {
  std::lock_guard<std::mutex> lock(mu_);
  deadline_ = deadline;
}

void pipeConn::close() {
  std::unique_lock<std::mutex> lock(mu_);
  if (!closed_) {
    closed_ = true;
    if (closeEv_) SetEvent(closeEv_.get());
  }
  // Pending operations see the event, cancel their I/O and leave; the
  // handle is closed only when nobody uses it any more.
  idle_.wait(lock, [&] { return busy_ == 0; });
  pipe_.reset();
}

Result<DWORD> pipeConn::finish(OVERLAPPED& ov, std::optional<clock::time_point> limit, bool isRead) {
  HANDLE waits[2] = {ov.hEvent, closeEv_.get()};
  DWORD timeout = INFINITE;
  if (limit) {
    // Rounded up, so a deadline 0.4 ms away waits 1 ms instead of 0. A passed deadline polls with
    // 0, and the cap keeps the value below INFINITE.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*limit - clock::now()).count();
    timeout = left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left, 0x7FFFFFFF));
  }
  const DWORD w = WaitForMultipleObjects(2, waits, FALSE, timeout);
  const DWORD waitCode = w == WAIT_FAILED ? GetLastError() : 0;
  if (w != WAIT_OBJECT_0) {
    // Closed, timed out or the wait failed: cancel, then wait for the
    // operation to settle, since the system still owns `ov` and the buffer.
    CancelIoEx(pipe_.get(), &ov);
  }
  DWORD got = 0;
  // Passing TRUE blocks until a cancelled operation has really finished, so `ov` and the buffer
  // can be released afterwards.
  const bool ok = GetOverlappedResult(pipe_.get(), &ov, &got, TRUE);
  const DWORD code = ok ? 0 : GetLastError();
  // An operation that completed in the same moment as the cancel keeps its data.
  if (ok && (w == WAIT_OBJECT_0 || got > 0)) return got;
  if (w == WAIT_OBJECT_0 + 1) return fail(errConnClosed);
  if (w == WAIT_TIMEOUT) return fail(Error::wrap("read " + name_ + ": ", errReadTimeout));
  if (w == WAIT_FAILED) return fail(winError(isRead ? "read wait" : "write wait", waitCode));
  if (isRead && isEndOfStream(code)) return fail(errEndOfStream);
  return fail(winError((isRead ? "read " : "write ") + name_, code));
}

Result<std::size_t> pipeConn::read(char* buf, std::size_t n) {
  if (n == 0) return std::size_t{0};
  if (!enter()) return fail(errConnClosed);
  std::optional<clock::time_point> limit;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The deadline is read once. A setReadDeadline call during this read does not change its
    // limit.
    limit = deadline_;
  }
  Result<std::size_t> result = fail(errConnClosed);
  while (true) {
    if (limit && clock::now() >= *limit) {
      result = fail(Error::wrap("read " + name_ + ": ", errReadTimeout));
      break;
    }
    // The events are manual-reset, so a signal left by the previous operation must be cleared
    // first.
    ResetEvent(readEv_.get());
    OVERLAPPED ov{};
    ov.hEvent = readEv_.get();
    const DWORD chunk = static_cast<DWORD>(std::min(n, maxChunk));
    if (!ReadFile(pipe_.get(), buf, chunk, nullptr, &ov)) {
      const DWORD code = GetLastError();
      if (code != ERROR_IO_PENDING) {
        result = isEndOfStream(code) ? fail(errEndOfStream) : fail(winError("read " + name_, code));
        break;
      }
    }
    auto got = finish(ov, limit, true);
    if (!got) {
      result = fail(got.error());
      break;
    }
    if (*got > 0) {
      result = static_cast<std::size_t>(*got);
      break;
    }
    // A zero-byte write by the peer: nothing to hand on, read again.
  }
  leave();
  return result;
}

Error pipeConn::write(std::string_view data) {
  if (!enter()) return errConnClosed;
  Error err;
  while (!data.empty()) {
    ResetEvent(writeEv_.get());
    OVERLAPPED ov{};
    ov.hEvent = writeEv_.get();
    const DWORD chunk = static_cast<DWORD>(std::min(data.size(), maxChunk));
    if (!WriteFile(pipe_.get(), data.data(), chunk, nullptr, &ov)) {
      const DWORD code = GetLastError();
      if (code != ERROR_IO_PENDING) {
        err = winError("write " + name_, code);
        break;
      }
    }
    auto got = finish(ov, std::nullopt, false);
    if (!got) {
      err = got.error();
      break;
    }
    // A zero-byte completion would otherwise loop forever without shrinking `data`.
    if (*got == 0) {
      err = Error("write " + name_ + ": no progress");
      break;
    }
    data.remove_prefix(*got);
  }
  leave();
  return err;
}

Result<std::unique_ptr<pipeConn>> dialPipe(const std::string& name, std::chrono::milliseconds wait) {
  const std::wstring wname = toWide(name);
  // The deadline is fixed once, so all retries share one `wait` budget.
  const auto until = pipeConn::clock::now() + wait;
  while (true) {
    unique_handle h(CreateFileW(wname.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IMPERSONATION, nullptr));
    if (h) return std::make_unique<pipeConn>(std::move(h), name);
    const DWORD code = GetLastError();
    // Every instance busy, or the server between two instances: try again
    // for a while.
    const bool retry = code == ERROR_PIPE_BUSY || code == ERROR_FILE_NOT_FOUND;
    if (!retry || pipeConn::clock::now() >= until) return fail(winError("open " + name, code));
    // A 10 ms pause between attempts, so a 1 s wait makes at most about a hundred tries.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace quillon
