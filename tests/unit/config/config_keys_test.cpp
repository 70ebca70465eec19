// The README's configuration table and the keys the loader reads stay in
// step: each names exactly the keys of the other.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "config/config.h"
#include "temp_dir.h"

namespace monitor {
namespace {

// The keys of the table rows "| `monitor.a.b` | ..." and of their
// shorthand "| `monitor.a.b` / `c` | ...", which names monitor.a.c too.
std::set<std::string> ReadmeKeys(const std::string& readme) {
  std::set<std::string> keys;
  const std::regex row(R"(^\| `(monitor\.[^`]+)`((?: / `[^`]+`)*) \|)");
  const std::regex more(R"( / `([^`]+)`)");
  std::istringstream lines(readme);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, row)) continue;
    const std::string key = m[1];
    keys.insert(key);
    const std::string parent = key.substr(0, key.rfind('.') + 1);
    const std::string rest = m[2];
    for (std::sregex_iterator it(rest.begin(), rest.end(), more), end;
         it != end; ++it) {
      keys.insert(parent + (*it)[1].str());
    }
  }
  return keys;
}

TEST(ConfigKeysTest, ReadmeTableNamesEveryKeyTheLoaderReads) {
  const std::string readme = testing::ReadFile(README_PATH);
  ASSERT_FALSE(readme.empty()) << README_PATH;
  const std::vector<std::string> loader = ConfigKeyPaths();
  EXPECT_THAT(ReadmeKeys(readme), ::testing::ContainerEq(std::set<std::string>(
                                      loader.begin(), loader.end())));
}

TEST(ConfigKeysTest, PathsOfNestedRecordsAndTheChecksList) {
  const std::vector<std::string> keys = ConfigKeyPaths();
  EXPECT_THAT(keys,
              ::testing::Contains("monitor.push.email.alarm-cert-content"));
  EXPECT_THAT(keys, ::testing::Contains("monitor.push.tls.ca-file"));
  EXPECT_THAT(keys, ::testing::Contains("monitor.checks[].uri"));
  EXPECT_THAT(keys, ::testing::Not(::testing::Contains("monitor.push")));
  EXPECT_EQ(keys.size(),
            std::set<std::string>(keys.begin(), keys.end()).size());
}

}  // namespace
}  // namespace monitor
