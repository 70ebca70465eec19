/*
 * Makes and reads back the names of rotated log files, and decides which of them to delete, which
 * to gzip and which to leave. BackupName and ParseBackupName split the log's name in the same way
 * and use the same time layout, so a name made by one is understood by the other, down to the
 * millisecond. PlanCleanup orders and ages backups by the time stored with each name, and returns
 * names for its caller to act on.
 */
#include "log/backup.h"

#include <algorithm>
#include <unordered_set>

#include "absl/time/civil_time.h"

namespace monitor::log {
namespace {

constexpr std::string_view kCompressedSuffix = ".gz";
// YYYY-MM-DDTHH-MM-SS.mmm: '9' marks a digit, anything else itself.
constexpr std::string_view kTimePattern = "9999-99-99T99-99-99.999";

// Splits "app.log" into "app" and ".log"; a name without a dot has no
// extension.
void SplitName(std::string_view file_name, std::string_view* stem,
               std::string_view* ext) {
  // The last dot counts: "app.1.log" gives "app.1" and ".log".
  const size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) {
    *stem = file_name;
    *ext = std::string_view();
  } else {
    *stem = file_name.substr(0, dot);
    *ext = file_name.substr(dot);
  }
}

// Checks neither range nor characters; the caller must have matched the text against kTimePattern
// first.
int Digits(std::string_view text, size_t at, size_t n) {
  int value = 0;
  for (size_t i = 0; i < n; ++i) value = value * 10 + (text[at + i] - '0');
  return value;
}

std::optional<absl::Time> ParseBackupTime(std::string_view text) {
  if (text.size() != kTimePattern.size()) return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kTimePattern[i] == '9' ? !digit : text[i] != kTimePattern[i]) {
      return std::nullopt;
    }
  }
  const int year = Digits(text, 0, 4), month = Digits(text, 5, 2),
            day = Digits(text, 8, 2), hour = Digits(text, 11, 2),
            minute = Digits(text, 14, 2), second = Digits(text, 17, 2),
            millis = Digits(text, 20, 3);
  // For example, 2024-02-30 becomes 1 March here, so the month differs and the name is refused.
  const absl::CivilSecond civil(year, month, day, hour, minute, second);
  // CivilSecond normalises out-of-range fields; a changed field means the
  // name held an impossible date or time.
  if (civil.year() != year || civil.month() != month || civil.day() != day ||
      civil.hour() != hour || civil.minute() != minute ||
      civil.second() != second) {
    return std::nullopt;
  }
  // The milliseconds need no such check, since three digits cannot exceed 999.
  return absl::FromCivil(civil, absl::UTCTimeZone()) +
         absl::Milliseconds(millis);
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::string BackupName(std::string_view file_name, absl::Time t) {
  std::string_view stem, ext;
  SplitName(file_name, &stem, &ext);
  std::string name(stem);
  name += '-';
  name += absl::FormatTime("%Y-%m-%dT%H-%M-%E3S", t, absl::UTCTimeZone());
  name.append(ext);
  return name;
}

std::optional<absl::Time> ParseBackupName(std::string_view file_name,
                                          std::string_view candidate) {
  std::string_view stem, ext;
  SplitName(file_name, &stem, &ext);
  // The length test comes first so that reading the character after the stem stays in range.
  if (candidate.size() < stem.size() + 1 ||
      candidate.substr(0, stem.size()) != stem ||
      candidate[stem.size()] != '-') {
    return std::nullopt;
  }
  std::string_view rest = candidate.substr(stem.size() + 1);
  // The suffixes come off from the outside in: "app-2024-07-28T01-30-00.123.log.gz" loses ".gz",
  // then ".log", which leaves the 23 characters of the time. A log name without a dot has an empty
  // extension, which matches anything and removes nothing.
  if (EndsWith(rest, kCompressedSuffix)) {
    rest.remove_suffix(kCompressedSuffix.size());
  }
  if (!EndsWith(rest, ext)) return std::nullopt;
  rest.remove_suffix(ext.size());
  return ParseBackupTime(rest);
}

CleanupPlan PlanCleanup(std::vector<BackupFile> backups, absl::Time now,
                        size_t max_backups, absl::Duration max_age) {
  // Newest first; names break ties so that the plan does not depend on the
  // order of the directory listing.
  std::sort(backups.begin(), backups.end(),
            [](const BackupFile& a, const BackupFile& b) {
              if (a.time != b.time) return a.time > b.time;
              return a.name > b.name;
            });
  CleanupPlan plan;
  // These pointers, like the views in the set below, refer to elements of backups, which must not
  // change after the sort.
  std::vector<const BackupFile*> kept;
  if (backups.size() > max_backups) {
    std::unordered_set<std::string_view> distinct;
    for (const BackupFile& backup : backups) {
      std::string_view base = backup.name;
      if (EndsWith(base, kCompressedSuffix)) {
        base.remove_suffix(kCompressedSuffix.size());
      }
      distinct.insert(base);
      // Tested after the insert: with max_backups 1 and the names B.log.gz, B.log and A.log, both
      // B files count as one and are kept, while A.log makes two and is removed. The set never
      // shrinks, so everything older goes too.
      if (distinct.size() > max_backups) {
        plan.remove.push_back(backup.name);
      } else {
        kept.push_back(&backup);
      }
    }
  } else {
    for (const BackupFile& backup : backups) kept.push_back(&backup);
  }
  const absl::Time cutoff = now - max_age;
  for (const BackupFile* backup : kept) {
    // A backup exactly max_age old is kept. One that is too old is only removed, never compressed
    // first.
    if (backup->time < cutoff) {
      plan.remove.push_back(backup->name);
    } else if (!EndsWith(backup->name, kCompressedSuffix)) {
      plan.compress.push_back(backup->name);
    }
  }
  return plan;
}

}  // namespace monitor::log
