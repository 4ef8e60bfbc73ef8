// The product's command implementations, wired into the dispatch table.
#pragma once

#include "cmd/entry.h"

namespace quillon {

commandTable productCommands();

}  // namespace quillon
