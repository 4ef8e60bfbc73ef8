// Entry point of quillon-tun-helper.exe (GUI subsystem, Unicode entry).
#include <windows.h>

#include <string>
#include <vector>

#include "cmd/commands.h"
#include "cmd/entry.h"
#include "common/utf.h"
#include "win/stdio.h"

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(quillon::fromWide(argv[i]));
  quillon::outputs io{
      [](std::string_view s) { quillon::writeStdHandle(STD_OUTPUT_HANDLE, s); },
      [](std::string_view s) { quillon::writeStdHandle(STD_ERROR_HANDLE, s); },
  };
  const int code = quillon::dispatch(args, quillon::productCommands(), io);
  // Connection tasks of a console run may still be waiting on their clients
  // when "serve" returns. Ending the process here stops them first, instead
  // of running static destructors underneath them.
  ExitProcess(static_cast<UINT>(code));
}
