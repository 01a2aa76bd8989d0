// What the Windows file backend does beyond the shared file tests: UTF-16
// names, long paths, access lists in place of mode bits, reparse points.
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/log_file.hpp"
#include "base/walk.hpp"
#include "base/win32.hpp"
#include "support/process.hpp"

namespace corvane {
namespace {

// Wine 8 keeps no access list of its own on a file: it turns one into Unix
// mode bits and reads those back as entries for the owner, SYSTEM and
// Everyone.
bool UnderWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

class WindowsFilesTest : public ::testing::Test {
 protected:
  ::corvane::testing::TempDir tmp_;
  std::string Path(const std::string& name) const { return tmp_ / name; }
};

// Every name met below `root`, relative to it.
std::vector<std::string> WalkedNames(const std::string& root) {
  std::vector<std::string> seen;
  EXPECT_TRUE(Walk(root, [&](const WalkEntry& e) {
    seen.push_back(e.path().substr(root.size() + 1) + (e.IsDir() ? "/" : ""));
    return WalkStep::kContinue;
  }));
  return seen;
}

TEST_F(WindowsFilesTest, NonAsciiNamesRoundTripAsUtf16) {
  const std::string dir = Path("Aufnahmen \xC3\xBC");               // "Aufnahmen ü"
  const std::string file = dir + "/\xE9\x80\x9A\xE8\xA9\xB1.json";  // "通話.json"
  ASSERT_TRUE(MakeDirs(dir));
  ASSERT_TRUE(WriteFileDurably(file, "{}"));

  // The system holds the names as the UTF-16 of the text, not as its bytes
  // in some code page.
  const std::wstring wide = Widen(tmp_.path()) + L"\\Aufnahmen \u00FC\\\u901A\u8A71.json";
  EXPECT_NE(GetFileAttributesW(wide.c_str()), INVALID_FILE_ATTRIBUTES);

  EXPECT_EQ(*ReadFile(file), "{}");
  EXPECT_EQ(*ListDir(dir), std::vector<std::string>{"\xE9\x80\x9A\xE8\xA9\xB1.json"});
  EXPECT_EQ(WalkedNames(tmp_.path()),
            (std::vector<std::string>{"Aufnahmen \xC3\xBC/",
                                      "Aufnahmen \xC3\xBC/\xE9\x80\x9A\xE8\xA9\xB1.json"}));
  auto info = StatPath(file);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size, 2);
}

TEST_F(WindowsFilesTest, WalkOrdersByUtf8BytesNotByUtf16OrCase) {
  // U+FF21 sorts before U+10000 in UTF-16 code units (a surrogate pair starts
  // with 0xD800) but after it in UTF-8 bytes, and "B" before "a".
  for (const char* name : {"a", "B", "\xEF\xBC\xA1", "\xF0\x90\x80\x80"}) {
    ASSERT_TRUE(WriteFileDurably(Path(name), "x"));
  }
  EXPECT_EQ(WalkedNames(tmp_.path()),
            (std::vector<std::string>{"B", "a", "\xEF\xBC\xA1", "\xF0\x90\x80\x80"}));
}

TEST_F(WindowsFilesTest, PathsPastMaxPathWork) {
  std::string dir = tmp_.path();
  while (dir.size() < MAX_PATH + 40) dir += "/" + std::string(40, 'd');
  const std::string file = dir + "/call.json";
  ASSERT_TRUE(MakeDirs(dir));
  ASSERT_TRUE(WriteFileDurably(file, "long"));
  ASSERT_TRUE(WriteFileDurably(file, "longer"));
  EXPECT_EQ(*ReadFile(file), "longer");
  EXPECT_EQ(StatPath(file)->size, 6);
  int files = 0;
  ASSERT_TRUE(Walk(tmp_.path(), [&](const WalkEntry& e) {
    if (!e.IsDir()) {
      ++files;
      EXPECT_EQ(e.path(), file);
    }
    return WalkStep::kContinue;
  }));
  EXPECT_EQ(files, 1);
  ASSERT_TRUE(RemoveFile(file));
  EXPECT_TRUE(IsNotExist(StatPath(file).error()));
}

TEST_F(WindowsFilesTest, DurableReplaceOverAnExistingFileAndOneHeldOpen) {
  const std::string path = Path("settled.json");
  ASSERT_TRUE(WriteFileDurably(path, "old"));
  ASSERT_TRUE(WriteFileDurably(path, "new"));
  EXPECT_EQ(*ReadFile(path), "new");
  EXPECT_TRUE(IsNotExist(StatPath(path + ".partial").error()));

  // A file someone holds open cannot be replaced, even when they share
  // delete access: the failure names the rename and the old bytes stay.
  HANDLE reader = CreateFileW(WidePath(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  auto held = WriteFileDurably(path, "newer");
  CloseHandle(reader);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().text().rfind("replacing " + path + ": rename ", 0), 0u)
      << held.error().text();
  EXPECT_EQ(*ReadFile(path), "new");
  ASSERT_TRUE(WriteFileDurably(path, "newer"));
  EXPECT_EQ(*ReadFile(path), "newer");
}

TEST_F(WindowsFilesTest, RenameReplacesAndReportsInThePosixForm) {
  ASSERT_TRUE(WriteFileDurably(Path("a"), "a"));
  ASSERT_TRUE(WriteFileDurably(Path("b"), "b"));
  ASSERT_TRUE(RenamePath(Path("a"), Path("b")));
  EXPECT_EQ(*ReadFile(Path("b")), "a");
  auto missing = RenameDurably(Path("a"), Path("c"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().text(),
            "rename " + Path("a") + " " + Path("c") + ": no such file or directory");
  auto removed = RemoveFile(Path("a"));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().text(), "remove " + Path("a") + ": no such file or directory");
}

// The access list of `path` as "<account SID>=<mask>" entries, and whether
// it is protected from inheritance.
struct Access {
  bool is_protected = false;
  std::vector<std::pair<std::string, DWORD>> allowed;
};

std::string SidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "?";
  std::string out = Narrow(text);
  LocalFree(text);
  return out;
}

Access ReadAccess(const std::string& path) {
  Access access;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring wide = WidePath(path);
  const DWORD rc = GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                         nullptr, nullptr, &dacl, nullptr, &sd);
  EXPECT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS));
  if (rc != ERROR_SUCCESS) return access;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  access.is_protected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&header))) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      access.allowed.emplace_back("not an allow entry", 0);
      continue;
    }
    auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
    access.allowed.emplace_back(SidText(&ace->SidStart), ace->Mask);
  }
  LocalFree(sd);
  return access;
}

std::string CurrentUserSid() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  CloseHandle(token);
  return SidText(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
}

TEST_F(WindowsFilesTest, ModesBecomeProtectedAccessListsForOwnerAdministratorsAndSystem) {
  const std::string user = CurrentUserSid();
  const std::string admins = "S-1-5-32-544", system = "S-1-5-18", users = "S-1-5-32-545";
  const DWORD read_execute = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE;
  struct Case {
    const char* what;
    std::function<Status(const std::string&)> make;
    std::vector<std::pair<std::string, DWORD>> want;
  };
  const std::vector<std::pair<std::string, DWORD>> owners = {
      {user, FILE_ALL_ACCESS}, {admins, FILE_ALL_ACCESS}, {system, FILE_ALL_ACCESS}};
  auto with_users = owners;
  with_users.emplace_back(users, read_execute);
  const Case cases[] = {
      {"a data file written durably",
       [](const std::string& p) { return WriteFileDurably(p, "key", kDataFileMode); }, owners},
      {"a staged executable",
       [](const std::string& p) { return WriteFileSynced(p, "MZ", kExecutableMode); }, with_users},
      {"a directory", [](const std::string& p) { return MakeDirs(p, kDirMode); }, owners},
      {"an existing file given 0600",
       [](const std::string& p) {
         ::corvane::testing::WriteTextFile(p, "inherited access");
         return SetFileMode(p, kDataFileMode);
       },
       owners},
      {"the service log",
       [](const std::string& p) {
         RotatingLogFile log(p, 100, 1);
         log.Write("a line\n");
         return Status{};
       },
       owners},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Path("object" + std::to_string(n++));
    ASSERT_TRUE(c.make(path));
    const Access access = ReadAccess(path);
    if (UnderWine()) {
      // What Wine shows: the list made from the mode bits it kept.
      const bool world = std::ranges::any_of(access.allowed, [](const auto& entry) {
        return entry.first == "S-1-1-0" || entry.first == "S-1-5-32-545";
      });
      EXPECT_EQ(world, std::string(c.what) == "an existing file given 0600")
          << "Wine 8: a new object's list keeps others out; a list set on an existing file "
             "leaves its mode bits as they were";
      continue;
    }
    EXPECT_TRUE(access.is_protected);
    // Inheritable entries on a directory show up once, with their flags in
    // the header rather than the mask, so comparing SIDs and masks suffices.
    EXPECT_EQ(access.allowed, c.want);
  }
}

TEST_F(WindowsFilesTest, ReparsePointsAreNeitherDirectoriesNorFollowed) {
  ASSERT_TRUE(MakeDirs(Path("outside")));
  ASSERT_TRUE(WriteFileDurably(Path("outside/secret.json"), "{}"));
  ASSERT_TRUE(MakeDirs(Path("root")));
  ASSERT_TRUE(WriteFileDurably(Path("root/real.json"), "{}"));
  if (!CreateSymbolicLinkW(
          WidePath(Path("root/linked")).c_str(), WidePath(Path("outside")).c_str(),
          SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "this system made no directory link (error " << GetLastError() << ")";
  }
  if (UnderWine()) {
    // Wine 8 lists no entry for the link it made; what matters holds: the
    // walk never reaches through it.
    EXPECT_EQ(WalkedNames(Path("root")), (std::vector<std::string>{"real.json"}))
        << "Wine 8 hides the directory link";
    return;
  }
  EXPECT_EQ(WalkedNames(Path("root")), (std::vector<std::string>{"linked", "real.json"}));
  auto own = StatPath(Path("root/linked"), Links::kNoFollow);
  ASSERT_TRUE(own);
  EXPECT_FALSE(own->is_dir);
  auto through = StatPath(Path("root/linked"));
  ASSERT_TRUE(through);
  EXPECT_TRUE(through->is_dir);
}

TEST(WindowsPaths, BackslashesAndVolumesAreUnderstood) {
  struct Case {
    std::string in, clean, dir, base;
  };
  const Case cases[] = {
      {"C:\\ProgramData\\Auvron\\corvane-agent.json", "C:/ProgramData/Auvron/corvane-agent.json",
       "C:/ProgramData/Auvron", "corvane-agent.json"},
      {"C:\\a\\..\\..\\b\\", "C:/b", "C:/b", "b"},
      {"C:\\", "C:/", "C:/", "/"},
      {"C:\\x", "C:/x", "C:/", "x"},
      {"\\\\host\\share\\calls\\a.wav", "//host/share/calls/a.wav", "//host/share/calls", "a.wav"},
      {"\\\\host\\share", "//host/share", "//host/share", ""},
      {"d:rel\\x", "d:rel/x", "d:rel", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.clean);
    EXPECT_EQ(DirOf(c.in), c.dir);
    EXPECT_EQ(BaseOf(c.in), c.base);
  }
  EXPECT_EQ(JoinPath("D:\\Recordings", "spool\\pending"), "D:/Recordings/spool/pending");
}

}  // namespace
}  // namespace corvane
