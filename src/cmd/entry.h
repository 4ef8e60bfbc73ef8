// Command dispatch of the one executable: installer, uninstaller, version
// printer and body of the service.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace quillon {

using commandFn = std::function<Error(const std::vector<std::string>& args)>;

struct commandTable {
  commandFn install;    // parses its options, then installs
  commandFn uninstall;
  commandFn serve;
};

struct outputs {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
};

// The usage text with the full version.
std::string usageText();

// Runs the command named by args[0] (args excludes the program name) and
// returns the process exit code: 0 success, 1 failure, 2 usage, 3 refused
// because a newer helper is installed.
int dispatch(const std::vector<std::string>& args, const commandTable& commands, const outputs& io);

}  // namespace quillon
