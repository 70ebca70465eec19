// The file-system seam with UTF-8 paths holding Chinese characters; the same
// test runs on Linux and, cross-built, under wine.
#include "platform/fs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <windows.h>
// After windows.h.
#include <sddl.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace monitor::platform {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable from UTF-8 text, or removes it when the value is null. On Windows
// the name is widened one byte to one character, which is right only for ASCII names, while the
// value goes through FsPath so that Chinese text arrives as proper wide characters.
void SetVariable(const std::string& name, const char* value) {
#ifdef _WIN32
  const std::wstring wide_name(name.begin(), name.end());
  if (value == nullptr) {
    SetEnvironmentVariableW(wide_name.c_str(), nullptr);
  } else {
    SetEnvironmentVariableW(wide_name.c_str(), FsPath(value).c_str());
  }
#else
  if (value == nullptr) {
    unsetenv(name.c_str());
  } else {
    setenv(name.c_str(), value, 1);
  }
#endif
}

// Gives each test a directory of its own whose name holds Chinese characters and a space. dir_
// stays a UTF-8 string; tests pass it as it is to the functions of the seam and wrap it in FsPath
// for std::filesystem.
class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tick count keeps the directories of successive tests and runs apart, since
    // create_directories does not fail on a name that is already there.
    const auto tick =
        std::chrono::steady_clock::now().time_since_epoch().count();
    dir_ = Utf8Path(fs::temp_directory_path()) + "/监控 日志-" +
           std::to_string(tick);
    fs::create_directories(FsPath(dir_));
  }
  void TearDown() override {
    std::error_code ec;
    // Step out first: a test may have made dir_ the working directory, and Windows does not remove
    // a directory that is in use as one. The error_code overloads keep a failed cleanup from
    // throwing.
    fs::current_path(saved_cwd_, ec);
    fs::remove_all(FsPath(dir_), ec);
  }

  // Collects the file in pieces of up to 64 bytes. A result of zero or less ends the loop, so a
  // failed read shows as a text that is too short, and a failed open as a marker that no test
  // expects as content.
  std::string ReadAll(const std::string& path) {
    const int fd = OpenFd(path, OpenMode::kRead);
    if (fd < 0) return "(open failed)";
    std::string text;
    char buf[64];
    long n;
    while ((n = ReadFd(fd, buf, sizeof buf)) > 0) text.append(buf, n);
    CloseFd(fd);
    return text;
  }

  std::string dir_;
  // Taken when the fixture is constructed, so before SetUp and the test body can change directory.
  fs::path saved_cwd_ = fs::current_path();
};

TEST_F(FsTest, WritesAppendsAndReadsUnderAChineseDirectory) {
  const std::string path = dir_ + "/应用.log";
  int fd = OpenFd(path, OpenMode::kCreateTruncate, 0644);
  ASSERT_GE(fd, 0) << errno;
  ASSERT_EQ(WriteFd(fd, "a\n", 2), 2);
  CloseFd(fd);
  // The second open must keep what is there: truncating here would leave "b\n" instead of
  // "a\nb\n".
  fd = OpenFd(path, OpenMode::kAppend);
  ASSERT_GE(fd, 0) << errno;
  ASSERT_EQ(WriteFd(fd, "b\n", 2), 2);
  CloseFd(fd);
  // Binary: line ends stay "\n".
  EXPECT_EQ(ReadAll(path), "a\nb\n");

  // The same file through std::filesystem and stdio.
  EXPECT_TRUE(fs::exists(FsPath(path)));
  EXPECT_EQ(Utf8Path(FsPath(path).filename()), "应用.log");
  // Counted because the check inside the loop would pass unnoticed if the directory listed
  // nothing.
  int listed = 0;
  for (const auto& entry : fs::directory_iterator(FsPath(dir_))) {
    EXPECT_EQ(Utf8Path(entry.path().filename()), "应用.log");
    ++listed;
  }
  EXPECT_EQ(listed, 1);
  std::FILE* file = OpenFile(path, "rb");
  ASSERT_NE(file, nullptr);
  char c = 0;
  EXPECT_EQ(std::fread(&c, 1, 1, file), 1u);
  EXPECT_EQ(c, 'a');
  std::fclose(file);
}

TEST_F(FsTest, OpeningAMissingFileFailsWithErrno) {
  // Cleared so that an ENOENT left by an earlier call cannot satisfy the check below.
  errno = 0;
  EXPECT_EQ(OpenFd(dir_ + "/缺少.log", OpenMode::kRead), -1);
  EXPECT_EQ(errno, ENOENT);
  // Plain append does not create the file either; creating takes one of the kCreate modes.
  EXPECT_EQ(OpenFd(dir_ + "/缺少.log", OpenMode::kAppend), -1);
  EXPECT_EQ(OpenFile(dir_ + "/缺少.yaml", "rb"), nullptr);
}

// The no-follow opens and the exclusive create against what can be at a
// name: only a regular file opens, only a free name is created, and a link
// (Linux here; wine makes none) is neither followed nor replaced.
TEST_F(FsTest, RegularOnlyOpensAndExclusiveCreate) {
  // The target of the links. Its content is compared at the end, which would show a write that
  // went through a link.
  const std::string outside = dir_ + "/外面.txt";
  struct Row {
    const char* name;
    // Puts the entry of this row at path. The lambdas capture nothing, as a plain function pointer
    // requires, so the link target comes in as an argument.
    void (*make)(const std::string& path, const std::string& outside);
    EntryKind kind;
    bool opens;      // kAppendRegular and kReadRegular
    int open_errno;  // when it does not open and the value is the same
                     // on both systems; 0: not checked
  } rows[] = {
      {"missing", [](const std::string&, const std::string&) {},
       EntryKind::kMissing, false, ENOENT},
      {"regular",
       [](const std::string& path, const std::string&) {
         const int fd = OpenFd(path, OpenMode::kCreateTruncate, 0600);
         WriteFd(fd, "old\n", 4);
         CloseFd(fd);
       },
       EntryKind::kRegular, true, 0},
      {"directory",
       [](const std::string& path, const std::string&) {
         fs::create_directory(FsPath(path));
       },
       EntryKind::kDirectory, false, 0},
#ifndef _WIN32
      {"link to a file",
       [](const std::string& path, const std::string& outside) {
         fs::create_symlink(outside, path);
       },
       EntryKind::kLink, false, ELOOP},
      {"dangling link",
       [](const std::string& path, const std::string& outside) {
         // The target does not exist, so a create that followed this link would bring it into
         // being; the last check of the test looks for that.
         fs::create_symlink(outside + ".missing", path);
       },
       EntryKind::kLink, false, ELOOP},
      {"fifo (no peer: must not block)",
       [](const std::string& path, const std::string&) {
         // An ordinary blocking open of a fifo for one direction waits until the other end is
         // opened. Nobody opens it here, so such an open would hang the whole test.
         mkfifo(path.c_str(), 0600);
       },
       EntryKind::kOther, false, 0},
#endif
  };
  const int fd = OpenFd(outside, OpenMode::kCreateTruncate, 0600);
  WriteFd(fd, "outside\n", 8);
  CloseFd(fd);
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh name for each row, so that no row meets an entry made by an earlier one.
    const std::string path = dir_ + "/项-" + std::to_string(n++);
    row.make(path, outside);

    std::error_code ec;
    // Describes the entry itself, not what a link leads to. A missing name is an answer, kMissing,
    // and leaves the error code clear.
    EXPECT_EQ(LinkStatus(path, &ec).kind, row.kind);
    EXPECT_FALSE(ec) << ec.message();

    errno = 0;
    const int read = OpenFd(path, OpenMode::kReadRegular);
    // Saved at once, because the close and the second open may change errno before it is compared.
    const int read_errno = errno;
    if (read >= 0) CloseFd(read);
    errno = 0;
    const int append = OpenFd(path, OpenMode::kAppendRegular);
    const int append_errno = errno;
    if (append >= 0) {
      EXPECT_EQ(WriteFd(append, "new\n", 4), 4);
      CloseFd(append);
    }
    EXPECT_EQ(read >= 0, row.opens);
    EXPECT_EQ(append >= 0, row.opens);
    if (!row.opens && row.open_errno != 0) {
      EXPECT_EQ(read_errno, row.open_errno);
      EXPECT_EQ(append_errno, row.open_errno);
    }
    if (row.kind == EntryKind::kRegular) {
      // "old\n" came from the row and "new\n" from the append above, so this shows both that
      // nothing was truncated and that the write went to the end.
      EXPECT_EQ(ReadAll(path), "old\nnew\n");
    }

    errno = 0;
    // Comes after the other opens: on the "missing" row it creates the file, and they would then
    // find a regular one.
    const int created = OpenFd(path, OpenMode::kCreateNew, 0600);
    const int created_errno = errno;
    if (created >= 0) CloseFd(created);
    EXPECT_EQ(created >= 0, row.kind == EntryKind::kMissing);
    if (row.kind != EntryKind::kMissing) {
      // Holds for links too, even the dangling one: the name is taken although its target is
      // missing.
      EXPECT_EQ(created_errno, EEXIST);
    }
  }
  // Nothing reached through the links.
  EXPECT_EQ(ReadAll(outside), "outside\n");
  EXPECT_FALSE(fs::exists(FsPath(outside + ".missing")));
}

TEST_F(FsTest, ReadsWholeFilesAndNamesWhatFailed) {
  // Larger than one read, so that a wiping read grows its text by hand.
  std::string big(20000, 'k');
  big.back() = '\n';
  const std::string path = dir_ + "/密钥.pem";
  const int fd = OpenFd(path, OpenMode::kCreateTruncate, 0600);
  ASSERT_GE(fd, 0) << errno;
  ASSERT_TRUE(WriteAll(fd, big, "test").ok());
  CloseFd(fd);
  for (bool wipe : {false, true}) {
    absl::StatusOr<std::string> text = ReadWholeFile(path, {.wipe = wipe});
    ASSERT_TRUE(text.ok()) << text.status();
    EXPECT_EQ(*text, big);
    // Empties the string in place, so the comparison with big has to come before it.
    WipeText(*text);
    EXPECT_TRUE(text->empty());
  }

  const absl::StatusOr<std::string> missing = ReadWholeFile(dir_ + "/缺少.pem");
  EXPECT_EQ(missing.status().code(), absl::StatusCode::kNotFound);
  // The message is made of the failed step, the UTF-8 path and the system's error text, so a
  // caller can log it as it stands.
  EXPECT_EQ(missing.status().message(),
            "open " + dir_ + "/缺少.pem: " + ErrnoText(ENOENT));
#ifndef _WIN32
  // A directory opens but does not read.
  const absl::StatusOr<std::string> directory = ReadWholeFile(dir_);
  EXPECT_EQ(directory.status().code(), absl::StatusCode::kDataLoss);
  EXPECT_EQ(directory.status().message(),
            "read " + dir_ + ": " + ErrnoText(EISDIR));
#endif
}

TEST_F(FsTest, WriteAllNamesItsTarget) {
  const int fd = OpenFd(dir_ + "/只读.log", OpenMode::kCreateTruncate, 0600);
  ASSERT_GE(fd, 0) << errno;
  CloseFd(fd);
  // Opened again for reading only, so that the write fails with EBADF on a file that is really
  // there.
  const int read_only = OpenFd(dir_ + "/只读.log", OpenMode::kRead);
  ASSERT_GE(read_only, 0) << errno;
  size_t written = 0;
  const absl::Status status = WriteAll(read_only, "x", "the file", &written);
  CloseFd(read_only);
  EXPECT_EQ(status.code(), absl::StatusCode::kUnavailable);
  // The message carries the name handed in by the caller; WriteAll gets a descriptor and no path.
  EXPECT_EQ(status.message(), "write the file: " + ErrnoText(EBADF));
  EXPECT_EQ(written, 0u);
}

TEST_F(FsTest, WorkingDirectoryIsUtf8) {
  fs::current_path(FsPath(dir_));
  auto cwd = WorkingDirectory();
  ASSERT_TRUE(cwd.ok()) << cwd.status();
  // Compared as directories, not as text, since the temporary directory may be reached through a
  // link or spelled with other separators. The search below then checks the UTF-8 bytes of the
  // name.
  EXPECT_TRUE(fs::equivalent(FsPath(*cwd), FsPath(dir_))) << *cwd;
  EXPECT_NE(cwd->find("监控 日志-"), std::string::npos) << *cwd;
}

TEST_F(FsTest, EnvironmentVariableKeepsUnicodeAndTellsUnsetFromEmpty) {
  const std::string name = "MONITOR_FS_TEST_VARIABLE";
  SetVariable(name, "D:\\监控");
  EXPECT_EQ(EnvironmentVariable(name), "D:\\监控");
  SetVariable(name, nullptr);
  EXPECT_EQ(EnvironmentVariable(name), std::nullopt);
}

// What others may do with a file: the mode's "other" bits on Linux, the
// rights of Everyone, Users and Authenticated Users on Windows. The owner,
// the group and Administrators are trusted with the agent's files.
TEST_F(FsTest, OthersAccessFromModesOrAccessLists) {
  const struct {
    const char* what;
#ifdef _WIN32
    // In these entries the third field from the front is the right and the last is who gets it, so
    // "WD" means changing the list in one place and Everyone in the other.
    const wchar_t* sddl;  // the file's access list
#else
    mode_t mode;
#endif
    // Write is meant broadly: appending alone counts, and so does the right to change the list, as
    // its holder could grant itself the rest.
    bool read, write;
  } cases[] = {
#ifdef _WIN32
      {"closed", L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;OW)", false, false},
      {"Everyone reads", L"D:P(A;;FA;;;BA)(A;;FR;;;WD)", true, false},
      {"Users write", L"D:P(A;;FA;;;BA)(A;;FW;;;BU)", false, true},
      {"Authenticated Users do all", L"D:P(A;;FA;;;BA)(A;;FA;;;AU)", true,
       true},
      {"Everyone appends", L"D:P(A;;FA;;;BA)(A;;0x4;;;WD)", false, true},
      {"Everyone may change the list", L"D:P(A;;FA;;;BA)(A;;WD;;;WD)", false,
       true},
      {"denied to Everyone first", L"D:P(D;;FA;;;WD)(A;;FA;;;WD)", false,
       false},
      {"no access list", L"D:NO_ACCESS_CONTROL", true, true},
#else
      {"closed", 0600, false, false},
      {"group only", 0660, false, false},
      {"others read", 0604, true, false},
      {"others write", 0602, false, true},
      {"others do all", 0607, true, true},
#endif
  };
#ifdef _WIN32
  // Wine's ntdll exports this function and that of Windows does not, so finding it tells the two
  // apart at run time.
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version")) {
    GTEST_SKIP() << "wine keeps of an access list only what maps to mode "
                    "bits, and has no GetEffectiveRightsFromAclW";
  }
#endif
  const std::string path = dir_ + "/config.yaml";
  // Nothing there, and something there that cannot be judged, are told
  // apart: only the first may be passed over.
  EXPECT_TRUE(absl::IsNotFound(OthersAccess(path).status()));
#ifndef _WIN32
  // The relative target resolves to the link itself, so following it fails with ELOOP rather than
  // ENOENT.
  ASSERT_EQ(symlink("loop", (dir_ + "/loop").c_str()), 0);
  const absl::Status loop = OthersAccess(dir_ + "/loop").status();
  EXPECT_FALSE(loop.ok());
  EXPECT_FALSE(absl::IsNotFound(loop)) << loop;
#endif
  {
    const int fd = OpenFd(path, OpenMode::kCreateTruncate);
    ASSERT_GE(fd, 0);
    CloseFd(fd);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
#ifdef _WIN32
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        c.sddl, SDDL_REVISION_1, &descriptor, nullptr));
    const BOOL set = SetFileSecurityW(FsPath(path).c_str(),
                                      DACL_SECURITY_INFORMATION, descriptor);
    LocalFree(descriptor);
    ASSERT_TRUE(set) << GetLastError();
#else
    // Set by chmod because a mode given at creation is cut by the umask: under 022, 0602 would
    // become 0600 and the row would test nothing.
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
#endif
    absl::StatusOr<AccessByOthers> access = OthersAccess(path);
    ASSERT_TRUE(access.ok()) << access.status();
    EXPECT_EQ(access->read, c.read);
    EXPECT_EQ(access->write, c.write);
  }
}

}  // namespace
}  // namespace monitor::platform
