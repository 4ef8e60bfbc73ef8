/*
 * Tests the allowed-users file. Every accepted form is read into a set of canonical SID strings,
 * and an unreadable or missing file yields an empty set. Writing gives exact CRLF-terminated bytes
 * in byte order and leaves no ".new" file behind. A write followed by a read and a second write
 * reproduces the same bytes.
 */
#include <gtest/gtest.h>

#include "install/allowed_users.h"
#include "runtime/fileutil.h"
#include "support/win_support.h"

namespace quillon {
namespace {

using testing::readFileBytes;
using testing::tempDir;
using testing::writeFileBytes;

// kA and kB differ only in the last part, which makes the byte-order sort visible. kCanonical is
// the expected written form.
const std::string kA = "S-1-5-21-1004336348-1177238915-682003330-1001";
const std::string kB = "S-1-5-21-1004336348-1177238915-682003330-500";
const std::string kCanonical = kA + "\r\n" + kB + "\r\n";

// Lines that are not SIDs are skipped while their neighbours stay. A line with text appended after
// the SID is dropped whole, not trimmed. Aliases and lower case come back canonical, and
// duplicates collapse.
TEST(AllowedUsers, ReadsEveryAcceptedForm) {
  const struct {
    const char* name;
    std::string content;
    std::set<std::string> want;
  } cases[] = {
      {"canonical", kCanonical, {kA, kB}},
      {"line feeds only", kA + "\n" + kB + "\n", {kA, kB}},
      {"no final line break", kA + "\r\n" + kB, {kA, kB}},
      {"blank lines and spaces", "\r\n  " + kA + " \t\r\n\r\n\n\t" + kB + "  \n   \n", {kA, kB}},
      {"lower case", "s-1-5-21-1004336348-1177238915-682003330-1001\r\n", {kA}},
      {"SDDL alias", "SY\r\nBA\r\n", {"S-1-5-18", "S-1-5-32-544"}},
      {"garbage between", kA + "\r\nnot a sid at all\r\n" + kB + "\r\n", {kA, kB}},
      {"injected entry", kA + ")(A;;FA;;;WD\r\n", {}},
      {"empty file", "", {}},
      {"lone line break", "\r\n", {}},
      {"duplicates", kA + "\r\n" + kA + "\r\n", {kA}},
  };
  // Each case is checked twice: as parsed text, and as a file read from a fresh temporary root.
  for (const auto& c : cases) {
    EXPECT_EQ(parseAllowedUsers(c.content), c.want) << c.name;
    tempDir root;
    writeFileBytes(root.file("allowed-users.txt"), c.content);
    EXPECT_EQ(readAllowedUsers(root.path()), c.want) << c.name;
  }
}

TEST(AllowedUsers, UnreadableMeansEmpty) {
  tempDir root;
  EXPECT_TRUE(readAllowedUsers(root.path()).empty());                  // absent
  EXPECT_TRUE(readAllowedUsers(root.file("no-such-root")).empty());    // no root
  // A folder in the file's place is not a file.
  ASSERT_FALSE(ensurePrivateDir(root.file("allowed-users.txt"), ""));
  EXPECT_TRUE(readAllowedUsers(root.path()).empty());
}

// An empty set writes a lone CRLF, not an empty file. Sorting is by bytes, so "S-1-5-18" comes
// before kA.
TEST(AllowedUsers, WritesExactBytes) {
  const struct {
    const char* name;
    std::set<std::string> sids;
    std::string bytes;
  } cases[] = {
      {"empty set", {}, "\r\n"},
      {"one SID", {kA}, kA + "\r\n"},
      // Byte order, not numeric: ...-1001 before ...-500.
      {"two SIDs", {kB, kA}, kCanonical},
      {"three SIDs", {kB, "S-1-5-18", kA}, "S-1-5-18\r\n" + kA + "\r\n" + kB + "\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatAllowedUsers(c.sids), c.bytes) << c.name;
    tempDir root;
    const Error e = writeAllowedUsers(root.path(), c.sids);
    ASSERT_FALSE(e) << e.message();
    EXPECT_EQ(readFileBytes(root.file("allowed-users.txt")), c.bytes) << c.name;
    EXPECT_FALSE(testing::exists(root.file("allowed-users.txt.new")));
  }
}

TEST(AllowedUsers, NonCanonicalLineIsWrittenBackCanonical) {
  tempDir root;
  // Leading spaces, lower case, an alias and LF-only endings all become canonical CRLF lines.
  // "S-1-5-18" sorts before kB.
  writeFileBytes(root.file("allowed-users.txt"), "  s-1-5-21-1004336348-1177238915-682003330-500\nSY\n");
  const auto set = readAllowedUsers(root.path());
  ASSERT_FALSE(writeAllowedUsers(root.path(), set));
  EXPECT_EQ(readFileBytes(root.file("allowed-users.txt")), "S-1-5-18\r\n" + kB + "\r\n");
}

TEST(AllowedUsers, RoundTripIsByteIdentical) {
  tempDir root;
  ASSERT_FALSE(writeAllowedUsers(root.path(), {kA, kB, "S-1-5-18", "S-1-5-32-544"}));
  const std::string first = readFileBytes(root.file("allowed-users.txt"));
  ASSERT_FALSE(writeAllowedUsers(root.path(), readAllowedUsers(root.path())));
  EXPECT_EQ(readFileBytes(root.file("allowed-users.txt")), first);
}

TEST(AllowedUsers, WriteFailureIsReported) {
  tempDir root;
  // The parent folder does not exist, so a non-empty Error is expected.
  EXPECT_TRUE(writeAllowedUsers(root.file("missing\\deeper"), {kA}));
}

}  // namespace
}  // namespace quillon
