// quillon-ctlproxy: runs one controller proxy in front of an upstream
// controller until interrupted (Ctrl+C, SIGINT or SIGTERM).
//
//   quillon-ctlproxy --listen HOST:PORT --upstream ENDPOINT [--secret-file FILE]
//
// ENDPOINT is a Unix-domain socket path, or on Windows a pipe name. The
// secret is read from the file named by --secret-file (its first line), or
// else from the environment variable QUILLON_CTLPROXY_SECRET; it is never
// taken from the command line, where other users could read it.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "common/log.h"
#include "ctlproxy/ctlproxy.h"
#include "testctl/interrupt.h"
#ifdef _WIN32
#include "ctlproxy/pipe_dialer.h"
#else
#include "ctlproxy/dialer.h"
#endif

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: quillon-ctlproxy --listen HOST:PORT --upstream ENDPOINT [--secret-file FILE]\n"
               "The secret comes from --secret-file or the QUILLON_CTLPROXY_SECRET environment variable.\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen, upstream, secretFile;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (i + 1 >= argc) return usage();
    if (a == "--listen") {
      listen = argv[++i];
    } else if (a == "--upstream") {
      upstream = argv[++i];
    } else if (a == "--secret-file") {
      secretFile = argv[++i];
    } else {
      return usage();
    }
  }
  if (listen.empty() || upstream.empty()) return usage();

  std::string secret;
  if (!secretFile.empty()) {
    std::ifstream in(secretFile, std::ios::binary);
    if (!in || !std::getline(in, secret)) {
      std::fprintf(stderr, "error: cannot read the secret from %s\n", secretFile.c_str());
      return 1;
    }
    if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  } else if (const char* env = std::getenv("QUILLON_CTLPROXY_SECRET")) {
    secret = env;
  }
  if (secret.size() < 16) {
    std::fprintf(stderr, "error: the secret must be at least 16 bytes\n");
    return 1;
  }

  quillon::prepareInterrupt();
#ifdef _WIN32
  auto dialer = quillon::pipeDialer(upstream);
#else
  auto dialer = quillon::unixSocketDialer(upstream);
#endif
  auto proxy = quillon::startCtlProxy(listen, secret, dialer);
  if (!proxy) {
    std::fprintf(stderr, "error: %s\n", proxy.error().message().c_str());
    return 1;
  }
  quillon::logf("controller proxy listening on %s, upstream %s", (*proxy)->addr().c_str(), upstream.c_str());
  quillon::waitForInterrupt();
  (*proxy)->close();
  quillon::logLine("controller proxy closed");
  return 0;
}
