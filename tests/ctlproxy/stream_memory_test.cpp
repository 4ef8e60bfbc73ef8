// A 1 GiB download through the real runner program, with the proxy in a
// process of its own so that its memory can be read: the body is relayed
// piece by piece, so the proxy's peak memory must not grow with it.
#include <utility>

#include <gtest/gtest.h>

#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "testctl/testctl.h"

// Declared here so spawn can copy this test process's own environment into each child before
// adding the extra variables.
extern char** environ;

namespace quillon {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Reads /proc/<pid>/status line by line and uses the first line that starts with key (rfind at
// position 0 is a prefix test). It parses the number after the key with atol, which skips the
// leading blanks; for example "VmRSS:    5120 kB" gives 5120. Returns -1 when the file cannot be
// read or no line matches.
long statusKiB(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
  }
  return -1;
}

// posix_spawn does not search PATH, so args[0] must be a full path. The char pointers in argv and
// envp point into args and envStore, and both outlive the call. Returns -1 when the spawn fails.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
  std::vector<char*> argv;
  for (auto const& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  // The inherited environment comes first and extraEnv is appended after it, so a name given in
  // both is passed twice.
  for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
  for (auto const& e : extraEnv) envStore.push_back(e);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

// SIGTERM, then waitpid so the child is reaped. A pid of 0 or below, as spawn returns on failure,
// is ignored.
void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int st = 0;
  waitpid(pid, &st, 0);
}

TEST(CtlProxyStreaming, GigabyteDownloadKeepsProxyMemoryFlat) {
  const char* dir = std::getenv("QUILLON_BUILD_DIR");
  ASSERT_NE(dir, nullptr) << "QUILLON_BUILD_DIR is not set";
  const std::string build = dir;
  // The socket path and port come from this test's pid, so runs in parallel do not collide. The
  // port falls in 30000..49999; pid 123456 gives 30000 + 3456 = 33456.
  const std::string sock = "/tmp/quillon-ctlmem-" + std::to_string(getpid()) + ".sock";
  const std::string secret = "memory-test-secret-0123";
  const int port = 30000 + getpid() % 20000;

  const pid_t ctl = spawn({build + "/tools/testctl/quillon-testctl", sock}, {});
  ASSERT_GT(ctl, 0);
  const pid_t proxy = spawn({build + "/tools/ctlproxy-runner/quillon-ctlproxy", "--listen",
                             "127.0.0.1:" + std::to_string(port), "--upstream", sock},
                            {"QUILLON_CTLPROXY_SECRET=" + secret});
  ASSERT_GT(proxy, 0);

  net::io_context ioc;
  tcp::socket s(ioc);
  boost::system::error_code ec;
  // The proxy needs time to listen: up to 100 tries, 50 ms apart (about 5 s). The socket is closed
  // after each failed try so the next connect starts fresh.
  for (int i = 0; i < 100; ++i) {
    s.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
    if (!ec) break;
    s.close();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(ec) << ec.message();
  // A warm-up request, then the baseline.
  const auto exchange = [&](const std::string& path, std::size_t& bodyBytes, bool& patternOk) {
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + secret + "\r\n\r\n";
    net::write(s, net::buffer(req));
    std::string head;
    std::vector<char> buf(1 << 20);
    std::size_t length = 0, got = 0;
    patternOk = true;
    for (;;) {
      const std::size_t n = s.read_some(net::buffer(buf), ec);
      if (ec) return;
      std::size_t off = 0;
      // A length of 0 means the header is not complete yet. The head is gathered across reads
      // until the blank line appears.
      if (length == 0) {
        head.append(buf.data(), n);
        const auto end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        const auto cl = head.find("Content-Length: ");
        // The offset of 16 skips the text "Content-Length: " to reach the number.
        length = std::strtoull(head.c_str() + cl + 16, nullptr, 10);
        // Body bytes that arrived with the end of the header sit at the tail of this read. For
        // example, with n = 100 and the header ending at 60 in a 100-byte head, 36 body bytes
        // remain and off = 64.
        off = n - (head.size() - end - 4);
      }
      // Checks one byte in every 4093 against the pattern at that byte's absolute body offset, got
      // + (i - off), instead of checking every byte.
      for (std::size_t i = off; i < n; i += 4093) {
        if (buf[i] != testctl::patternByte(got + i - off)) patternOk = false;
      }
      got += n - off;
      if (got >= length) break;
    }
    bodyBytes = got;
  };
  std::size_t bytes = 0;
  bool ok = false;
  // A small warm-up download lets what the proxy sets up on its first request exist before the
  // baseline is read.
  exchange("/bytes/1000", bytes, ok);
  ASSERT_EQ(bytes, 1000u);
  // VmRSS is the current resident size. VmHWM, read after the big download, is the peak, so peak -
  // baseline is the growth during it.
  const long baseline = statusKiB(proxy, "VmRSS:");
  ASSERT_GT(baseline, 0);

  exchange("/bytes/1073741824", bytes, ok);
  EXPECT_EQ(bytes, 1073741824u);
  EXPECT_TRUE(ok) << "the body was not the controller's pattern";
  const long peak = statusKiB(proxy, "VmHWM:");
  // The growth over the idle proxy stays far below the body's size. (The
  // optimised build's whole peak is reported by the benchmark.)
  EXPECT_LT(peak - baseline, 16 * 1024) << "baseline " << baseline << " KiB, peak " << peak << " KiB";
  std::printf("proxy resident memory: %ld KiB idle, %ld KiB peak over a 1 GiB download\n", baseline, peak);

  s.close();
  stop(proxy);
  stop(ctl);
}

}  // namespace
}  // namespace quillon
