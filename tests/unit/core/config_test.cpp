/*
 * Checks how the YAML configuration is loaded, at two levels. LoadConfigFile takes a path and
 * returns a result that names the failed step and its message, while ReadConfig finds config.yaml
 * under the base directory and either fills the record that GetConfig returns or prints the
 * message and ends the process with status 1. Tests that call ReadConfig therefore set the base
 * directory first, and those that expect it to fail run it in a child process.
 */
#include "core/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "core/base_dir.h"

namespace monitor {
namespace {

// A file that cannot be opened reads as empty text, so a missing capture shows up as a mismatch in
// the caller's comparison.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so it needs a writable string, and dir_ is taken
    // only after it has succeeded.
    std::string pattern = ::testing::TempDir() + "config_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    stdout_path_ = dir_ + "/stdout.txt";
  }
  void TearDown() override {
    std::error_code error;
    std::filesystem::remove_all(dir_, error);
  }

  // Runs ReadConfig in a child process with its standard output sent to a
  // file; expects it to end with status 1 and returns what it wrote.
  std::string ReadConfigFailure() {
    const std::string out = stdout_path_;
    // EXPECT_EXIT matches its pattern against standard error, and the empty pattern accepts
    // anything there, so standard output has to come back through the file. The redirection ends
    // with the child and leaves the test's own output alone.
    EXPECT_EXIT(
        {
          const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
          dup2(fd, STDOUT_FILENO);
          ReadConfig();
        },
        ::testing::ExitedWithCode(1), "");
    return ReadFile(out);
  }

  std::string dir_;
  std::string stdout_path_;
};

TEST_F(ConfigFileTest, LoadsAFile) {
  const std::string path = dir_ + "/config.yaml";
  WriteFile(path,
            "monitor:\n  sys-no: \"007\"\n  push:\n    type: email\n"
            "  checks:\n    - name: 首页\n      uri: http://127.0.0.1/\n");
  const LoadResult result = LoadConfigFile(path);
  ASSERT_EQ(result.failure, LoadResult::Failure::kNone) << result.error;
  EXPECT_EQ(result.config.Monitor.SysNo, "007");
  EXPECT_EQ(result.config.Monitor.Push.Type, "email");
  ASSERT_EQ(result.config.Monitor.Checks.size(), 1u);
  EXPECT_EQ(result.config.Monitor.Checks[0].Name, "首页");
}

TEST_F(ConfigFileTest, LoadReportsWhichStepFailed) {
  const std::string missing = dir_ + "/none.yaml";
  LoadResult result = LoadConfigFile(missing);
  EXPECT_EQ(result.failure, LoadResult::Failure::kOpen);
  EXPECT_EQ(result.error, "open " + missing + ": no such file or directory");

  result = LoadConfigFile(dir_);  // a directory opens but does not read
  EXPECT_EQ(result.failure, LoadResult::Failure::kOpen);
  EXPECT_EQ(result.error, "read " + dir_ + ": is a directory");

  const std::string bad = dir_ + "/bad.yaml";
  WriteFile(bad, "monitor:\n  push:\n    enabled: 1\n");
  result = LoadConfigFile(bad);
  EXPECT_EQ(result.failure, LoadResult::Failure::kDecode);
  EXPECT_EQ(result.error,
            "line 3: cannot decode \"1\" as a boolean for key "
            "monitor.push.enabled");
}

TEST_F(ConfigFileTest, ReadConfigFillsTheRecord) {
  WriteFile(dir_ + "/config.yaml",
            "monitor:\n  os-check-enabled: on\n  push:\n    interval: 90\n");
  SetBaseDir(dir_);
  // Starting from a default record shows that the values come from the file; the second reset
  // keeps them from reaching later tests in the same process.
  SetConfigForTesting(Config());
  ReadConfig();
  EXPECT_TRUE(GetConfig().Monitor.OsCheckEnabled);
  EXPECT_EQ(GetConfig().Monitor.Push.Interval, 90);
  SetConfigForTesting(Config());
  EXPECT_FALSE(GetConfig().Monitor.OsCheckEnabled);
}

TEST_F(ConfigFileTest, ReadConfigWithoutFileEnds) {
  // The path is cleaned before it is opened and named.
  SetBaseDir(dir_ + "//sub/../.");
  // The directory "sub" is never created, so the cleaning has to work on the text of the path and
  // not on what is on disk.
  EXPECT_EQ(ReadConfigFailure(), "Error opening file: open " + dir_ +
                                     "/config.yaml: no such file or "
                                     "directory\n");
}

TEST_F(ConfigFileTest, ReadConfigWithUndecodableFileEnds) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"", "Error decoding YAML: EOF\n"},
      {"monitor:\n  checks:\n    - timeout: 10s\n",
       "Error decoding YAML: line 3: cannot decode \"10s\" as an integer for "
       "key monitor.checks.timeout\n"},
      {"monitor:\n  push:\n    type: server\n    type: email\n",
       "Error decoding YAML: line 4: key \"type\" is given twice in one "
       "mapping (first at line 3)\n"},
  };
  SetBaseDir(dir_);
  for (const Case& c : cases) {
    WriteFile(dir_ + "/config.yaml", c.text);
    EXPECT_EQ(ReadConfigFailure(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace monitor
