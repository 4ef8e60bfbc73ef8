/*
 * Tests the log. Each call writes one prefixed line, and lines from many threads never mix.
 * Rotation happens only above logRotateSize, console runs mirror lines to standard error, and
 * service runs write only the file. When the folder cannot be created, logging falls back to
 * standard error. logFatalf exits with code 1. The fixture returns logging to standard error after
 * each test, so one test's log setup does not reach the next.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "common/log.h"
#include "test_support/stderr_capture.h"
#include "test_support/tempdir.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// getline drops each newline, and a last line without one still counts.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

class LogTest : public ::testing::Test {
 protected:
  void TearDown() override { logToStderr(); }
  test::TempDir dir;
};

TEST_F(LogTest, LinePrefixAndOneLinePerCall) {
  // The false argument means no mirroring to standard error, as ServiceRunWritesOnlyTheFile shows.
  // Calling the closer stops file logging, so later lines are dropped.
  auto closer = setupLog(dir.str(), false);
  logf("core started pid=%d for %s", 7, "S-1-5-18");
  // A line that already ends in a newline still gives exactly one line, not a blank one after it.
  logLine("already terminated\n");
  closer();
  logLine("after close: dropped");
  auto ls = lines(slurp(dir.path() / "helper.log"));
  ASSERT_EQ(ls.size(), 2u);
  const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  EXPECT_TRUE(std::regex_search(ls[0], prefix)) << ls[0];
  // The prefix is 20 characters: a 10-character date, a space, an 8-character time and a space.
  EXPECT_EQ(ls[0].substr(20), "core started pid=7 for S-1-5-18");
  EXPECT_EQ(ls[1].substr(20), "already terminated");
}

TEST_F(LogTest, ManyThreadsNeverInterleave) {
  auto closer = setupLog(dir.str(), false);
  const int threads = 8, perThread = 300;
  const std::string payload(200, 'p');
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) logf("t=%d i=%d %s", t, i, payload.c_str());
    });
  }
  for (auto& t : ts) t.join();
  closer();
  auto ls = lines(slurp(dir.path() / "helper.log"));
  // 8 threads times 300 lines gives 2400 lines. A whole-line match on each proves no fragments
  // were mixed.
  ASSERT_EQ(ls.size(), static_cast<std::size_t>(threads * perThread));
  const std::regex whole(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} t=\d+ i=\d+ p{200}$)");
  for (const auto& l : ls) ASSERT_TRUE(std::regex_match(l, whole)) << l;
}

TEST_F(LogTest, RotationBoundary) {
  struct Case {
    long long size;
    bool moved;
  } cases[] = {{logRotateSize, false}, {logRotateSize + 1, true}};
  for (const auto& c : cases) {
    test::TempDir d;
    const fs::path log = d.path() / "helper.log";
    const fs::path old = d.path() / "helper.log.1";
    { std::ofstream(old, std::ios::binary) << "older generation\n"; }
    { std::ofstream(log, std::ios::binary) << std::string(static_cast<std::size_t>(c.size), 'x'); }
    auto closer = setupLog(d.str(), false);
    logLine("next");
    closer();
    if (c.moved) {
      // helper.log.1 now holds the previous log, so its size equals the size written.
      EXPECT_EQ(fs::file_size(old), static_cast<std::uintmax_t>(c.size)) << "older .1 replaced";
      EXPECT_EQ(lines(slurp(log)).size(), 1u);
    } else {
      EXPECT_EQ(slurp(old), "older generation\n");
      EXPECT_GT(fs::file_size(log), static_cast<std::uintmax_t>(c.size)) << "kept and appended to";
    }
  }
}

TEST_F(LogTest, ConsoleRunMirrorsToStandardError) {
  test::TempDir logDir;
  test::StderrCapture cap(dir.path() / "stderr.txt");
  auto closer = setupLog(logDir.str(), true);
  logLine("mirrored line");
  closer();
  logLine("after close: lost on both");
  const std::string err = cap.finish();
  const std::string file = slurp(logDir.path() / "helper.log");
  // The same bytes, prefix included, reach both the file and standard error.
  EXPECT_EQ(err, file) << "same line, same prefix, in both places";
  ASSERT_EQ(lines(file).size(), 1u);
  EXPECT_EQ(lines(file)[0].substr(20), "mirrored line");
}

TEST_F(LogTest, ServiceRunWritesOnlyTheFile) {
  test::TempDir logDir;
  test::StderrCapture cap(dir.path() / "stderr.txt");
  auto closer = setupLog(logDir.str(), false);
  logLine("file only");
  closer();
  EXPECT_EQ(cap.finish(), "");
  EXPECT_EQ(lines(slurp(logDir.path() / "helper.log")).size(), 1u);
}

TEST_F(LogTest, UncreatableFolderFallsBackToStandardError) {
  // A folder below a regular file cannot be created.
  { std::ofstream(dir.path() / "file") << "x"; }
  test::StderrCapture cap(dir.path() / "stderr.txt");
  // The path lies below a regular file, so its folder cannot be created.
  auto closer = setupLog((dir.path() / "file" / "sub").string(), true);
  logLine("to standard error only");
  closer();  // does nothing: the next line still reaches standard error
  logLine("still there");
  const auto ls = lines(cap.finish());
  ASSERT_EQ(ls.size(), 2u);
  EXPECT_EQ(ls[0].substr(20), "to standard error only");
  // The failed setup leaves no folder behind.
  EXPECT_FALSE(fs::exists(dir.path() / "file" / "sub"));
}

}  // namespace
}  // namespace quillon

namespace quillon {
namespace {

TEST(LogFatal, LogsTheLineAndExitsWithCodeOne) {
  // EXPECT_EXIT runs the call in a child process and matches the pattern against what it writes to
  // standard error.
  EXPECT_EXIT(logFatalf("RevertToSelf failed: %s", "Access is denied."), ::testing::ExitedWithCode(1),
              "RevertToSelf failed: Access is denied");
}

}  // namespace
}  // namespace quillon
