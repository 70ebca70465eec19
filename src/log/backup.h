// Backups of the rotating log file: their names and which of them a clean-up
// removes or compresses. Pure functions, no I/O.
//
// A backup of "app.log" rotated at 2024-07-28 01:30:00.123 UTC is named
// "app-2024-07-28T01-30-00.123.log"; compressed, "<that>.gz".
#ifndef MONITOR_LOG_BACKUP_H_
#define MONITOR_LOG_BACKUP_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"

namespace monitor::log {

// The backup name of `file_name` (a bare name, no directory) for a rotation
// at time t: the name without its extension, "-", t in UTC as
// YYYY-MM-DDTHH-MM-SS.mmm, then the extension.
std::string BackupName(std::string_view file_name, absl::Time t);

// The time in `candidate` when it is a backup name of `file_name`, with or
// without ".gz" appended; nullopt for any other name. The time must be in
// the exact backup form with valid calendar values.
std::optional<absl::Time> ParseBackupName(std::string_view file_name,
                                          std::string_view candidate);

struct BackupFile {
  std::string name;  // as found in the directory, possibly ending in ".gz"
  absl::Time time;   // the time in the name
};

struct CleanupPlan {
  std::vector<std::string> remove;    // names to delete
  std::vector<std::string> compress;  // names to gzip into name + ".gz"
};

// Decides a clean-up over the backups found in the log directory. Ordered
// newest first, the backups beyond max_backups distinct names (a name with
// and without ".gz" counting once) are removed when there are more than
// max_backups files; of the rest, those whose time is more than max_age
// before now are removed, and those not ending in ".gz" are compressed.
CleanupPlan PlanCleanup(std::vector<BackupFile> backups, absl::Time now,
                        size_t max_backups, absl::Duration max_age);

}  // namespace monitor::log

#endif  // MONITOR_LOG_BACKUP_H_
