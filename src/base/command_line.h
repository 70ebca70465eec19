// The agent's command-line option parser: one boolean option, -v, in the
// usual single-dash form (also --v, -v=true, -v=false), plus help requests.
// Pure: it returns what was asked, or what to print, instead of acting.
#ifndef MONITOR_BASE_COMMAND_LINE_H_
#define MONITOR_BASE_COMMAND_LINE_H_

#include <string>
#include <vector>

#include "absl/status/statusor.h"

namespace monitor {

struct CommandLine {
  bool version = false;  // -v was set
  bool help = false;     // help was asked for: print UsageText, exit 0
};

// Parses the arguments after the program path. Parsing stops at the first
// argument that does not begin with a hyphen, and after "--", and at a help
// request. `program` is the program path as invoked, for the usage listing.
// Fails with InvalidArgument whose message is what standard error gets: the
// problem, a line feed and the usage listing (the agent then exits with
// status 2).
absl::StatusOr<CommandLine> ParseCommandLine(
    const std::string& program, const std::vector<std::string>& args);

// "Usage of <program>:\n  -v\t版本号\n".
std::string UsageText(const std::string& program);

}  // namespace monitor

#endif  // MONITOR_BASE_COMMAND_LINE_H_
