/*
 * Defines the installer error that callers match through an error chain.
 */
#include "install/errors.h"

namespace quillon {

const Error errNewerInstalled("a newer QuillonDiviv TUN service is already installed");

}  // namespace quillon
