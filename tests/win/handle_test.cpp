/*
 * Tests the Windows handle owners, the error-text helpers and the SID and security-descriptor
 * conversions. Handle ownership is checked by asking the system whether a raw handle is still open
 * after moves, release and reset. The HandleCount test also confirms that the leak checks used
 * elsewhere really see handles open and close on this system. The SID tests use tables of inputs
 * and expected outputs for canonicalSid and the stricter isSidString.
 */
#include <gtest/gtest.h>

#include "support/win_support.h"
#include "win/error.h"
#include "win/handle.h"
#include "win/sid.h"

namespace quillon {
namespace {

bool isOpen(HANDLE h) {
  DWORD flags = 0;
  // GetHandleInformation succeeds only for a handle open in this process, so it tests openness
  // without changing the handle.
  return GetHandleInformation(h, &flags) != 0;
}

TEST(UniqueHandle, EmptyValues) {
  // Both nullptr and INVALID_HANDLE_VALUE count as empty, and reset on either must not try to
  // close anything.
  for (HANDLE h : {HANDLE(nullptr), INVALID_HANDLE_VALUE}) {
    unique_handle u(h);
    EXPECT_FALSE(u);
    u.reset();  // closes nothing
  }
  unique_handle none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.get(), nullptr);
}

TEST(UniqueHandle, ClosesOnceAndMoves) {
  HANDLE raw = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(raw, nullptr);
  {
    unique_handle a(raw);
    EXPECT_TRUE(a);
    unique_handle b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    unique_handle c;
    c = std::move(b);
    // After two moves only c owns raw, so the event stays open until the block ends and is then
    // closed exactly once.
    EXPECT_TRUE(isOpen(raw));
  }
  EXPECT_FALSE(isOpen(raw));

  HANDLE kept = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  {
    unique_handle d(kept);
    // release hands back the raw value and gives up ownership without closing, so kept survives
    // the end of d.
    EXPECT_EQ(d.release(), kept);
    EXPECT_FALSE(d);
  }
  EXPECT_TRUE(isOpen(kept));
  unique_handle e(kept);
  HANDLE other = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // reset with a new value closes the old handle first and then owns the new one.
  e.reset(other);
  EXPECT_FALSE(isOpen(kept));
  EXPECT_TRUE(isOpen(other));
}

// The leak checks of the other tests count handles; make sure the count
// really moves on this system.
TEST(HandleCount, SeesOpenAndClose) {
  const DWORD before = testing::handleCount();
  DWORD during = 0;
  {
    unique_handle a(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    unique_handle b(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    during = testing::handleCount();
  }
  EXPECT_GT(before, 0u);
  // Two events opened in the block must raise the count by exactly two, and closing them must
  // bring it back to before.
  EXPECT_EQ(during, before + 2);
  EXPECT_EQ(testing::handleCount(), before);
}

TEST(UniqueLocal, FreesSystemMemory) {
  auto sid = stringToSid("S-1-5-18");
  ASSERT_TRUE(sid) << sid.error().message();
  EXPECT_TRUE(*sid);
  // Moving a unique_sid empties the source, so the memory is freed only once, by moved.
  unique_sid moved = std::move(*sid);
  EXPECT_TRUE(moved);
  EXPECT_FALSE(*sid);
}

TEST(WinError, SystemTextAfterPrefix) {
  const Error e = winError("open x", ERROR_FILE_NOT_FOUND);
  ASSERT_TRUE(e.message().starts_with("open x: ")) << e.message();
  // 8 is the length of the prefix "open x: ", so text is what the system gave for the code.
  const std::string text = e.message().substr(8);
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text, systemMessage(ERROR_FILE_NOT_FOUND));
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.back(), '\r');
  EXPECT_NE(text.back(), ' ');
  EXPECT_NE(systemMessage(ERROR_FILE_NOT_FOUND), systemMessage(ERROR_ACCESS_DENIED));

  // A code the system has no text for still gives a usable message.
  EXPECT_EQ(winError("op", 0x2ffffff0).message(), "op: Windows error 805306352");

  // lastError reads the thread's last error, so it is set just before the call.
  SetLastError(ERROR_ACCESS_DENIED);
  EXPECT_EQ(lastError("op").message(), "op: " + systemMessage(ERROR_ACCESS_DENIED));
}

TEST(Sid, WellKnownToString) {
  const struct {
    WELL_KNOWN_SID_TYPE type;
    const char* text;
  } cases[] = {
      {WinLocalSystemSid, "S-1-5-18"},
      {WinBuiltinAdministratorsSid, "S-1-5-32-544"},
      {WinWorldSid, "S-1-1-0"},
      {WinBuiltinUsersSid, "S-1-5-32-545"},
  };
  for (const auto& c : cases) {
    BYTE buf[SECURITY_MAX_SID_SIZE];
    // size goes in as the buffer size, and CreateWellKnownSid writes back the size it used.
    DWORD size = sizeof buf;
    ASSERT_TRUE(CreateWellKnownSid(c.type, nullptr, buf, &size));
    auto s = sidToString(buf);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(*s, c.text);
  }
  // A null SID must give an error rather than a string.
  EXPECT_FALSE(sidToString(nullptr));
}

TEST(Sid, CanonicalForm) {
  const struct {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"S-1-5-18", "S-1-5-18"},
      {"S-1-5-21-1004336348-1177238915-682003330-1001", "S-1-5-21-1004336348-1177238915-682003330-1001"},
      {"s-1-5-32-544", "S-1-5-32-544"},
      {"SY", "S-1-5-18"},
      {"BA", "S-1-5-32-544"},
      {"garbage", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    // canonicalSid accepts a lower-case s and two-letter aliases such as SY and BA and always
    // returns the upper-case S- form; an empty or unknown string is refused.
    auto got = canonicalSid(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(got) << c.in << " -> " << (got ? *got : "");
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.out) << c.in;
    }
  }
  // An embedded NUL must not shorten the text to a valid SID.
  EXPECT_FALSE(canonicalSid(std::string_view("S-1-5-18\0-7", 11)));
}

TEST(Sid, StandardFormShape) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"S-1-5-18", true},
      {"S-1-5-21-1-2-3-1001", true},
      {"S-1-1-0", true},
      {"S-1-", false},
      {"S-1-5-", false},
      {"S-1-5--18", false},
      {"s-1-5-18", false},
      {"SY", false},
      {"S-1-5-21-1)(A;OICI;FA;;;WD", false},
      {"S-1-5-18 ", false},
      {"", false},
  };
  // isSidString accepts only the exact upper-case standard form: no aliases, no empty parts, no
  // trailing blank and no SDDL fragments.
  for (const auto& c : cases) EXPECT_EQ(isSidString(c.text), c.ok) << c.text;
}

TEST(SecurityDescriptor, RoundTrip) {
  auto sd = sddlToSecurityDescriptor("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  ASSERT_TRUE(sd) << sd.error().message();
  auto text = securityDescriptorToSddl(sd->get(), DACL_SECURITY_INFORMATION);
  ASSERT_TRUE(text) << text.error().message();
  // A protected DACL giving SY and BA full access, inherited by files and folders, must come back
  // as the same text when only the DACL is converted; an ACE left unclosed is refused.
  EXPECT_EQ(*text, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  EXPECT_FALSE(sddlToSecurityDescriptor("D:P(bogus"));
}

}  // namespace
}  // namespace quillon
