// Heap use of the filter on hostile input. This program replaces the global
// operator new and delete with counting versions, so it measures every
// allocation the reader and the filter make (libyaml's own buffers are
// fixed-size and not counted).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "sanitize/sanitize.h"

namespace {

std::atomic<long long> current{0};
std::atomic<long long> peak{0};
constexpr std::size_t header = 16;

void* countedAlloc(std::size_t n) {
  void* p = std::malloc(n + header);
  if (!p) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  const long long now = current.fetch_add(static_cast<long long>(n)) + static_cast<long long>(n);
  long long seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
  return static_cast<char*>(p) + header;
}

void countedFree(void* q) noexcept {
  if (!q) return;
  void* p = static_cast<char*>(q) - header;
  current.fetch_sub(static_cast<long long>(*static_cast<std::size_t*>(p)));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return countedAlloc(n); }
void* operator new[](std::size_t n) { return countedAlloc(n); }
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
void operator delete(void* p, std::size_t) noexcept { countedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { countedFree(p); }

namespace quillon {
namespace {

// Heap growth at the worst moment of the call, in bytes.
template <class Fn>
long long peakGrowth(Fn&& fn) {
  const long long base = current.load();
  peak.store(base);
  fn();
  return peak.load() - base;
}

std::string laughs(const std::string& block, int levels, int width) {
  std::string s = block + ":\n  l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i <= levels; ++i) {
    s += "  l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int j = 0; j < width; ++j) s += (j ? ", *l" : "*l") + std::to_string(i - 1);
    s += "]\n";
  }
  return s;
}

TEST(FilterMemory, BillionLaughsStaysSmall) {
  // Full expansion would be 10^10 strings; the refusal needs well under a
  // MiB, whatever the block.
  for (const std::string block : {"tun", "listeners", "ntp", "secret"}) {
    SCOPED_TRACE(block);
    const std::string in = laughs(block, 9, 10);
    const long long grown = peakGrowth([&] { (void)sanitizeConfig(in); });
    EXPECT_LT(grown, 1 << 20) << "bytes for a " << in.size() << "-byte input";
  }
}

std::string aliasingTun(int anchors) {
  std::string in = "tun:\n  stack: system\n  defs:\n";
  for (int i = 0; i < anchors; ++i) in += "    - &a" + std::to_string(i) + " [x, y, z]\n";
  in += "  uses: [";
  for (int i = 0; i < anchors; ++i) in += (i ? ", *a" : "*a") + std::to_string(i);
  in += "]\n";
  return in;
}

TEST(FilterMemory, AliasingInsideReadBlocksGrowsLinearly) {
  // Legitimate aliasing inside the blocks the filter reads is built, so
  // memory follows the input: four times the input may take about four times
  // the memory, never more than a fixed number of bytes per input byte.
  // (Real tun, listeners and ntp blocks are a few hundred bytes.)
  long long grown[2];
  std::size_t sizes[2];
  const int counts[2] = {5000, 20000};
  for (int k = 0; k < 2; ++k) {
    const std::string in = aliasingTun(counts[k]);
    sizes[k] = in.size();
    Result<sanitizeResult> r;
    grown[k] = peakGrowth([&] { r = sanitizeConfig(in); });
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_LT(grown[k], static_cast<long long>(in.size()) * 64) << "bytes for a " << in.size() << "-byte input";
  }
  const double inputRatio = static_cast<double>(sizes[1]) / static_cast<double>(sizes[0]);
  const double memoryRatio = static_cast<double>(grown[1]) / static_cast<double>(grown[0]);
  EXPECT_LT(memoryRatio, inputRatio * 1.5) << grown[0] << " then " << grown[1] << " bytes";
}

TEST(FilterMemory, DeepNestingStaysSmall) {
  const std::string in = "tun: " + std::string(100000, '[') + "\n";
  const long long grown = peakGrowth([&] { (void)sanitizeConfig(in); });
  EXPECT_LT(grown, 3 * static_cast<long long>(in.size()) + (1 << 20));
}

TEST(FilterMemory, OrdinaryFilteringIsInputPlusOutput) {
  std::string in = "tun:\n  stack: system\nsecret: s\nrules:\n";
  while (in.size() < (8u << 20)) in += "  - DOMAIN-SUFFIX,example.com,DIRECT\n";
  const long long grown = peakGrowth([&] {
    auto r = sanitizeConfig(in);
    ASSERT_TRUE(r.has_value());
  });
  // The output buffer (input size + 4096) and a little more.
  EXPECT_LT(grown, static_cast<long long>(in.size()) * 12 / 10);
}

}  // namespace
}  // namespace quillon
