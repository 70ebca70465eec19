#include "config/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/base_dir.h"
#include "temp_dir.h"

namespace monitor {
namespace {

using ::monitor::testing::ReadFile;
using ::monitor::testing::TempDir;

class ConfigFileTest : public ::testing::Test {
 protected:
  // Runs ReadConfig on `base_dir` in a child process with its standard
  // output sent to a file; expects it to end with status 1 and returns what
  // it wrote.
  std::string ReadConfigFailure(const std::string& base_dir) {
    const std::string out = stdout_path_;
    EXPECT_EXIT(
        {
          const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
          dup2(fd, STDOUT_FILENO);
          ReadConfig(base_dir);
        },
        ::testing::ExitedWithCode(1), "");
    return ReadFile(out);
  }

  TempDir tmp_;
  const std::string dir_ = tmp_.path();
  const std::string stdout_path_ = tmp_.Sub("stdout.txt");
};

TEST_F(ConfigFileTest, LoadsAFile) {
  const std::string path =
      tmp_.Write("config.yaml",
                 "monitor:\n  sys-no: \"007\"\n  push:\n    type: email\n"
                 "  checks:\n    - name: 首页\n      uri: http://127.0.0.1/\n");
  const absl::StatusOr<Config> config = LoadConfigFile(path);
  ASSERT_TRUE(config.ok()) << config.status();
  EXPECT_EQ(config->Monitor.SysNo, "007");
  EXPECT_EQ(config->Monitor.Push.Type, "email");
  ASSERT_EQ(config->Monitor.Checks.size(), 1u);
  EXPECT_EQ(config->Monitor.Checks[0].Name, "首页");
}

TEST_F(ConfigFileTest, LoadReportsWhichStepFailed) {
  const std::string missing = dir_ + "/none.yaml";
  absl::StatusOr<Config> result = LoadConfigFile(missing);
  EXPECT_EQ(result.status().message(), "Error opening file: open " + missing +
                                           ": no such file or directory");

  result = LoadConfigFile(dir_);  // a directory opens but does not read
  EXPECT_EQ(result.status().message(),
            "Error opening file: read " + dir_ + ": is a directory");

  const std::string bad =
      tmp_.Write("bad.yaml", "monitor:\n  push:\n    enabled: 1\n");
  result = LoadConfigFile(bad);
  EXPECT_EQ(result.status().message(),
            "Error decoding YAML: line 3: cannot decode \"1\" as a boolean "
            "for key monitor.push.enabled");
}

TEST_F(ConfigFileTest, ReadConfigGivesTheRecord) {
  tmp_.Write("config.yaml",
             "monitor:\n  os-check-enabled: on\n  push:\n    interval: 90\n");
  const Config config = ReadConfig(dir_);
  EXPECT_TRUE(config.Monitor.OsCheckEnabled);
  EXPECT_EQ(config.Monitor.Push.Interval, 90);
}

TEST_F(ConfigFileTest, ReadConfigWithoutFileEnds) {
  // The path is cleaned before it is opened and named.
  EXPECT_EQ(ReadConfigFailure(dir_ + "//sub/../."),
            "Error opening file: open " + dir_ +
                "/config.yaml: no such file or directory\n");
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
  for (const Case& c : cases) {
    tmp_.Write("config.yaml", c.text);
    EXPECT_EQ(ReadConfigFailure(dir_), c.want) << c.text;
  }
}

}  // namespace
}  // namespace monitor
