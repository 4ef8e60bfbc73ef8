// Errors of the installer that other parts recognise through the chain.
#pragma once

#include "common/error.h"

namespace quillon {

// The install was refused because a newer helper is already installed.
extern const Error errNewerInstalled;

}  // namespace quillon
