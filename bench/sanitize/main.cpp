// sanitize_bench [MiB]: filters a generated configuration of the given size
// (default 64 MiB: thousands of proxies, hundreds of thousands of rules, and
// a tun block with stack system, so the filter must rewrite) and compares it
// with one libyaml event-parse pass over the same bytes. Prints both times
// side by side, their ratio, and the peak memory of the config-check tool
// filtering the same file, as a multiple of the input size.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <string>

#include "sanitize/sanitize.h"

namespace {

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
    s += "  - name: \"节点-" + std::to_string(i) + "\"\n    type: ss\n    server: s" + std::to_string(i) +
         ".example.net\n    port: " + std::to_string(10000 + i % 50000) +
         "\n    cipher: aes-128-gcm\n    password: 'p@ss-" + std::to_string(i * 7919) + "'\n    udp: true\n";
  }
  s += "proxy-groups:\n";
  for (int g = 0; g < 20; ++g) {
    s += "  - name: group-" + std::to_string(g) + "\n    type: select\n    proxies:\n";
    for (int i = g; i < proxies; i += 40) s += "      - \"节点-" + std::to_string(i) + "\"\n";
  }
  s += "rules:\n";
  static const char* kinds[] = {"DOMAIN-SUFFIX", "DOMAIN", "DOMAIN-KEYWORD", "IP-CIDR"};
  for (long i = 0; s.size() < target - 64; ++i) {
    const char* kind = kinds[i % 4];
    s += "  - ";
    s += kind;
    if (i % 4 == 3) {
      s += "," + std::to_string(10 + i % 200) + "." + std::to_string(i % 256) + ".0.0/16,group-" +
           std::to_string(i % 20) + ",no-resolve\n";
    } else {
      s += ",host" + std::to_string(i) + ".example-" + std::to_string(i % 997) + ".com,group-" +
           std::to_string(i % 20) + "\n";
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

void BM_LibyamlEventPass(benchmark::State& state) {
  const std::string& in = input();
  for (auto _ : state) benchmark::DoNotOptimize(eventPass(in));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}

void BM_SanitizeConfig(benchmark::State& state) {
  const std::string& in = input();
  for (auto _ : state) {
    auto r = quillon::sanitizeConfig(in);
    if (!r || r->unchanged) {
      state.SkipWithError(r ? "nothing was rewritten" : r.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->rewritten.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}

BENCHMARK(BM_LibyamlEventPass)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_SanitizeConfig)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// Keeps the seconds per iteration of each benchmark while printing as usual.
class recordingReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds;
  double find(const std::string& prefix) const {
    for (const auto& [name, s] : seconds) {
      if (name.rfind(prefix, 0) == 0) return s;
    }
    return 0;
  }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.iterations > 0) seconds[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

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

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const std::string& in = input();
  std::printf("input: %.1f MiB\n", static_cast<double>(in.size()) / 1048576.0);
  recordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double yaml = reporter.find("BM_LibyamlEventPass");
  const double filter = reporter.find("BM_SanitizeConfig");
  const long long peak = toolPeakBytes(in);
  std::printf("\n%-28s %10s %10s\n", "", "seconds", "MB/s");
  std::printf("%-28s %10.3f %10.1f\n", "libyaml event pass", yaml, static_cast<double>(in.size()) / yaml / 1e6);
  std::printf("%-28s %10.3f %10.1f\n", "sanitizeConfig", filter, static_cast<double>(in.size()) / filter / 1e6);
  std::printf("time ratio (filter / event pass): %.2f (limit 2.5)\n", filter / yaml);
  if (peak > 0) {
    std::printf("peak memory of quillon-config-check: %.1f MiB = %.2f x input (limit 3)\n",
                static_cast<double>(peak) / 1048576.0, static_cast<double>(peak) / static_cast<double>(in.size()));
  } else {
    std::printf("peak memory: could not be measured\n");
  }
  benchmark::Shutdown();
  return 0;
}
