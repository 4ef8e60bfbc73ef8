// quillon-tun-diag: shows what the helper answers on its pipe. For "start"
// it prints the session's events as they arrive and sends "stop" on Ctrl+C.
#include <windows.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "client.h"
#include "common/utf.h"
#include "win/stdio.h"

namespace {


std::mutex g_mu;
std::function<void()> g_stop;  // sends "stop" while a session runs

BOOL WINAPI onInterrupt(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  std::function<void()> stop;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    stop = g_stop;
  }
  if (!stop) return FALSE;  // no session: end the client as usual
  stop();
  return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(quillon::fromWide(argv[i]));
  auto opts = quillon::parseDiagArgs(args);
  if (!opts) {
    quillon::writeStdHandle(STD_ERROR_HANDLE, "quillon-tun-diag: " + opts.error().message() + "\n" + quillon::diagUsage);
    return 2;
  }
  SetConsoleCtrlHandler(onInterrupt, TRUE);
  return quillon::runDiag(
      *opts, [](std::string_view s) { quillon::writeStdHandle(STD_OUTPUT_HANDLE, s); },
      [](std::string_view s) { quillon::writeStdHandle(STD_ERROR_HANDLE, s); },
      [](std::function<void()> stop) {
        std::lock_guard<std::mutex> lock(g_mu);
        g_stop = std::move(stop);
      });
}
