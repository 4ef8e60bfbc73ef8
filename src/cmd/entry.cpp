/*
 * Routes a command line to version printing or to one of the three table entries, and maps the
 * outcome to an exit code. Failures are written to the error output and also logged.
 */
#include "cmd/entry.h"

#include "cmd/identity.h"
#include "common/format.h"
#include "common/log.h"
#include "install/errors.h"

namespace quillon {

std::string usageText() {
  return strf(
      "quillon-tun-helper %s\nusage: quillon-tun-helper version | install [--dev] [--allow-downgrade] "
      "[--sid <S-1-...>]... [--keep-pid <n>] | uninstall | serve [--root <dir> --pipe <name>]\n",
      fullVersion().c_str());
}

// An empty or unknown command prints the usage text to the error stream and returns 2; "version"
// writes to the normal output and never touches the table.
int dispatch(const std::vector<std::string>& args, const commandTable& commands, const outputs& io) {
  if (args.empty()) {
    io.err(usageText());
    return 2;
  }
  const std::string& cmd = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  Error err;
  if (cmd == "version") {
    io.out(fullVersion() + "\n");
    return 0;
  } else if (cmd == "install") {
    err = commands.install(rest);
  } else if (cmd == "uninstall") {
    err = commands.uninstall(rest);
  } else if (cmd == "serve") {
    err = commands.serve(rest);
  } else {
    io.err(usageText());
    return 2;
  }
  // A default-constructed Error means success.
  if (!err) return 0;
  io.err("error: " + err.message() + "\n");
  logf("%s failed: %s", cmd.c_str(), err.message().c_str());
  // Only errNewerInstalled maps to 3; every other failure gives 1.
  return err.is(errNewerInstalled) ? 3 : 1;
}

}  // namespace quillon
