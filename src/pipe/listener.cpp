#include "pipe/listener.h"

#include <sddl.h>

#include "common/utf.h"
#include "win/error.h"

namespace quillon {

const Error errListenerClosed("use of closed pipe listener");

pipeListener::pipeListener(std::string name, std::wstring wname, unique_sd sd)
    : name_(std::move(name)), wname_(std::move(wname)), sd_(std::move(sd)),
      connEv_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), closeEv_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

pipeListener::~pipeListener() { close(); }

Result<unique_handle> pipeListener::newInstance(bool first) {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof(sa);
  sa.lpSecurityDescriptor = sd_.get();
  sa.bInheritHandle = FALSE;
  DWORD open = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
  // Only the first instance is exclusive: while another process owns an
  // instance of this name, listening fails instead of sharing the name.
  if (first) open |= FILE_FLAG_FIRST_PIPE_INSTANCE;
  const DWORD mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  unique_handle h(CreateNamedPipeW(wname_.c_str(), open, mode, PIPE_UNLIMITED_INSTANCES, pipeBufferSize,
                                   pipeBufferSize, 0, &sa));
  if (!h) return fail(systemError(GetLastError()));
  return h;
}

Result<std::unique_ptr<pipeListener>> pipeListener::listen(const std::string& name, const std::string& sddl) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(toWide(sddl).c_str(), SDDL_REVISION_1, &raw,
                                                            nullptr)) {
    return fail(lastError("security descriptor"));
  }
  std::unique_ptr<pipeListener> ln(new pipeListener(name, toWide(name), unique_sd(raw)));
  if (!ln->connEv_ || !ln->closeEv_) return fail(lastError("create event"));
  auto first = ln->newInstance(true);
  if (!first) return fail(first.error());
  ln->next_ = std::move(*first);
  return ln;
}

Result<std::unique_ptr<pipeConn>> pipeListener::accept() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return fail(errListenerClosed);
    accepting_ = true;
  }
  Result<std::unique_ptr<pipeConn>> result = fail(errListenerClosed);
  while (true) {
    if (!next_) {
      // Making the previous replacement instance failed; try again now.
      auto inst = newInstance(false);
      if (!inst) {
        result = fail(Error::wrap("create pipe instance: ", inst.error()));
        break;
      }
      next_ = std::move(*inst);
    }
    ResetEvent(connEv_.get());
    OVERLAPPED ov{};
    ov.hEvent = connEv_.get();
    bool connected = false;
    DWORD code = 0;
    if (ConnectNamedPipe(next_.get(), &ov)) {
      connected = true;
    } else {
      code = GetLastError();
      if (code == ERROR_PIPE_CONNECTED) {
        connected = true;
      } else if (code == ERROR_IO_PENDING) {
        HANDLE waits[2] = {connEv_.get(), closeEv_.get()};
        const DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (w != WAIT_OBJECT_0) CancelIoEx(next_.get(), &ov);
        DWORD ignored = 0;
        if (GetOverlappedResult(next_.get(), &ov, &ignored, TRUE)) {
          connected = true;
        } else {
          code = GetLastError();
        }
        if (w == WAIT_OBJECT_0 + 1) {
          // Closing: a client that got in at the same moment is dropped.
          result = fail(errListenerClosed);
          break;
        }
        if (w == WAIT_FAILED) {
          result = fail(lastError("wait for client"));
          break;
        }
      }
    }
    if (!connected) {
      if (code == ERROR_NO_DATA) {
        // The client came and went before we saw it; reuse the instance.
        DisconnectNamedPipe(next_.get());
        continue;
      }
      result = fail(winError("connect", code));
      // The instance may be unusable now; make a fresh one next time.
      next_.reset();
      break;
    }
    unique_handle conn = std::move(next_);
    // The next instance goes up at once, so that clients arriving while this
    // one is served find the name.
    auto inst = newInstance(false);
    if (inst) next_ = std::move(*inst);
    result = std::make_unique<pipeConn>(std::move(conn), name_);
    break;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    accepting_ = false;
    idle_.notify_all();
    if (closed_) next_.reset();
  }
  return result;
}

void pipeListener::close() {
  std::unique_lock<std::mutex> lock(mu_);
  if (!closed_) {
    closed_ = true;
    if (closeEv_) SetEvent(closeEv_.get());
  }
  idle_.wait(lock, [&] { return !accepting_; });
  next_.reset();
}

}  // namespace quillon
