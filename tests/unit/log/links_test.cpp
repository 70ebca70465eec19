// Links planted in the log directory, each pointing outside it: the current
// file, the compressed name of a backup, and a backup name. The logger's
// start-up, rotations and clean-up must neither write, read, truncate nor
// chmod what they point at, and every entry must still land in a regular
// file of the log directory. Built for Linux and for Windows (symbolic
// links made with CreateSymbolicLinkW; run under wine).
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "gunzip.h"
#include "log/backup.h"
#include "log/logger.h"
#include "manual_clock.h"
#include "platform/fs.h"
#include "temp_dir.h"

namespace monitor::log {
namespace {
namespace fs = std::filesystem;

using ::monitor::testing::ManualClock;
using ::monitor::testing::ReadFile;
using ::monitor::testing::TempDir;

bool IsLink(const std::string& path);

// Makes `link` a symbolic link to the file `target`; the reason when none
// can be made.
std::string MakeFileLink(const std::string& target, const std::string& link) {
#ifdef _WIN32
  if (!CreateSymbolicLinkW(fs::path(link).wstring().c_str(),
                           fs::path(target).wstring().c_str(),
                           SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    return "CreateSymbolicLinkW failed with error " +
           std::to_string(GetLastError());
  }
  // Wine 8 reports success and makes nothing; junctions are no way out
  // there (FSCTL_SET_REPARSE_POINT fails with ERROR_NOT_SUPPORTED).
  if (!IsLink(link)) {
    return "CreateSymbolicLinkW reported success but made no reparse point "
           "(wine 8 does this, and supports no junctions either)";
  }
  return "";
#else
  std::error_code ec;
  fs::create_symlink(target, link, ec);
  return ec ? "symlink: " + ec.message() : "";
#endif
}

// Whether `path` is itself a link, seen without the code under test.
bool IsLink(const std::string& path) {
#ifdef _WIN32
  const DWORD attributes = GetFileAttributesW(fs::path(path).wstring().c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
#else
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
#endif
}

// What a chmod would change: the mode bits, or on Windows the attributes;
// -1 when there is no file.
int64_t ModeOf(const std::string& path) {
#ifdef _WIN32
  const DWORD attributes = GetFileAttributesW(fs::path(path).wstring().c_str());
  return attributes == INVALID_FILE_ATTRIBUTES ? -1 : attributes;
#else
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode : -1;
#endif
}

void SetPrivate(const std::string& path) {
#ifndef _WIN32
  fs::permissions(path, fs::perms(0600));
#else
  (void)path;
#endif
}

// A file outside the log directory that a link points at.
struct Target {
  std::string path;
  std::string text;  // what it holds before; nothing when it does not exist
  int64_t mode = -1;
};

struct Case {
  const char* name;
  bool targets_exist;         // or every link dangles
  absl::Duration secret_age;  // of the backup name that links to the secret
};

TEST(LogLinksTest, LinksInTheLogDirectoryAreNeverFollowed) {
  const Case cases[] = {
      // The backup link is young enough to be compressed.
      {"targets exist", true, absl::Hours(2)},
      // Dangling links: following one would create its target.
      {"links dangle", false, absl::Hours(2)},
      // The backup link is old enough to be removed.
      {"old backup link", true, absl::Hours(40 * 24)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    ManualClock clock;
    const absl::Time start = clock.Now();
    const std::string dir = tmp.Sub("base/logs");
    fs::create_directories(dir);
    fs::create_directories(tmp.Sub("outside"));

    std::map<std::string, Target> targets;
    for (const char* key : {"current", "packed", "secret"}) {
      Target& target = targets[key];
      const std::string name = absl::StrCat("outside/", key, ".txt");
      target.path = tmp.Sub(name);
      if (!c.targets_exist) continue;
      target.text =
          absl::StrCat(key, ": outside the logs, not to be touched\n");
      tmp.Write(name, target.text);
      SetPrivate(target.path);
      target.mode = ModeOf(target.path);
    }
    // A regular backup of ours whose compressed name is taken by a link,
    // and a backup name that is a link.
    const std::string earlier = BackupName("app.log", start - absl::Hours(1));
    tmp.Write("base/logs/" + earlier, "earlier entry\n");
    const std::string secret_name = BackupName("app.log", start - c.secret_age);
    const std::map<std::string, std::string> links = {
        {"app.log", targets["current"].path},
        {earlier + ".gz", targets["packed"].path},
        {secret_name, targets["secret"].path},
    };
    for (const auto& [name, target] : links) {
      const std::string refused = MakeFileLink(target, dir + "/" + name);
      if (!refused.empty()) {
        GTEST_SKIP() << "no symbolic link can be made here: " << refused;
      }
    }

    {
      const int out_fd = platform::OpenFd(
          tmp.Sub("stdout"), platform::OpenMode::kCreateTruncate, 0600);
      const int err_fd = platform::OpenFd(
          tmp.Sub("stderr"), platform::OpenMode::kCreateTruncate, 0600);
      ASSERT_GE(out_fd, 0);
      ASSERT_GE(err_fd, 0);
      LoggerOptions options;
      options.zone = absl::UTCTimeZone();
      options.stdout_fd = out_fd;
      options.stderr_fd = err_fd;
      Logger logger(clock, options);
      RotatingFileOptions file;
      file.dir = dir;
      file.max_size = 300;  // a rotation every few entries
      logger.AttachFile(file);
      // The first entry meets the linked current file.
      for (int i = 0; i < 12; ++i) {
        logger.Log(Level::kInfo, "log/links_test.cpp", 1,
                   absl::StrCat("entry ", i, " ", std::string(40, '.')));
        clock.Advance(absl::Seconds(1));
      }
      logger.file()->WaitForCleanup();
      platform::CloseFd(out_fd);
      platform::CloseFd(err_fd);
    }
    EXPECT_EQ(ReadFile(tmp.Sub("stderr")), "");  // no write failed

    for (const auto& [key, target] : targets) {
      SCOPED_TRACE(key);
      if (c.targets_exist) {
        EXPECT_EQ(ReadFile(target.path), target.text);
        EXPECT_EQ(ModeOf(target.path), target.mode);
      } else {
        EXPECT_FALSE(fs::exists(target.path));
      }
    }
    // The backup links stay where they were; the current one was moved
    // aside, still a link. The new current file is a regular file.
    EXPECT_TRUE(IsLink(dir + "/" + earlier + ".gz"));
    EXPECT_TRUE(IsLink(dir + "/" + secret_name));
    EXPECT_FALSE(IsLink(dir + "/app.log"));
    int link_count = 0;
    std::string logged;  // every regular file's text, decompressed
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string path = entry.path().string();
      const std::string name = entry.path().filename().string();
      if (IsLink(path)) {
        ++link_count;
        continue;
      }
      const std::string text =
          name.ends_with(".gz") ? Gunzip(path) : ReadFile(path);
      for (const auto& [key, target] : targets) {
        if (!target.text.empty()) {
          EXPECT_EQ(text.find(target.text), std::string::npos)
              << key << "'s content in " << name;
        }
      }
      logged += text;
    }
    EXPECT_EQ(link_count, 3);
    // Every entry once, the earlier backup's included.
    for (int i = 0; i < 12; ++i) {
      const std::string message = absl::StrCat("\tentry ", i, " ");
      const size_t at = logged.find(message);
      EXPECT_NE(at, std::string::npos) << message;
      EXPECT_EQ(logged.find(message, at + 1), std::string::npos) << message;
    }
    EXPECT_NE(logged.find("earlier entry\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace monitor::log
