/*
 * Builds the command table: install and uninstall only return an error naming the command, and
 * serve forwards its arguments to serve.
 */
#include "cmd/commands.h"

#include "cmd/service.h"

namespace quillon {

namespace {

// The name is captured as a pointer, so it must outlive the table.
commandFn notAvailable(const char* name) {
  return [name](const std::vector<std::string>&) {
    return Error(std::string("the command \"") + name + "\" is not available in this build");
  };
}

}  // namespace

commandTable productCommands() {
  return commandTable{
      notAvailable("install"),
      notAvailable("uninstall"),
      [](const std::vector<std::string>& args) { return serve(args); },
  };
}

}  // namespace quillon
