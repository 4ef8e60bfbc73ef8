// quillon-testctl ENDPOINT [HOST:PORT]: serves the test controller on a
// Unix-domain socket path (or, on Windows, a pipe name), and natively also on
// a TCP address when one is given, until interrupted.
#include <cstdio>

#include "testctl/interrupt.h"
#include "testctl/testctl.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: quillon-testctl ENDPOINT [HOST:PORT]\n");
    return 2;
  }
  quillon::prepareInterrupt();
  auto ctl = quillon::testctl::controller::start(argv[1], {}, argc == 3 ? argv[2] : "");
  if (!ctl) {
    std::fprintf(stderr, "error: %s\n", ctl.error().message().c_str());
    return 1;
  }
  std::fprintf(stderr, "test controller on %s\n", argv[1]);
  quillon::waitForInterrupt();
  (*ctl)->stop();
  return 0;
}
