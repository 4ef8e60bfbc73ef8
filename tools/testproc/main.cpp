// A small helper process for the Windows tests. It is started under other
// names too (a copy named like a core image), so it depends on nothing but
// the system.
//
//   quillon-testproc sleep <ms>            sleeps, then exits 0
//   quillon-testproc serve-pipe <name> <ms> serves the pipe for <ms>, taking
//                                          clients one after another
//   quillon-testproc pipe-client <name> <text> [identification]
//                                          connects, writes text and a line
//                                          feed, reads until the server
//                                          closes; exit 0 when connected
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

int sleepFor(const wchar_t* ms) {
  Sleep(static_cast<DWORD>(std::wcstoul(ms, nullptr, 10)));
  return 0;
}

int servePipe(const wchar_t* name, const wchar_t* ms) {
  const ULONGLONG deadline = GetTickCount64() + std::wcstoul(ms, nullptr, 10);
  HANDLE pipe = CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return 2;
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  while (GetTickCount64() < deadline) {
    OVERLAPPED ov{};
    ov.hEvent = ev;
    ResetEvent(ev);
    BOOL ok = ConnectNamedPipe(pipe, &ov);
    DWORD err = ok ? ERROR_PIPE_CONNECTED : GetLastError();
    if (err == ERROR_IO_PENDING) {
      const ULONGLONG now = GetTickCount64();
      const DWORD wait = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
      if (WaitForSingleObject(ev, wait) != WAIT_OBJECT_0) {
        CancelIo(pipe);
        break;
      }
      err = ERROR_PIPE_CONNECTED;
    }
    if (err == ERROR_PIPE_CONNECTED) {
      Sleep(20);
      DisconnectNamedPipe(pipe);
    } else {
      Sleep(10);
    }
  }
  CloseHandle(ev);
  CloseHandle(pipe);
  return 0;
}

int pipeClient(const wchar_t* name, const wchar_t* text, bool identification) {
  DWORD flags = 0;
  if (identification) flags |= SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int i = 0; i < 500; ++i) {
    h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
    if (h != INVALID_HANDLE_VALUE) break;
    if (GetLastError() != ERROR_PIPE_BUSY && GetLastError() != ERROR_FILE_NOT_FOUND) return 3;
    Sleep(10);
  }
  if (h == INVALID_HANDLE_VALUE) return 3;
  std::string line;
  for (const wchar_t* p = text; *p; ++p) line += static_cast<char>(*p & 0x7f);
  line += '\n';
  DWORD n = 0;
  WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &n, nullptr);
  char buf[256];
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) {
  }
  CloseHandle(h);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 3 && std::wcscmp(argv[1], L"sleep") == 0) return sleepFor(argv[2]);
  if (argc >= 4 && std::wcscmp(argv[1], L"serve-pipe") == 0) return servePipe(argv[2], argv[3]);
  if (argc >= 4 && std::wcscmp(argv[1], L"pipe-client") == 0) {
    return pipeClient(argv[2], argv[3], argc >= 5 && std::wcscmp(argv[4], L"identification") == 0);
  }
  return 64;
}
