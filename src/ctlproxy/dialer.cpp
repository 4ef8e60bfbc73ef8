/*
 * Defines the two shared errors that dialers return to the proxy.
 */
#include "ctlproxy/dialer.h"

namespace quillon {

const Error errCoreGone("the core's controller endpoint does not exist");
const Error errDialAbandoned("connection attempt abandoned");

}  // namespace quillon
