// Process plumbing of the core supervisor: kill-on-close jobs, process
// snapshots, owners, termination, and the clean-up of stray cores and of
// processes squatting the helper's pipe name.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "win/handle.h"

namespace quillon {

// One process of a snapshot.
struct procEntry {
  uint32_t pid = 0;
  uint32_t ppid = 0;  // the parent id as the snapshot reports it
  std::string exe;    // image file name without folder
};

// An unnamed job whose processes all end when its last handle closes. The
// caller owns the handle.
Result<unique_handle> newKillOnCloseJob();

// Puts process `pid` into `job`.
Error assignToJob(HANDLE job, uint32_t pid);

// True for an image name that, lower-cased, begins with "quillon-core" and
// ends with ".exe".
bool isCoreImage(std::string_view name);

// Every process of a fresh snapshot, in snapshot order.
Result<std::vector<procEntry>> listProcesses();

struct processOwnerInfo {
  std::string sid;
  bool elevated = false;
};

// The account a process runs as and whether its token is elevated.
Result<processOwnerInfo> processOwner(uint32_t pid);

// Ends a process with exit code 1.
Error terminatePID(uint32_t pid);

// The owner rule of killStrayCores: whether a core image run by `ownerSid`
// (elevated or not) is ended for the caller's `filter` ("*", an account
// SID, or empty). LocalSystem's cores always are; a non-elevated user's
// never; an elevated user's only for "*" or that user's own SID.
bool shouldEndStrayCore(std::string_view ownerSid, bool elevated, std::string_view filter);

// Ends every process with a core image name that the owner rule selects,
// except this process and `spare` (0 spares nothing). Returns the ids it
// ended; logs them when there are any.
std::vector<uint32_t> killStrayCores(std::string_view sid, uint32_t spare);

// Ends the process that serves `pipe` when it is neither this process nor
// a LocalSystem process. Returns at once when nobody serves the name.
void killPipeSquatter(std::string_view pipe);

}  // namespace quillon
