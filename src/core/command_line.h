// The agent's command-line option parser: one boolean option, -v, in the
// usual single-dash form (also --v, -v=true, -v=false), plus help requests.
// Pure: it returns what to print and the exit status instead of acting.
#ifndef MONITOR_CORE_COMMAND_LINE_H_
#define MONITOR_CORE_COMMAND_LINE_H_

#include <string>
#include <vector>

namespace monitor {

struct CommandLine {
  enum class Outcome {
    kParsed,  // go on; `version` tells whether -v was set
    kHelp,    // print `error_output` (the usage listing), exit 0
    kError,   // print `error_output` (message and usage listing), exit 2
  };
  Outcome outcome = Outcome::kParsed;
  bool version = false;
  std::string error_output;  // for standard error, when not kParsed
};

// Parses the arguments after the program path. Parsing stops at the first
// argument that does not begin with a hyphen, and after "--". `program` is
// the program path as invoked, for the usage listing.
CommandLine ParseCommandLine(const std::string& program,
                             const std::vector<std::string>& args);

// "Usage of <program>:\n  -v\t版本号\n".
std::string UsageText(const std::string& program);

}  // namespace monitor

#endif  // MONITOR_CORE_COMMAND_LINE_H_
