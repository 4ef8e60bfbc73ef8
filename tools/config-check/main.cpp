// quillon-config-check: runs the configuration filter on a file (or standard
// input) the way the helper does before a core start. The filtered bytes go
// to standard output and the exit code is 0; a refusal goes to standard
// error with exit code 1. With --controller, the controller listen address
// and whether a secret was found are also reported on standard error (the
// secret itself never is).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "common/format.h"
#include "common/utf.h"
#include "sanitize/sanitize.h"

namespace {

constexpr const char* usage =
    "usage: quillon-config-check [--controller] [FILE | -]\n"
    "  Filters a core configuration as the TUN helper does before a start.\n"
    "  The filtered configuration is written to standard output (exit 0);\n"
    "  a refusal is written to standard error (exit 1).\n"
    "  --controller  also report, on standard error, the controller listen\n"
    "                address and whether a secret was found\n";

bool readAll(std::istream& in, std::string& out) {
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return false;
  out = std::move(buf).str();
  return true;
}

int run(const std::vector<std::string>& args, const std::vector<std::filesystem::path>& paths) {
  bool controller = false;
  std::size_t fileArg = args.size();
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--controller") {
      controller = true;
    } else if (a == "-h" || a == "--help") {
      std::fputs(usage, stdout);
      return 0;
    } else if (a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "unknown option %s\n%s", quillon::quote(a).c_str(), usage);
      return 2;
    } else if (fileArg != args.size()) {
      std::fputs(usage, stderr);
      return 2;
    } else {
      fileArg = i;
    }
  }

  std::string input;
  if (fileArg == args.size() || args[fileArg] == "-") {
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    if (!readAll(std::cin, input)) {
      std::fputs("error: cannot read standard input\n", stderr);
      return 1;
    }
  } else {
    // Read the file in one piece: its size is known, so the buffer is
    // allocated once.
    std::ifstream f(paths[fileArg], std::ios::binary | std::ios::ate);
    bool ok = static_cast<bool>(f);
    if (ok) {
      const std::streamoff size = f.tellg();
      ok = size >= 0 && static_cast<bool>(f.seekg(0));
      if (ok) {
        input.resize(static_cast<std::size_t>(size));
        ok = static_cast<bool>(f.read(input.data(), size));
      }
    }
    if (!ok) {
      std::fprintf(stderr, "error: cannot read %s\n", quillon::quote(args[fileArg]).c_str());
      return 1;
    }
  }

  auto res = quillon::sanitizeConfig(input);
  if (!res) {
    std::fprintf(stderr, "%s\n", res.error().message().c_str());
    return 1;
  }
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  const std::string_view out = res->bytes(input);
  if (!out.empty() && std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) {
    std::fputs("error: cannot write standard output\n", stderr);
    return 1;
  }
  if (std::fflush(stdout) != 0) {
    std::fputs("error: cannot write standard output\n", stderr);
    return 1;
  }
  if (controller) {
    const auto& ctl = res->ctl;
    if (ctl.addr.empty()) {
      std::fputs("controller: none\n", stderr);
    } else {
      auto listen = quillon::controllerListenAddr(ctl.addr, ctl.secret);
      if (listen) {
        std::fprintf(stderr, "controller: %s (configured %s)\n", listen->c_str(), quillon::quote(ctl.addr).c_str());
      } else {
        std::fprintf(stderr, "controller: error: %s\n", listen.error().message().c_str());
      }
    }
    std::fprintf(stderr, "secret: %s\n", ctl.secret.empty() ? "not found" : "found");
  }
  return 0;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  std::vector<std::filesystem::path> paths;
  for (int i = 1; i < argc; ++i) {
    args.push_back(quillon::fromWide(argv[i]));
    paths.emplace_back(std::wstring(argv[i]));
  }
  return run(args, paths);
}
#else
int main(int argc, char** argv) {
  std::vector<std::string> args;
  std::vector<std::filesystem::path> paths;
  for (int i = 1; i < argc; ++i) {
    args.emplace_back(argv[i]);
    paths.emplace_back(argv[i]);
  }
  return run(args, paths);
}
#endif
