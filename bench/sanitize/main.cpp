// sanitize_bench [MiB]: filters a generated configuration of the given size
// (default 64 MiB: thousands of proxies, hundreds of thousands of rules, and
// a tun block with stack system, so the filter must rewrite) and compares it
// with one libyaml event-parse pass over the same bytes. Prints both times
// side by side, their ratio, and the peak memory of the config-check tool
// filtering the same file, as a multiple of the input size.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <ctime>
#include <functional>
#include <string>

#include "sanitize/sanitize.h"

namespace {

void addOne(std::string& s, const char* v) { s += v; }
template <class I, class = std::enable_if_t<std::is_integral_v<I>>>
void addOne(std::string& s, I v) { s += std::to_string(v); }
template <class... T>
void add(std::string& s, const T&... parts) {
  (addOne(s, parts), ...);
}

std::string generate(std::size_t target) {
  std::string s;
  s.reserve(target + 4096);
  s += "# generated benchmark configuration\nmixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: info\n"
       "external-controller: 127.0.0.1:9090\nsecret: bench-secret-0123456789\n"
       "tun:\n  enable: true\n  stack: system\n  auto-route: true\n  dns-hijack:\n    - any:53\n"
       "ntp:\n  enable: true\n  write-to-system: true\n  server: time.apple.com\n"
       "dns:\n  enable: true\n  nameserver: [223.5.5.5, 119.29.29.29]\n"
       "listeners:\n  - name: in-tun\n    type: tun\n    stack: mixed\n  - name: socks\n    type: socks\n    port: 7891\n";
  const int proxies = 5000;
  s += "proxies:\n";
  for (int i = 0; i < proxies; ++i) {
    add(s, "  - name: \"节点-", i, "\"\n    type: ss\n    server: s", i, ".example.net\n    port: ", 10000 + i % 50000,
        "\n    cipher: aes-128-gcm\n    password: 'p@ss-", i * 7919, "'\n    udp: true\n");
  }
  s += "proxy-groups:\n";
  for (int g = 0; g < 20; ++g) {
    add(s, "  - name: group-", g, "\n    type: select\n    proxies:\n");
    for (int i = g; i < proxies; i += 40) add(s, "      - \"节点-", i, "\"\n");
  }
  s += "rules:\n";
  static const char* kinds[] = {"DOMAIN-SUFFIX", "DOMAIN", "DOMAIN-KEYWORD", "IP-CIDR"};
  for (long i = 0; s.size() < target - 64; ++i) {
    if (i % 4 == 3) {
      add(s, "  - IP-CIDR,", 10 + i % 200, ".", i % 256, ".0.0/16,group-", i % 20, ",no-resolve\n");
    } else {
      add(s, "  - ", kinds[i % 4], ",host", i, ".example-", i % 997, ".com,group-", i % 20, "\n");
    }
  }
  s += "  - MATCH,group-0\n";
  return s;
}

const std::string& input() {
  static const std::string in = [] {
    const char* mib = std::getenv("SANITIZE_BENCH_MIB");
    const std::size_t n = static_cast<std::size_t>(mib ? std::atol(mib) : 64) << 20;
    return generate(n);
  }();
  return in;
}

// One pass of libyaml's event loop over all of the input.
std::size_t eventPass(const std::string& in) {
  yaml_parser_t p;
  yaml_parser_initialize(&p);
  yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char*>(in.data()), in.size());
  std::size_t events = 0;
  yaml_event_t ev;
  for (;;) {
    if (!yaml_parser_parse(&p, &ev)) {
      std::fprintf(stderr, "libyaml: %s\n", p.problem ? p.problem : "error");
      std::abort();
    }
    ++events;
    const bool end = ev.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&ev);
    if (end) break;
  }
  yaml_parser_delete(&p);
  return events;
}

struct timing {
  double real = 1e30;
  double cpu = 1e30;
};

double now(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Keeps the fastest of the runs: on a shared machine the minimum is the
// figure least disturbed by other work.
void measure(timing& t, const std::function<void()>& fn) {
  const double r0 = now(CLOCK_MONOTONIC), c0 = now(CLOCK_PROCESS_CPUTIME_ID);
  fn();
  const double r = now(CLOCK_MONOTONIC) - r0, c = now(CLOCK_PROCESS_CPUTIME_ID) - c0;
  if (r < t.real) t.real = r;
  if (c < t.cpu) t.cpu = c;
}

// Peak resident memory of the config-check tool filtering the input from a
// file, in bytes; -1 when it cannot be measured.
long long toolPeakBytes(const std::string& in) {
  char path[] = "/tmp/sanitize-bench-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return -1;
  std::size_t off = 0;
  while (off < in.size()) {
    const ssize_t n = write(fd, in.data() + off, in.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  close(fd);
  long long peak = -1;
  const pid_t pid = fork();
  if (pid == 0) {
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    execl(QUILLON_CONFIG_CHECK, QUILLON_CONFIG_CHECK, path, static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid > 0) {
    int status = 0;
    struct rusage ru {};
    if (wait4(pid, &status, 0, &ru) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      peak = static_cast<long long>(ru.ru_maxrss) * 1024;
    }
  }
  unlink(path);
  return peak;
}

}  // namespace

int main() {
  const std::string& in = input();
  const double mb = static_cast<double>(in.size()) / 1e6;
  const char* runsEnv = std::getenv("SANITIZE_BENCH_RUNS");
  const int runs = runsEnv ? std::atoi(runsEnv) : 5;
  std::printf("input: %.1f MiB, %d runs each, alternating; fastest run shown\n",
              static_cast<double>(in.size()) / 1048576.0, runs);
  timing yaml, filter;
  std::size_t events = 0, outSize = 0;
  for (int i = 0; i < runs; ++i) {
    measure(yaml, [&] { events = eventPass(in); });
    measure(filter, [&] {
      auto r = quillon::sanitizeConfig(in);
      if (!r || r->unchanged) {
        std::fprintf(stderr, "sanitizeConfig: %s\n", r ? "nothing was rewritten" : r.error().message().c_str());
        std::exit(1);
      }
      outSize = r->rewritten.size();
    });
  }
  const long long peak = toolPeakBytes(in);
  std::printf("events: %zu, filtered output: %.1f MiB\n\n", events, static_cast<double>(outSize) / 1048576.0);
  std::printf("%-24s %12s %12s %12s\n", "", "real s", "cpu s", "MB/s (real)");
  std::printf("%-24s %12.3f %12.3f %12.1f\n", "libyaml event pass", yaml.real, yaml.cpu, mb / yaml.real);
  std::printf("%-24s %12.3f %12.3f %12.1f\n", "sanitizeConfig", filter.real, filter.cpu, mb / filter.real);
  std::printf("ratio filter/event pass: %.2f real, %.2f cpu (limit 2.5)\n", filter.real / yaml.real,
              filter.cpu / yaml.cpu);
  if (peak > 0) {
    std::printf("peak memory of quillon-config-check: %.1f MiB = %.2f x input (limit 3)\n",
                static_cast<double>(peak) / 1048576.0, static_cast<double>(peak) / static_cast<double>(in.size()));
  } else {
    std::printf("peak memory: could not be measured\n");
  }
  return 0;
}
