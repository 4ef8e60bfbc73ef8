// Prints the full version of the manifest this program was built with.
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "cmd/identity.h"

int main() {
  _setmode(_fileno(stdout), _O_BINARY);  // a line feed, not CR LF, like the helper itself
  std::printf("%s\n", quillon::fullVersion().c_str());
  return 0;
}
