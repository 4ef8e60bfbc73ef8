#include "testctl/interrupt.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <pthread.h>
#endif

namespace quillon {

#ifdef _WIN32
namespace {
HANDLE stopEvent = nullptr;
BOOL WINAPI onConsoleControl(DWORD) {
  SetEvent(stopEvent);
  return TRUE;
}
}  // namespace

void prepareInterrupt() {
  stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

void waitForInterrupt() {
  WaitForSingleObject(stopEvent, INFINITE);
  SetConsoleCtrlHandler(onConsoleControl, FALSE);
}
#else
namespace {
sigset_t interruptSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void prepareInterrupt() {
  // Blocked before any thread starts: threads inherit the mask, so the
  // signal is only ever taken by sigwait below.
  const sigset_t set = interruptSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void waitForInterrupt() {
  const sigset_t set = interruptSet();
  int sig = 0;
  sigwait(&set, &sig);
}
#endif

}  // namespace quillon
