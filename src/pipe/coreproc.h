// One launched core, as far as the pipe server needs to know it. The core
// supervisor owns the launch and extends this record with the process, its
// runtime, its controller proxy and its event channel.
#pragma once

#include <cstdint>
#include <string>

namespace quillon {

struct coreProc {
  std::int32_t pid = 0;  // process id of the core
  std::string sid;       // SID of the client that started it
};

}  // namespace quillon
