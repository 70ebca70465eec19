#include "config/config.h"

#include <gtest/gtest.h>

#include <string>

#include "base/base_dir.h"
#include "temp_dir.h"

namespace monitor {
namespace {

using ::monitor::testing::TempDir;

class ConfigFileTest : public ::testing::Test {
 protected:
  // The error of ReadConfig on `base_dir`, which must fail.
  std::string ReadConfigFailure(const std::string& base_dir) {
    const absl::StatusOr<Config> config = ReadConfig(base_dir);
    EXPECT_FALSE(config.ok());
    return std::string(config.status().message());
  }

  TempDir tmp_;
  const std::string dir_ = tmp_.path();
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
  const absl::StatusOr<Config> config = ReadConfig(dir_);
  ASSERT_TRUE(config.ok()) << config.status();
  EXPECT_TRUE(config->Monitor.OsCheckEnabled);
  EXPECT_EQ(config->Monitor.Push.Interval, 90);
}

TEST_F(ConfigFileTest, ReadConfigWithoutFileFails) {
  // The path is cleaned before it is opened and named.
  EXPECT_EQ(ReadConfigFailure(dir_ + "//sub/../."),
            "Error opening file: open " + dir_ +
                "/config.yaml: no such file or directory");
}

TEST_F(ConfigFileTest, ReadConfigWithUndecodableFileFails) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"", "Error decoding YAML: EOF"},
      {"monitor:\n  checks:\n    - timeout: 10s\n",
       "Error decoding YAML: line 3: cannot decode \"10s\" as an integer for "
       "key monitor.checks.timeout"},
      {"monitor:\n  push:\n    type: server\n    type: email\n",
       "Error decoding YAML: line 4: key \"type\" is given twice in one "
       "mapping (first at line 3)"},
  };
  for (const Case& c : cases) {
    tmp_.Write("config.yaml", c.text);
    EXPECT_EQ(ReadConfigFailure(dir_), c.want) << c.text;
  }
}

}  // namespace
}  // namespace monitor
