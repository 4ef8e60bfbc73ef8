/*
 * Checks the build identity and the command entry point. With no core manifest compiled in, the
 * version ends in "+dev". fullVersionOf derives one release version from any manifest text holding
 * the same valid entries, whatever their order, letter case or surrounding blanks. parseCoreHashes
 * keeps only name=digest pieces with a non-empty name and a 64-character digest. dispatch maps
 * arguments to exit codes and output through a table of stub commands and captured output sinks.
 */
#include <gtest/gtest.h>

#include "cmd/entry.h"
#include "cmd/identity.h"
#include "install/errors.h"

namespace quillon {
namespace {

const std::string kArm = "f69162950f235e3cdbbad33f1f912d1a504be90d8a37d002c735d6f3e3882265";
const std::string kIa32 = "e76827bf41c88797f6d6e277c2a0cc0eb168d063c62f17a13324437300f16a0f";
const std::string kRelease = "Quillon-Core-arm64.exe=" + kArm + ";Quillon-Core-ia32.exe=" + kIa32 + ";";

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(Identity, DevelopmentBuild) {
  // This test binary is built without a manifest.
  EXPECT_EQ(std::string(coreManifest), "");
  EXPECT_EQ(fullVersion(), "1.2.0+dev");
  EXPECT_TRUE(parseCoreHashes("").empty());
  EXPECT_EQ(std::string(helperVersion), "1.2.0");
  EXPECT_EQ(std::string(appVersion), "1.1.91");
}

TEST(Identity, ReleaseManifestVersions) {
  // 175 is 23 + 64 + 1 for the arm64 entry plus 22 + 64 + 1 for the ia32 entry, so a wrong digest
  // length shows here before any version check.
  ASSERT_EQ(kRelease.size(), 175u);
  const std::string want = "1.2.0+f790b351";
  const std::string variants[] = {
      kRelease,
      "Quillon-Core-ia32.exe=" + kIa32 + ";Quillon-Core-arm64.exe=" + kArm + ";",     // other order
      upper("Quillon-Core-arm64.exe=" + kArm) + ";quillon-core-ia32.exe=" + kIa32,    // case, no final ;
      "  Quillon-Core-arm64.exe=" + kArm + " ;\t Quillon-Core-ia32.exe=" + kIa32 + "\n;",  // blanks around
      // a later duplicate wins, both in the map and in the version
      "Quillon-Core-arm64.exe=" + std::string(64, '0') + ";" + kRelease,
      // malformed pieces are skipped
      kRelease + "noequals;=" + std::string(64, 'a') + ";x=" + std::string(63, 'a') + ";",
  };
  // Every variant must give the same string, so the version depends on the parsed entries and not
  // on how the text is written.
  for (const auto& v : variants) EXPECT_EQ(fullVersionOf(v), want) << v;
}

TEST(Identity, ParseCoreHashesSkipsMalformed) {
  struct Case {
    std::string text;
    std::size_t entries;
  } cases[] = {
      {"a.exe=" + std::string(63, 'a') + ";", 0},
      {"a.exe=" + std::string(65, 'a') + ";", 0},
      {"=" + std::string(64, 'a'), 0},
      {"a.exe =" + std::string(64, 'a'), 1},  // blanks around "=" are part of the name
      {"a.exe= " + std::string(63, 'a'), 1},  // ... and of the digest
      {"a.exe=" + std::string(64, 'z'), 1},   // digits are not examined
      {";;;", 0},
  };
  // Pieces are split on ';' and trimmed as a whole, so blanks inside a piece stay in the name or
  // digest. The digest must be exactly 64 characters, and what those characters are is not
  // checked.
  for (const auto& c : cases) EXPECT_EQ(parseCoreHashes(c.text).size(), c.entries) << c.text;
  // With no valid entry left, the release form falls back to the development suffix, as with an
  // empty manifest.
  EXPECT_EQ(fullVersionOf("a=" + std::string(63, 'a')), "1.2.0+dev");
  EXPECT_EQ(fullVersionOf("a=" + std::string(65, 'a')), "1.2.0+dev");
  // Names and digests are lowercased when stored, so "A.EXE" and an upper-case digest come back as
  // "a.exe" and kArm.
  auto m = parseCoreHashes("A.EXE=" + upper(kArm));
  ASSERT_EQ(m.count("a.exe"), 1u);
  EXPECT_EQ(m["a.exe"], kArm);
}

// isAllowedCoreName accepts only fixed names, ignoring case; another architecture suffix or a
// trailing blank fails.
TEST(Identity, CoreNames) {
  EXPECT_TRUE(isAllowedCoreName("Quillon-Core-arm64.exe"));
  EXPECT_TRUE(isAllowedCoreName("QUILLON-CORE-ARM64.EXE"));
  EXPECT_TRUE(isAllowedCoreName("quillon-core.exe"));
  EXPECT_TRUE(isAllowedCoreName("quillon-core-compatible.exe"));
  EXPECT_FALSE(isAllowedCoreName("quillon-core-amd64.exe"));
  EXPECT_FALSE(isAllowedCoreName("quillon-core-arm64.exe "));
  EXPECT_FALSE(isAllowedCoreName(""));
}

const Error errOther("other failure");

struct RunResult {
  int code;
  std::string out, err;
};

// The first table entry returns installResult so a test can choose the install outcome; the other
// two succeed. Both sinks append, so r.out and r.err hold everything dispatch wrote.
RunResult run(std::vector<std::string> args, Error installResult = Error()) {
  RunResult r{};
  int calls = 0;
  commandTable t{
      [&](const std::vector<std::string>&) { ++calls; return installResult; },
      [&](const std::vector<std::string>&) { ++calls; return Error(); },
      [&](const std::vector<std::string>&) { ++calls; return Error(); },
  };
  outputs io{[&](std::string_view s) { r.out += s; }, [&](std::string_view s) { r.err += s; }};
  r.code = dispatch(args, t, io);
  return r;
}

// Verbs match only in lower case. A missing or unknown verb prints usage on stderr and exits 2,
// and version ignores extra arguments.
TEST(Entry, ExitCodes) {
  const std::string usage = usageText();
  // Usage begins with the program name and full version, then the usage line.
  EXPECT_EQ(usage.rfind("quillon-tun-helper 1.2.0+dev\nusage: quillon-tun-helper version | install", 0), 0u);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{}, 2, "", usage},
      {{"Version"}, 2, "", usage},
      {{"VERSION"}, 2, "", usage},
      {{"bogus", "x"}, 2, "", usage},
      {{"version"}, 0, "1.2.0+dev\n", ""},
      {{"version", "extra"}, 0, "1.2.0+dev\n", ""},
      {{"uninstall", "whatever"}, 0, "", ""},
      {{"serve"}, 0, "", ""},
  };
  for (const auto& c : cases) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// A failing command exits 1 and writes "error: ", its message and a newline to stderr only.
TEST(Entry, FailedCommands) {
  RunResult plain = run({"install", "--bogus"}, Error("unknown option \"--bogus\""));
  EXPECT_EQ(plain.code, 1);
  EXPECT_EQ(plain.err, "error: unknown option \"--bogus\"\n");
  EXPECT_EQ(plain.out, "");

  // Recognised through the chain, not by text.
  RunResult newer = run({"install"}, Error::wrap("install: ", Error::wrap("version gate: ", errNewerInstalled)));
  // Exit code 3 is chosen by finding errNewerInstalled inside the wrap chain; the printed message
  // joins both wrap prefixes in order.
  EXPECT_EQ(newer.code, 3);
  EXPECT_EQ(newer.err, "error: install: version gate: a newer QuillonDiviv TUN service is already installed\n");
  // A plain error with the same words is not that error, so it exits 1.
  RunResult sameText = run({"install"}, Error("a newer QuillonDiviv TUN service is already installed"));
  EXPECT_EQ(sameText.code, 1);
}

}  // namespace
}  // namespace quillon
