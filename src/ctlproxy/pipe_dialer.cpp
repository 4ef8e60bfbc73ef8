/*
 * Provides the Windows dialer for the controller proxy's named pipe. `pipeDialer` builds a
 * `winPipeDialer`, which keeps the pipe name in UTF-8 for messages and in UTF-16 for CreateFileW.
 * `dial` keeps trying to open the pipe, sleeping through the caller's `dialWait` whenever the pipe
 * is busy or missing. It returns the handle wrapped in an `upstreamStream` on the caller's
 * io_context. `stillOpen` peeks at a pooled pipe to decide whether it can be reused.
 */
#include "ctlproxy/pipe_dialer.h"

#include <windows.h>

#include "common/format.h"
#include "common/utf.h"

namespace quillon {

namespace {

namespace net = boost::asio;

std::string win32Message(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n && buf) {
    text = fromWide(std::wstring_view(buf, n));
    // Trailing line breaks, spaces and periods are trimmed so the text reads cleanly after "open
    // name: ".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
      text.pop_back();
    }
  }
  if (buf) LocalFree(buf);
  // When the system has no text for the code, the number is used instead, e.g. 1234 gives "error
  // 1234".
  if (text.empty()) text = strf("error %lu", static_cast<unsigned long>(code));
  return text;
}

class winPipeDialer final : public ctlDialer {
 public:
  explicit winPipeDialer(std::string name) : name_(std::move(name)), wide_(toWide(name_)) {}

  net::awaitable<Result<upstreamStream>> dial(net::io_context& ctx, dialWait& wait) override {
    for (;;) {
      HANDLE h = CreateFileW(wide_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr);
      if (h != INVALID_HANDLE_VALUE) {
        upstreamStream s(ctx);
        boost::system::error_code ec;
        s.assign(h, ec);
        if (ec) {
          // The stream did not take the handle, so it is closed here.
          CloseHandle(h);
          co_return fail(strf("open %s: %s", name_.c_str(), ec.message().c_str()));
        }
        co_return s;
      }
      const DWORD err = GetLastError();
      if (err == ERROR_PIPE_BUSY) {
        const auto waited = co_await wait.sleep(dialBusyRetry);
        if (waited == dialWait::outcome::abandoned) co_return fail(errDialAbandoned);
        continue;
      }
      // A missing pipe is waited for, and the wait's outcome picks the result: retry, core gone
      // (an error whose cause is errCoreGone) or abandoned.
      if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
        const auto waited = co_await wait.sleep(dialMissingRetry);
        switch (waited) {
          case dialWait::outcome::elapsed: continue;
          case dialWait::outcome::gone:
            co_return fail(Error::withCause(strf("open %s: %s", name_.c_str(), win32Message(err).c_str()), errCoreGone));
          case dialWait::outcome::abandoned: co_return fail(errDialAbandoned);
        }
      }
      // Any other open error fails at once, with no retry.
      co_return fail(strf("open %s: %s", name_.c_str(), win32Message(err).c_str()));
    }
  }

  bool stillOpen(upstreamStream& s) override {
    DWORD available = 0;
    if (!PeekNamedPipe(s.native_handle(), nullptr, 0, nullptr, &available, nullptr)) return false;
    // The pipe is reusable only if the peek succeeds and no bytes are waiting, since unread bytes
    // are ones nobody asked for.
    return available == 0;
  }

 private:
  std::string name_;
  std::wstring wide_;
};

}  // namespace

std::shared_ptr<ctlDialer> pipeDialer(std::string pipeName) { return std::make_shared<winPipeDialer>(std::move(pipeName)); }

}  // namespace quillon
