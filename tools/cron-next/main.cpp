// cron-next: prints the next firing times of a schedule expression, one RFC
// 3339 time a line in the expression's zone.
//
//   cron-next [--from RFC3339-time] [--count N] EXPRESSION...
//
// The words of the expression may come as one argument or several (joined
// with blanks). Exit status: 0 on success, 1 for a rejected expression (the
// reason on stderr), 2 for bad options.
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_join.h"
#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "base/time_format.h"
#include "platform/local_time.h"
#include "schedule/cron.h"

namespace {

constexpr char kUsage[] =
    "usage: cron-next [--from RFC3339-time] [--count N] EXPRESSION...";
// Upper bound for --count, itself allowed: 100000 passes and 100001 is refused.
constexpr int64_t kMaxCount = 100000;

// Hands back the exit status for bad options, so main can report and leave in one statement,
// `return Usage(...)`.
int Usage(const std::string& why) {
  std::cerr << "cron-next: " << why << "\n" << kUsage << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  monitor::platform::UseSystemTimeZone();
  absl::Time from = absl::Now();
  int64_t count = 5;
  std::vector<std::string> words;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Options and expression words may be mixed in any order, since a word does not end option
    // parsing. Only "--" does: after it, even an argument that starts with two dashes becomes part
    // of the expression. A single dash never marks an option.
    if (options_done || !absl::StartsWith(arg, "--")) {
      words.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    if (arg == "--help") {
      std::cout << kUsage << "\n";
      return 0;
    }
    std::string name = arg;
    std::optional<std::string> value;
    // Splits at the first '=': "--count=3" gives the name "--count" and the value "3". "--count="
    // gives an empty value, which still counts as given, so the next argument is not consumed and
    // the number check below refuses it.
    if (const size_t eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    if (name != "--from" && name != "--count") {
      return Usage("unknown option " + name);
    }
    if (!value) {
      if (i + 1 >= argc) return Usage(name + " needs a value");
      // Moves i past the value, so that the loop does not read it again as a word of the
      // expression.
      value = argv[++i];
    }
    if (name == "--from") {
      std::string err;
      if (!absl::ParseTime(absl::RFC3339_full, *value, &from, &err)) {
        return Usage("--from \"" + *value + "\" is not an RFC 3339 time");
      }
    } else if (!absl::SimpleAtoi(*value, &count) || count < 1 ||
               count > kMaxCount) {
      return Usage("--count \"" + *value + "\" is not a number from 1 to " +
                   std::to_string(kMaxCount));
    }
  }
  if (words.empty()) return Usage("no expression given");

  const std::string expression = absl::StrJoin(words, " ");
  absl::StatusOr<monitor::cron::Schedule> schedule =
      monitor::cron::Parse(expression);
  if (!schedule.ok()) {
    std::cerr << "cron-next: " << schedule.status().message() << "\n";
    return 1;
  }
  // Each time found becomes the start of the next search, so the loop advances only because Next
  // is expected to return a time later than the one it is given.
  absl::Time t = from;
  for (int64_t i = 0; i < count; ++i) {
    const std::optional<absl::Time> next = monitor::cron::Next(*schedule, t);
    if (!next) {
      // The year is counted from the last time printed, or from the starting time if there was
      // none, in the schedule's zone: a search from 2025 names 2030. Times already printed stand,
      // and the exit status remains 0.
      std::cerr << "cron-next: no firing time through the end of "
                << absl::ToCivilYear(t, schedule->zone).year() + 5 << "\n";
      break;
    }
    std::cout << monitor::FormatRfc3339Seconds(*next, schedule->zone) << "\n";
    t = *next;
  }
  return 0;
}
