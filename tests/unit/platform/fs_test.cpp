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
#endif

namespace monitor::platform {
namespace {

namespace fs = std::filesystem;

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

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto tick =
        std::chrono::steady_clock::now().time_since_epoch().count();
    dir_ = Utf8Path(fs::temp_directory_path()) + "/监控 日志-" +
           std::to_string(tick);
    fs::create_directories(FsPath(dir_));
  }
  void TearDown() override {
    std::error_code ec;
    fs::current_path(saved_cwd_, ec);
    fs::remove_all(FsPath(dir_), ec);
  }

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
  fs::path saved_cwd_ = fs::current_path();
};

TEST_F(FsTest, WritesAppendsAndReadsUnderAChineseDirectory) {
  const std::string path = dir_ + "/应用.log";
  int fd = OpenFd(path, OpenMode::kCreateTruncate, 0644);
  ASSERT_GE(fd, 0) << errno;
  ASSERT_EQ(WriteFd(fd, "a\n", 2), 2);
  CloseFd(fd);
  fd = OpenFd(path, OpenMode::kAppend);
  ASSERT_GE(fd, 0) << errno;
  ASSERT_EQ(WriteFd(fd, "b\n", 2), 2);
  CloseFd(fd);
  // Binary: line ends stay "\n".
  EXPECT_EQ(ReadAll(path), "a\nb\n");

  // The same file through std::filesystem and stdio.
  EXPECT_TRUE(fs::exists(FsPath(path)));
  EXPECT_EQ(Utf8Path(FsPath(path).filename()), "应用.log");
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
  errno = 0;
  EXPECT_EQ(OpenFd(dir_ + "/缺少.log", OpenMode::kRead), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(OpenFd(dir_ + "/缺少.log", OpenMode::kAppend), -1);
  EXPECT_EQ(OpenFile(dir_ + "/缺少.yaml", "rb"), nullptr);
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
    WipeText(*text);
    EXPECT_TRUE(text->empty());
  }

  const absl::StatusOr<std::string> missing = ReadWholeFile(dir_ + "/缺少.pem");
  EXPECT_EQ(missing.status().code(), absl::StatusCode::kNotFound);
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
  const int read_only = OpenFd(dir_ + "/只读.log", OpenMode::kRead);
  ASSERT_GE(read_only, 0) << errno;
  size_t written = 0;
  const absl::Status status = WriteAll(read_only, "x", "the file", &written);
  CloseFd(read_only);
  EXPECT_EQ(status.code(), absl::StatusCode::kUnavailable);
  EXPECT_EQ(status.message(), "write the file: " + ErrnoText(EBADF));
  EXPECT_EQ(written, 0u);
}

TEST_F(FsTest, WorkingDirectoryIsUtf8) {
  fs::current_path(FsPath(dir_));
  auto cwd = WorkingDirectory();
  ASSERT_TRUE(cwd.ok()) << cwd.status();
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

}  // namespace
}  // namespace monitor::platform
