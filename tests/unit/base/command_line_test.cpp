/*
 * Feeds argument lists to ParseCommandLine and compares the flags it returns or the exact error
 * text. Errors carry the usage listing after their first line, so a change to the listing shows up
 * in many rows at once. The listing is also checked by itself, for a program path outside ASCII.
 */
#include "base/command_line.h"

#include <gtest/gtest.h>

namespace monitor {
namespace {

// kHelp is a successful parse with `help` set; only kError stands for a failed status.
enum class Outcome { kParsed, kHelp, kError };

// Written out for the program name "./mc", so it must agree with the name the loop passes in.
constexpr char kUsage[] = "Usage of ./mc:\n  -v\t版本号\n";

// `version` is compared for help requests too, as in "-v" "-h", but not for errors, which yield no
// command line to look at.
struct Case {
  std::vector<std::string> args;
  Outcome outcome;
  bool version;
  std::string error_output;
};

// When a flag is repeated the last one wins: "-v" "-v=F" gives false. Errors name an unknown flag
// with a single hyphen, so "--version" is reported as "-version". Bad values come back quoted,
// with quotes, newlines and invalid UTF-8 bytes escaped but valid characters kept.
TEST(CommandLineTest, Table) {
  const std::string usage = kUsage;
  const Case cases[] = {
      {{}, Outcome::kParsed, false, ""},
      {{"-v"}, Outcome::kParsed, true, ""},
      {{"--v"}, Outcome::kParsed, true, ""},
      {{"-v=true"}, Outcome::kParsed, true, ""},
      {{"-v=1"}, Outcome::kParsed, true, ""},
      {{"-v=false"}, Outcome::kParsed, false, ""},
      {{"-v", "-v=F"}, Outcome::kParsed, false, ""},
      {{"-v", "install"}, Outcome::kParsed, true, ""},
      // Parsing stops at the first argument without a hyphen...
      {{"install", "-v"}, Outcome::kParsed, false, ""},
      {{"install", "-x"}, Outcome::kParsed, false, ""},
      // ...at a lone hyphen, and after "--".
      {{"-", "-v"}, Outcome::kParsed, false, ""},
      {{"--", "-v"}, Outcome::kParsed, false, ""},
      {{"-v", "--", "-x"}, Outcome::kParsed, true, ""},
      {{"-h"}, Outcome::kHelp, false, usage},
      {{"-help"}, Outcome::kHelp, false, usage},
      {{"--h"}, Outcome::kHelp, false, usage},
      {{"--help"}, Outcome::kHelp, false, usage},
      {{"-v", "-h"}, Outcome::kHelp, true, usage},
      {{"-x"},
       Outcome::kError,
       false,
       "flag provided but not defined: -x\n" + usage},
      {{"--version"},
       Outcome::kError,
       false,
       "flag provided but not defined: -version\n" + usage},
      {{"-V"},
       Outcome::kError,
       false,
       "flag provided but not defined: -V\n" + usage},
      {{"-v=yes"},
       Outcome::kError,
       false,
       "invalid boolean value \"yes\" for -v: parse error\n" + usage},
      {{"-v="},
       Outcome::kError,
       false,
       "invalid boolean value \"\" for -v: parse error\n" + usage},
      {{"-v=a\"b\n"},
       Outcome::kError,
       false,
       "invalid boolean value \"a\\\"b\\n\" for -v: parse error\n" + usage},
      {{"-v=是\xff"},
       Outcome::kError,
       false,
       "invalid boolean value \"是\\xff\" for -v: parse error\n" + usage},
      {{"---v"}, Outcome::kError, false, "bad flag syntax: ---v\n" + usage},
      {{"-=v"}, Outcome::kError, false, "bad flag syntax: -=v\n" + usage},
  };
  for (const Case& c : cases) {
    std::string label;
    // Brackets keep the argument boundaries visible: "-v" and "install" become "[-v][install]".
    for (const std::string& a : c.args) label += "[" + a + "]";
    const absl::StatusOr<CommandLine> got = ParseCommandLine("./mc", c.args);
    if (c.outcome == Outcome::kError) {
      EXPECT_EQ(got.status().code(), absl::StatusCode::kInvalidArgument)
          << label;
      EXPECT_EQ(got.status().message(), c.error_output) << label;
      continue;
    }
    // Must be an ASSERT, since reading `got` below needs a value to be there.
    ASSERT_TRUE(got.ok()) << label << ": " << got.status();
    EXPECT_EQ(got->help, c.outcome == Outcome::kHelp) << label;
    EXPECT_EQ(got->version, c.version) << label;
    // A help request prints the usage listing.
    EXPECT_EQ(got->help ? UsageText("./mc") : "", c.error_output) << label;
  }
}

TEST(CommandLineTest, UsageNamesTheProgramAsInvoked) {
  EXPECT_EQ(UsageText("/opt/监控/monitor-client"),
            "Usage of /opt/监控/monitor-client:\n  -v\t版本号\n");
}

}  // namespace
}  // namespace monitor
