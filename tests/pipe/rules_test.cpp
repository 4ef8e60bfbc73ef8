/*
 * Tests the helper's pure decision rules: who may start cores, who owns a core, the exact refusal
 * text, validation of a start request's three paths, and Windows path cleaning. Each test runs a
 * table through one function, so a changed rule shows as a failing row with its inputs printed.
 */
#include "pipe/rules.h"

#include <gtest/gtest.h>

namespace quillon {
namespace {

const std::string alice = "S-1-5-21-111-222-333-1001";

// Starting is allowed when elevated, when an administrator even without elevation, or when the SID
// is in the allowed set, compared ignoring case; an empty SID is refused even with a list.
TEST(AuthorizationRule, ElevatedAdminOrListed) {
  const std::set<std::string> allowed = {"S-1-5-21-111-222-333-1001"};
  struct tc {
    bool elevated, admin;
    std::string sid;
    const std::set<std::string>* allowed;
    bool want;
  };
  const std::set<std::string> none;
  const tc cases[] = {
      {false, false, alice, &none, false},  // standard user, not listed
      {false, false, alice, &allowed, true},
      {false, false, "s-1-5-21-111-222-333-1001", &allowed, true},  // listed, compared in upper case
      {false, false, "S-1-5-21-111-222-333-1002", &allowed, false},
      {false, true, alice, &none, true},   // administrator without elevation (split token)
      {true, false, alice, &none, true},   // elevated
      {true, true, "S-1-5-18", &none, true},
      {false, false, "", &allowed, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mayStartCores(c.elevated, c.admin, c.sid, *c.allowed), c.want)
        << "elevated=" << c.elevated << " admin=" << c.admin << " sid=" << c.sid;
  }
}

TEST(OwnershipRule, SameSidOrLocalSystem) {
  // True when the SIDs are equal byte for byte or the first is "S-1-5-18"; an empty first SID owns
  // nothing.
  EXPECT_TRUE(ownsCore(alice, alice));
  EXPECT_TRUE(ownsCore("S-1-5-18", alice));
  EXPECT_FALSE(ownsCore("S-1-5-21-111-222-333-1002", alice));
  // Byte for byte: a SID in other case is another owner.
  EXPECT_FALSE(ownsCore("s-1-5-21-111-222-333-1001", alice));
  EXPECT_FALSE(ownsCore("", alice));
}

TEST(RefusalText, ExactChineseText) {
  // The expected text is written as UTF-8 byte escapes and compared byte for byte, so any change
  // to its words, spaces or punctuation fails here.
  EXPECT_EQ(std::string(notAuthorizedText),
            "\xe5\xbd\x93\xe5\x89\x8d Windows \xe8\xb4\xa6\xe6\x88\xb7\xe8\xbf\x98\xe6\xb2\xa1\xe6\x9c\x89\xe8\x8e\xb7"
            "\xe5\x87\x86\xe4\xbd\xbf\xe7\x94\xa8 TUN \xe5\x90\x8e\xe5\x8f\xb0\xe6\x9c\x8d\xe5\x8a\xa1\xef\xbc\x9a\xe8"
            "\xaf\xb7\xe5\x85\xb3\xe9\x97\xad TUN \xe5\x90\x8e\xe9\x87\x8d\xe6\x96\xb0\xe5\xbc\x80\xe5\x90\xaf\xef\xbc"
            "\x8c\xe5\x9c\xa8\xe5\xbc\xb9\xe5\x87\xba\xe7\x9a\x84\xe7\xae\xa1\xe7\x90\x86\xe5\x91\x98\xe7\xa1\xae\xe8"
            "\xae\xa4\xe6\xa1\x86\xe4\xb8\xad\xe6\x89\xb9\xe5\x87\x86\xe4\xb8\x80\xe6\xac\xa1");
}

// validateStart returns the first failure in a fixed order: all three paths absolute (core, then
// home, then config), then the core's file name, then config directly inside home.
TEST(ValidateStart, Table) {
  // The baseline row: an allowed core name and a config file directly in home.
  const std::string core = R"(C:\Apps\Quillon\quillon-core.exe)";
  const std::string home = R"(C:\Users\alice\AppData\Roaming\quillon)";
  const std::string config = home + R"(\config.yaml)";
  struct tc {
    std::string core, home, config;
    const char* want;  // nullptr: accepted
  };
  // Drive-relative "C:x" and rooted "\x" count as relative, while forward slashes and UNC roots
  // are accepted. The core's name is taken after the last slash of either kind, so a trailing
  // backslash leaves no allowed name. Config passes when its cleaned parent equals cleaned home,
  // ignoring case: home\sub\..\config.yaml cleans to home\config.yaml, and C:\..\..\config.yaml
  // cleans to C:\config.yaml under home C:\.
  const tc cases[] = {
      {core, home, config, nullptr},
      // absolute paths only, checked for all three in order
      {"quillon-core.exe", home, config, "paths must be absolute"},
      {core, "C:", config, "paths must be absolute"},
      {core, home, "config.yaml", "paths must be absolute"},
      {R"(C:quillon-core.exe)", home, config, "paths must be absolute"},
      {R"(\quillon-core.exe)", home, config, "paths must be absolute"},
      {"", home, config, "paths must be absolute"},
      // absolute beats the name check
      {"quillon-core-evil.exe", home, config, "paths must be absolute"},
      {R"(C:/Apps/quillon-core.exe)", home, config, nullptr},
      {R"(\\server\share\quillon-core.exe)", home, config, nullptr},
      // core names
      {R"(C:\x\QUILLON-CORE-IA32.EXE)", home, config, nullptr},
      {R"(C:\x\Quillon-Core-arm64.exe)", home, config, nullptr},
      {R"(C:\x\quillon-core-compatible.exe)", home, config, nullptr},
      {R"(C:\x\quillon-core-amd64.exe)", home, config, "unexpected core binary name"},
      {R"(C:\x\quillon-core.exe\)", home, config, "unexpected core binary name"},
      {R"(C:\x\quillon-core.exe.bat)", home, config, "unexpected core binary name"},
      {R"(C:\x/quillon-core.exe)", home, config, nullptr},
      // the name check comes before the home check
      {R"(C:\x\other.exe)", home, R"(D:\elsewhere\config.yaml)", "unexpected core binary name"},
      // config directly inside home
      {core, home, home + R"(\sub\config.yaml)", "config must be inside home"},
      {core, home, R"(C:\Users\alice\config.yaml)", "config must be inside home"},
      {core, home, R"(C:\Users\bob\AppData\Roaming\quillon\config.yaml)", "config must be inside home"},
      {core, home, R"(C:\USERS\ALICE\appdata\roaming\QUILLON\config.yaml)", nullptr},
      {core, home + R"(\.)", config, nullptr},
      {core, home + R"(\)", config, nullptr},
      {core, home, home + R"(\sub\..\config.yaml)", nullptr},
      {core, home, home + R"(\\.\config.yaml)", nullptr},
      {core, R"(C:/Users/alice/AppData/Roaming/quillon)", config, nullptr},
      {core, home, home + R"(\..\quillon-other\config.yaml)", "config must be inside home"},
      // ".." cannot climb above the volume root
      {core, R"(C:\)", R"(C:\..\..\config.yaml)", nullptr},
      {core, R"(C:\)", R"(C:\config.yaml)", nullptr},
      {core, R"(C:\)", R"(D:\config.yaml)", "config must be inside home"},
      // the config file is home itself
      {core, home, home, "config must be inside home"},
      // letters outside ASCII fold too
      {core, R"(C:\Users\Ölaf)", R"(C:\users\ölaf\config.yaml)", nullptr},
      {core, R"(C:\Users\Ölaf)", R"(C:\users\olaf\config.yaml)", "config must be inside home"},
      {core, R"(\\srv\share\home)", R"(\\SRV\share\home\c.yaml)", nullptr},
  };
  for (const auto& c : cases) {
    const Error e = validateStart(request{"start", c.core, c.home, c.config});
    // A null want means the row must pass; otherwise the message must match exactly.
    if (c.want == nullptr) {
      EXPECT_FALSE(e) << c.core << " | " << c.home << " | " << c.config << ": " << e.message();
    } else {
      EXPECT_EQ(e.message(), c.want) << c.core << " | " << c.home << " | " << c.config;
    }
  }
}

// Slashes become backslashes, repeated separators and "." parts drop, and ".." removes the
// previous part but never a drive or \\server\share root. A trailing separator stays only on a
// root. "C:" becomes "C:.", an empty path ".", and a relative path keeps any ".." it can't
// resolve: a\..\..\b gives ..\b.
TEST(CleanWindowsPath, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {R"(C:\a\b)", R"(C:\a\b)"},
      {R"(C:\a\\b\)", R"(C:\a\b)"},
      {R"(C:/a/./b/../c)", R"(C:\a\c)"},
      {R"(C:\..\a)", R"(C:\a)"},
      {R"(C:\)", R"(C:\)"},
      {R"(C:\.)", R"(C:\)"},
      {"C:", "C:."},
      {R"(a\..\..\b)", R"(..\b)"},
      {R"(\\srv\share\a\..\b)", R"(\\srv\share\b)"},
      {R"(\\srv\share\..)", R"(\\srv\share\)"},
      {"", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanWindowsPath(in), want) << in;
}

}  // namespace
}  // namespace quillon
