/*
 * Tests the runtime file helpers on Windows: a size-capped reader, an in-place file replacer, a
 * digest-to-hex function, a creator of folders with a protected access list, and a recursive
 * remover. Each test builds its files under a tempDir, calls one helper, then checks the result
 * through raw Win32 calls such as directory listings, attributes and the process handle count, not
 * through the helpers themselves. Some tests first probe whether the system stores folder access
 * lists or can make symbolic links. Where it cannot, they check what they can and then skip, so
 * the suite runs both on Windows and under Wine.
 */
#include <gtest/gtest.h>

#include <aclapi.h>

#include <string>
#include <vector>

#include "common/format.h"
#include "common/utf.h"
#include "runtime/fileutil.h"
#include "support/win_support.h"
#include "win/handle.h"
#include "win/sid.h"

namespace quillon {
namespace {

using testing::exists;
using testing::readFileBytes;
using testing::tempDir;
using testing::writeFileBytes;

// Returns the names directly inside dir, without the . and .. entries, in the order the find calls
// give them. A missing or unreadable folder gives an empty list.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW fd;
  // unique_find closes the search handle on every return path, which keeps the handle-count checks
  // in other tests meaningful.
  unique_find f(FindFirstFileW(toWide(dir + "\\*").c_str(), &fd));
  if (!f) return names;
  // A do-while is needed because FindFirstFileW has already put the first entry in fd; a plain
  // while loop would drop it.
  do {
    std::string n = fromWide(fd.cFileName);
    if (n != "." && n != "..") names.push_back(n);
  } while (FindNextFileW(f.get(), &fd));
  return names;
}

// ---------------------------------------------------------------------------
// readLimited

TEST(ReadLimited, SizeLimit) {
  tempDir dir;
  // The limit is inclusive. A file exactly at the limit is read, and one byte more is refused with
  // the actual size in the message. For example, 11 bytes against a limit of 10 gives "too large
  // (11 bytes)". The large cases repeat that boundary at a bigger size, and the zero cases repeat
  // it at zero.
  const struct {
    std::string content;
    int64_t limit;
    const char* error;  // nullptr: read succeeds
  } cases[] = {
      {"0123456789", 10, nullptr},
      {"0123456789A", 10, "too large (11 bytes)"},
      {"", 0, nullptr},
      {"x", 0, "too large (1 bytes)"},
      {std::string(300000, 'z'), 300000, nullptr},
      {std::string(300001, 'z'), 300000, "too large (300001 bytes)"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // The names f0, f1, ... give each case its own file, so no case reads what an earlier case
    // wrote.
    const std::string path = dir.file(strf("f%d", i++));
    writeFileBytes(path, c.content);
    auto got = readLimited(path, c.limit);
    if (c.error) {
      ASSERT_FALSE(got) << path;
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->data, c.content);
      EXPECT_EQ(got->info.size, static_cast<int64_t>(c.content.size()));
      EXPECT_TRUE(got->info.regular);
    }
  }
}

TEST(ReadLimited, ModificationTime) {
  tempDir dir;
  const std::string path = dir.file("dated");
  writeFileBytes(path, "abc");
  // FILE_WRITE_ATTRIBUTES access is enough for SetFileTime, and it leaves the contents untouched.
  unique_handle f(CreateFileW(toWide(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              0, nullptr));
  ASSERT_TRUE(f);
  // 2021-01-01 00:00:00 UTC.
  const FILETIME when = toFileTime(132539328000000000LL);
  // Only the last-write time is set; the creation and access arguments are nullptr, so those times
  // stay unchanged.
  ASSERT_TRUE(SetFileTime(f.get(), nullptr, nullptr, &when));
  // The handle is closed before the read, so readLimited sees the file without this writer holding
  // it.
  f.reset();
  auto got = readLimited(path, 100);
  ASSERT_TRUE(got) << got.error().message();
  // modTime is expected as the raw FILETIME count, and converting through toFileTime and back must
  // give exactly the same number.
  EXPECT_EQ(got->info.modTime, 132539328000000000LL);
  EXPECT_EQ(fromFileTime(toFileTime(got->info.modTime)), got->info.modTime);
}

TEST(ReadLimited, NotRegularFiles) {
  tempDir dir;
  // uniqueName keeps concurrent runs from colliding on one pipe name.
  const std::string pipeName = "\\\\.\\pipe\\" + testing::uniqueName("quillon-readlimited");
  unique_handle pipe(CreateNamedPipeW(toWide(pipeName).c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 4, 4096, 4096, 0,
                                      nullptr));
  ASSERT_TRUE(pipe);
  // The count is taken after the pipe exists, so only handles that readLimited opens and fails to
  // close would change it.
  const DWORD before = testing::handleCount();
  // The paths are a folder, a named pipe, and the null device under both its short and its
  // device-namespace name. Each must be refused as not regular rather than opened and read.
  for (const std::string& path : {dir.path(), pipeName, std::string("NUL"), std::string("\\\\.\\NUL")}) {
    auto got = readLimited(path, 1 << 20);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().message(), "not a regular file") << path;
    EXPECT_TRUE(got.error().is(errNotRegular));
  }
  EXPECT_EQ(testing::handleCount(), before) << "a handle leaked";
}

TEST(ReadLimited, OpenErrorsComeThrough) {
  tempDir dir;
  auto got = readLimited(dir.file("missing"), 10);
  ASSERT_FALSE(got);
  // A missing file fails at open and must not be tagged errNotRegular, so callers can tell the two
  // failures apart.
  EXPECT_TRUE(got.error().message().starts_with("open ")) << got.error().message();
  EXPECT_FALSE(got.error().is(errNotRegular));

  // A NUL inside the path must not shorten it to an existing file.
  writeFileBytes(dir.file("real"), "secret");
  // The five-byte string keeps the embedded NUL. Code that handed the system a C string would stop
  // at it and open "real".
  auto cut = readLimited(dir.file("real") + std::string("\0.txt", 5), 100);
  EXPECT_FALSE(cut);
}

// ---------------------------------------------------------------------------
// replaceFile

TEST(Replace, CreatesReplacesAndDiscardsStaleTemporary) {
  tempDir dir;
  const std::string path = dir.file("data.bin");
  const DWORD before = testing::handleCount();

  // replaceFile returns an Error that tests false on success. Here no target exists yet, so the
  // first call creates the file.
  ASSERT_FALSE(replaceFile(path, "first"));
  EXPECT_EQ(readFileBytes(path), "first");
  // The replacement is staged in path + ".new", and that file must not remain afterwards.
  EXPECT_FALSE(exists(path + ".new"));

  // A long stale temporary file must not leave its tail in the result.
  writeFileBytes(path + ".new", "stale temporary contents that are long");
  ASSERT_FALSE(replaceFile(path, "second"));
  EXPECT_EQ(readFileBytes(path), "second");
  EXPECT_FALSE(exists(path + ".new"));

  // Empty contents must still produce an empty file. The listing then proves no staged or
  // moved-aside file remains.
  ASSERT_FALSE(replaceFile(path, ""));
  EXPECT_EQ(readFileBytes(path), "");
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"data.bin"});
  EXPECT_EQ(testing::handleCount(), before) << "a handle leaked";
}

TEST(Replace, FolderInThePlaceIsLeftAlone) {
  tempDir dir;
  const std::string path = dir.file("taken");
  ASSERT_TRUE(CreateDirectoryW(toWide(path).c_str(), nullptr));
  writeFileBytes(path + "\\inside.txt", "keep");
  // A folder in the target's place makes the call fail. The folder, its contents and the directory
  // listing must stay exactly as before.
  EXPECT_TRUE(replaceFile(path, "data"));
  EXPECT_EQ(readFileBytes(path + "\\inside.txt"), "keep");
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"taken"});
}

TEST(Replace, MissingFolderFailsCleanly) {
  tempDir dir;
  // With the parent folder missing, the call fails without creating the parent or any staged file.
  const Error e = replaceFile(dir.file("nope\\data.bin"), "x");
  EXPECT_TRUE(e);
  EXPECT_TRUE(listDir(dir.path()).empty());
}

// The file operations the system will do at its next restart, as text.
std::string pendingDeletes() {
  // Reads the multi-string PendingFileRenameOperations value under the Session Manager key. Any
  // failure returns an empty string, so the test's search then fails.
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0, KEY_QUERY_VALUE,
                    &key) != ERROR_SUCCESS) {
    return "";
  }
  // The buffer holds 65536 wide characters. A larger value makes the query fail, and an empty
  // string comes back.
  std::wstring buf(1 << 16, L'\0');
  DWORD size = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
  DWORD type = 0;
  const LONG rc = RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, &type,
                                   reinterpret_cast<BYTE*>(buf.data()), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return "";
  // size is the byte count actually written; dividing by the character size drops the unused tail
  // of the buffer.
  buf.resize(size / sizeof(wchar_t));
  // The NUL separators become '|', so the whole list converts as one string and a single find
  // searches every entry.
  for (wchar_t& c : buf) {
    if (c == L'\0') c = L'|';
  }
  return fromWide(buf);
}

TEST(Replace, RunningExecutable) {
  tempDir dir;
  const std::string exe = dir.file("runner.exe");
  ASSERT_TRUE(CopyFileW(toWide(testing::testprocPath()).c_str(), toWide(exe).c_str(), FALSE));
  // The copied helper process sleeps for 30000 ms, so its image stays mapped while replaceFile
  // runs.
  auto proc = testing::spawn(exe, {"sleep", "30000"});
  ASSERT_TRUE(proc.process);

  // A running image cannot be overwritten but can be renamed. The call must succeed, so
  // replaceFile is expected to move the image aside and put the new bytes at the original name.
  const Error e = replaceFile(exe, "new bytes");
  ASSERT_FALSE(e) << e.message();
  EXPECT_EQ(readFileBytes(exe), "new bytes");
  EXPECT_FALSE(exists(exe + ".new"));
  // With a zero timeout, WAIT_TIMEOUT comes back only while the process is still running.
  EXPECT_EQ(WaitForSingleObject(proc.process.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "process ended";
  // The running image was moved aside; it cannot be deleted while it runs,
  // so it waits for the next restart.
  std::vector<std::string> aside;
  for (const std::string& n : listDir(dir.path())) {
    if (n == "runner.exe") continue;
    EXPECT_TRUE(n.starts_with("runner.exe.old-")) << n;
    // 15 is the length of "runner.exe.old-", so every character after that prefix must be a digit.
    EXPECT_EQ(n.find_first_not_of("0123456789", 15), std::string::npos) << n;
    aside.push_back(n);
  }
  ASSERT_EQ(aside.size(), 1u);
  // A substring match is enough, whatever path prefix the registry entry carries.
  EXPECT_NE(pendingDeletes().find(aside[0]), std::string::npos) << "deletion at restart not scheduled";
  // The process is ended and waited for, so it does not outlive the test.
  TerminateProcess(proc.process.get(), 0);
  testing::waitExit(proc.process.get(), 5000);
}

TEST(Replace, LockedTargetIsMovedAside) {
  tempDir dir;
  const std::string path = dir.file("db");
  writeFileBytes(path, "old");
  // Open the way a running program or a database holds its file: others may
  // read and rename it, but not overwrite it.
  unique_handle held(CreateFileW(toWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(held);
  // The held handle refuses write sharing, so overwriting fails. It does share deletion, so
  // renaming is allowed and the target can be moved aside.
  const Error e = replaceFile(path, "new");
  ASSERT_FALSE(e) << e.message();
  EXPECT_EQ(readFileBytes(path), "new");
  EXPECT_FALSE(exists(path + ".new"));
  // The held handle still reads the old contents.
  char buf[8];
  DWORD n = 0;
  // The handle follows the renamed file, so it still reads the three old bytes; eight bytes of
  // buffer are enough.
  ASSERT_TRUE(ReadFile(held.get(), buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "old");
}

TEST(Replace, UnmovableTargetIsLeftAlone) {
  tempDir dir;
  const std::string path = dir.file("pinned");
  writeFileBytes(path, "old");
  // No sharing of deletion: the file can be neither replaced nor renamed.
  unique_handle held(CreateFileW(toWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                 nullptr));
  ASSERT_TRUE(held);
  const Error e = replaceFile(path, "new");
  // Without delete sharing, neither a rename nor a replace can work, so an error is the only
  // correct result.
  EXPECT_TRUE(e);
  // The handle is released before reading back, so the checks see the untouched file and no staged
  // or moved-aside entry beside it.
  held.reset();
  EXPECT_EQ(readFileBytes(path), "old");
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"pinned"});
}

// ---------------------------------------------------------------------------
// hexSum

TEST(HexSum, KnownDigests) {
  EXPECT_EQ(hexSum(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hexSum("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// ---------------------------------------------------------------------------
// ensurePrivateDir

TEST(EnsurePrivateDir, AccessListText) {
  // An empty sid and the local system sid give only the SY and BA entries; the system sid is not
  // added a second time. An ordinary account sid adds a third entry. Text carrying SDDL
  // punctuation that would splice in an extra entry, a bare alias, and non-sid text are all
  // refused.
  const struct {
    std::string sid;
    std::string dacl;  // empty: refused
  } cases[] = {
      {"", "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"},
      {"S-1-5-18", "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"},
      {"S-1-5-21-1-2-3-1001", "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;S-1-5-21-1-2-3-1001)"},
      {"S-1-5-21-1)(A;OICI;FA;;;WD", ""},
      {"WD", ""},
      {"garbage", ""},
  };
  for (const auto& c : cases) {
    auto got = privateDirSddl(c.sid);
    if (c.dacl.empty()) {
      EXPECT_FALSE(got) << c.sid;
      continue;
    }
    ASSERT_TRUE(got) << c.sid << ": " << got.error().message();
    EXPECT_EQ(*got, c.dacl);
    // The system reads the text back to the same list.
    auto sd = sddlToSecurityDescriptor(*got);
    ASSERT_TRUE(sd) << sd.error().message();
    EXPECT_EQ(securityDescriptorToSddl(sd->get(), DACL_SECURITY_INFORMATION).value_or("?"), c.dacl);
  }
}

// Parses sddl, takes its DACL and applies it to path. Passing PROTECTED_DACL_SECURITY_INFORMATION
// in extra blocks inheritance from the parent; passing 0 leaves inheritance on. Returns an Error
// that is false on success.
Error setDacl(const std::string& path, const std::string& sddl, SECURITY_INFORMATION extra) {
  auto sd = sddlToSecurityDescriptor(sddl);
  if (!sd) return sd.error();
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd->get(), &present, &dacl, &defaulted);
  std::wstring w = toWide(path);
  const DWORD rc = SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | extra, nullptr,
                                         nullptr, dacl, nullptr);
  return rc == ERROR_SUCCESS ? Error() : Error("SetNamedSecurityInfoW failed");
}

// Whether this system keeps an access list set on a folder. Wine accepts
// SetNamedSecurityInfoW and reports success, but stores nothing: reading
// the list back gives the default list it derives from the host's
// permission bits.
bool systemStoresFolderAcls(const tempDir& dir) {
  const std::string probe = dir.file("acl-probe");
  // The result of CreateDirectoryW is ignored. If the folder is missing, setting the list fails
  // and the probe reports false.
  CreateDirectoryW(toWide(probe).c_str(), nullptr);
  const std::string want = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  if (setDacl(probe, want, PROTECTED_DACL_SECURITY_INFORMATION)) return false;
  // Only an exact read-back of the protected list counts as stored.
  return fileDaclSddl(probe).value_or("") == want;
}

constexpr const char* kAclGap =
    "Wine gap: SetNamedSecurityInfoW succeeds but Wine stores no access list on folders, so the list cannot be "
    "read back (the exact text is checked by EnsurePrivateDir.AccessListText)";

TEST(EnsurePrivateDir, ExactProtectedList) {
  tempDir dir;
  // The probe runs once. Without stored lists, folder creation and idempotence are still checked,
  // and the skip comes after the loop.
  const bool stored = systemStoresFolderAcls(dir);
  const struct {
    std::string sid;
    std::string dacl;
  } cases[] = {
      {"", "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"},
      {"S-1-5-18", "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"},
      {"S-1-5-21-1-2-3-1001", "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;S-1-5-21-1-2-3-1001)"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case uses a new p<i> folder with two more levels under it, so ensurePrivateDir must
    // create the missing parents.
    const std::string path = dir.file(strf("p%d\\nested\\deeper", i++));
    const Error e = ensurePrivateDir(path, c.sid);
    ASSERT_FALSE(e) << e.message();
    const DWORD attr = GetFileAttributesW(toWide(path).c_str());
    ASSERT_NE(attr, INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(attr & FILE_ATTRIBUTE_DIRECTORY);
    // A second call on the folder it just made must also succeed.
    ASSERT_FALSE(ensurePrivateDir(path, c.sid)) << "not idempotent";
    if (stored) {
      EXPECT_EQ(fileDaclSddl(path).value_or("?"), c.dacl) << c.sid;
    }
  }
  if (!stored) GTEST_SKIP() << kAclGap;
}

TEST(EnsurePrivateDir, NarrowsAWiderExistingList) {
  tempDir dir;
  const bool stored = systemStoresFolderAcls(dir);
  const std::string path = dir.file("root");
  ASSERT_TRUE(CreateDirectoryW(toWide(path).c_str(), nullptr));
  testing::writeFileBytes(path + "\\inside.txt", "x");
  // The wider list adds read access for BU and WD, and passing 0 leaves it unprotected, so parent
  // entries may still flow in.
  ASSERT_FALSE(setDacl(path, "D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;BU)(A;OICI;FR;;;WD)", 0));
  if (stored) {
    auto before = fileDaclSddl(path);
    ASSERT_TRUE(before);
    // This confirms the wide list really took hold, so the narrowing checked below means
    // something.
    ASSERT_NE(before->find(";;;BU)"), std::string::npos) << *before;
  }

  const Error e = ensurePrivateDir(path, "S-1-5-21-7-8-9-1234");
  ASSERT_FALSE(e) << e.message();
  if (!stored) GTEST_SKIP() << kAclGap;
  EXPECT_EQ(fileDaclSddl(path).value_or("?"),
            "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;S-1-5-21-7-8-9-1234)");
  // What the folder already held takes the new inheritable entries.
  const std::string inside = fileDaclSddl(path + "\\inside.txt").value_or("?");
  // The child file must no longer carry the read entries it inherited from the wide list.
  EXPECT_EQ(inside.find(";;;BU)"), std::string::npos) << inside;
  EXPECT_EQ(inside.find(";;;WD)"), std::string::npos) << inside;
}

TEST(EnsurePrivateDir, RefusesBadSids) {
  tempDir dir;
  // The last sid has a trailing space; it must be refused, not trimmed.
  for (const std::string sid : {"garbage", "S-1-5-21-1)(A;OICI;FA;;;WD", "WD", "S-1-5-21-1-2-3-1001 "}) {
    const std::string path = dir.file("x");
    // A refused sid must not leave a folder behind, so the sid is checked before anything is
    // created.
    EXPECT_TRUE(ensurePrivateDir(path, sid)) << sid;
    EXPECT_FALSE(exists(path)) << "a folder was made for " << sid;
  }
}

TEST(EnsurePrivateDir, PathIsAFile) {
  tempDir dir;
  writeFileBytes(dir.file("file"), "x");
  // Both an existing file at the path and a path beneath a file must fail.
  EXPECT_TRUE(ensurePrivateDir(dir.file("file"), ""));
  EXPECT_TRUE(ensurePrivateDir(dir.file("file\\sub"), ""));
}

// ---------------------------------------------------------------------------
// removeTree

// A tree with links pointing out of it:
//   outside\keep.txt, outside\sub\keep2.txt, an empty folder emptytarget,
//   tree\top.txt, tree\a\ro.txt (read-only), tree\a\b\c\deep.txt,
//   tree\a\link -> outside, tree\emptylink -> emptytarget,
//   tree\flink -> outside\keep.txt
// made with the system's own links where it can make them; otherwise the
// copy the test fixture made on the host is used (Wine cannot make links
// itself, but shows host links to folders as reparse points; it shows host
// links to files as plain files, so the fixture has no flink).
struct linkScene {
  // base holds both outside and tree; only tree() is passed to removeTree.
  std::string base;
  std::string tree() const { return base + "\\tree"; }
};

bool makeLink(const std::string& link, const std::string& target, bool dir) {
  // ALLOW_UNPRIVILEGED_CREATE lets creation work without elevation where the system permits it.
  const DWORD flags = (dir ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (!CreateSymbolicLinkW(toWide(link).c_str(), toWide(target).c_str(), flags)) return false;
  // Success counts only if the path reads back as a reparse point, so a system that reports
  // success but makes no link counts as unable.
  const DWORD attr = GetFileAttributesW(toWide(link).c_str());
  return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Returns false at the first folder or link it cannot make, which leaves a partial scene; the
// caller then falls back to the fixture.
bool systemScene(const std::string& base) {
  for (const char* d : {"outside", "outside\\sub", "emptytarget", "tree", "tree\\a", "tree\\a\\b", "tree\\a\\b\\c"}) {
    if (!CreateDirectoryW(toWide(base + "\\" + d).c_str(), nullptr)) return false;
  }
  writeFileBytes(base + "\\outside\\keep.txt", "keep me");
  writeFileBytes(base + "\\outside\\sub\\keep2.txt", "keep me too");
  writeFileBytes(base + "\\tree\\top.txt", "1");
  writeFileBytes(base + "\\tree\\a\\b\\c\\deep.txt", "2");
  writeFileBytes(base + "\\tree\\a\\ro.txt", "3");
  // The read-only attribute makes removeTree handle a file that a plain delete would refuse.
  SetFileAttributesW(toWide(base + "\\tree\\a\\ro.txt").c_str(), FILE_ATTRIBUTE_READONLY);
  // These are short-circuit checks: once one link fails, the remaining links are not attempted.
  return makeLink(base + "\\tree\\a\\link", base + "\\outside", true) &&
         makeLink(base + "\\tree\\emptylink", base + "\\emptytarget", true) &&
         makeLink(base + "\\tree\\flink", base + "\\outside\\keep.txt", false);
}

std::string fixtureScene() {
  // The fixture counts only if its folder link shows as a reparse point; otherwise an empty string
  // tells the caller to skip.
  const std::string p = testing::buildPath(QUILLON_LINK_FIXTURE);
  const DWORD attr = GetFileAttributesW(toWide(p + "\\tree\\a\\link").c_str());
  if (attr == INVALID_FILE_ATTRIBUTES || !(attr & FILE_ATTRIBUTE_REPARSE_POINT)) return "";
  return p;
}

TEST(RemoveTree, LinksAreRemovedAsLinksAndNeverFollowed) {
  tempDir work;
  linkScene scene{work.path()};
  bool hostLinks = false;
  if (!systemScene(scene.base)) {
    scene.base = fixtureScene();
    if (scene.base.empty()) {
      GTEST_SKIP() << "this system cannot make symbolic links and the host link fixture is missing "
                      "(run through ctest, which makes it)";
    }
    hostLinks = true;
  }
  // The link must resolve to outside before removal; otherwise the checks below would pass even
  // for a remover that follows links.
  ASSERT_TRUE(exists(scene.tree() + "\\a\\link\\keep.txt")) << "the folder link does not resolve";

  const DWORD before = testing::handleCount();
  // The handle count is taken around removeTree alone, so handles opened while building the scene
  // do not count.
  const Error e = removeTree(scene.tree());
  EXPECT_EQ(testing::handleCount(), before) << "a handle leaked";

  // Nothing a link points to is touched, not even an empty folder.
  EXPECT_EQ(readFileBytes(scene.base + "\\outside\\keep.txt"), "keep me");
  EXPECT_EQ(readFileBytes(scene.base + "\\outside\\sub\\keep2.txt"), "keep me too");
  EXPECT_TRUE(exists(scene.base + "\\emptytarget"));
  // Everything that is no link is gone, and the link to a file too.
  EXPECT_FALSE(exists(scene.tree() + "\\top.txt"));
  EXPECT_FALSE(exists(scene.tree() + "\\a\\b"));
  EXPECT_FALSE(exists(scene.tree() + "\\a\\ro.txt"));
  if (!hostLinks) {
    EXPECT_FALSE(exists(scene.tree() + "\\flink"));
  }

  if (hostLinks && exists(scene.tree())) {
    // Wine opens the target of a folder link even when asked not to follow
    // it, so it offers no way to delete the link itself; removeTree must
    // then refuse rather than act on the target.
    EXPECT_TRUE(e);
    // The error must say that the link was left in place, not just that removal failed.
    EXPECT_NE(e.message().find("link left in place"), std::string::npos) << e.message();
    GTEST_SKIP() << "Wine gap: folder links cannot be deleted as links here (Wine follows them even with "
                    "FILE_FLAG_OPEN_REPARSE_POINT); targets were verified untouched, links left in place";
  }
  // On a system that made its own links, the whole tree, links included, must be gone with no
  // error.
  EXPECT_FALSE(e) << e.message();
  EXPECT_FALSE(exists(scene.tree()));
}

TEST(RemoveTree, LinkAsTheRoot) {
  tempDir work;
  ASSERT_TRUE(CreateDirectoryW(toWide(work.file("target")).c_str(), nullptr));
  writeFileBytes(work.file("target\\keep.txt"), "keep me");
  if (!makeLink(work.file("link"), work.file("target"), true)) {
    GTEST_SKIP() << "this system cannot make symbolic links (Wine cannot)";
  }
  // When the root is itself a link, only the link is removed, and the target folder keeps its
  // file.
  EXPECT_FALSE(removeTree(work.file("link")));
  EXPECT_FALSE(exists(work.file("link")));
  EXPECT_EQ(readFileBytes(work.file("target\\keep.txt")), "keep me");
}

TEST(RemoveTree, MissingAndSingleFile) {
  tempDir work;
  // A missing path, even one whose parent is also missing, counts as already removed, not as an
  // error.
  EXPECT_FALSE(removeTree(work.file("missing")));
  EXPECT_FALSE(removeTree(work.file("missing\\deeper")));
  writeFileBytes(work.file("single"), "x");
  EXPECT_FALSE(removeTree(work.file("single")));
  EXPECT_FALSE(exists(work.file("single")));
}

TEST(RemoveTree, ReportsWhatItCannotRemoveAndGoesOn) {
  tempDir work;
  const std::string tree = work.file("tree");
  ASSERT_TRUE(CreateDirectoryW(toWide(tree).c_str(), nullptr));
  writeFileBytes(tree + "\\a-locked", "x");
  writeFileBytes(tree + "\\b-free", "y");
  // Without delete sharing, a-locked cannot be removed. The names sort the locked file ahead of
  // b-free, so removing b-free shows removeTree carries on past a failure.
  unique_handle held(CreateFileW(toWide(tree + "\\a-locked").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(held);
  const Error e = removeTree(tree);
  EXPECT_TRUE(e);
  EXPECT_FALSE(exists(tree + "\\b-free"));
  EXPECT_TRUE(exists(tree + "\\a-locked"));
  held.reset();
  // Once the handle is released, a second call removes what remains, including the folder itself.
  EXPECT_FALSE(removeTree(tree));
  EXPECT_FALSE(exists(tree));
}

}  // namespace
}  // namespace quillon
