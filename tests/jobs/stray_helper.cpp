// Runs killStrayCores in a process of its own, so that a test can start it
// under a core image name and see that it never ends itself.
//   jobs_stray_helper <filter> <spare>  prints the ended ids, one per line
#include <windows.h>

#include <cstdio>
#include <cwchar>

#include "common/utf.h"
#include "core/jobs.h"

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 64;
  const std::string filter = quillon::fromWide(argv[1]);
  const auto spare = static_cast<uint32_t>(std::wcstoul(argv[2], nullptr, 10));
  for (uint32_t pid : quillon::killStrayCores(filter == "-" ? "" : filter, spare)) std::printf("%u\n", pid);
  std::printf("self %lu\n", static_cast<unsigned long>(GetCurrentProcessId()));
  return 0;
}
