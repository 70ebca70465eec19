// The base directory: where config.yaml is read from and the log is kept.
#ifndef MONITOR_CORE_BASE_DIR_H_
#define MONITOR_CORE_BASE_DIR_H_

#include <string>

namespace monitor {

// Returns the base directory. Set once at process start, read-only afterwards.
const std::string& BaseDir();

// Sets the base directory. REQUIRES: called before any other thread exists.
void SetBaseDir(std::string dir);

// Joins a directory and a relative name with the platform's separator and
// cleans the result lexically (doubled separators and "." dropped, ".."
// resolved against the element before it).
std::string JoinPath(const std::string& dir, const std::string& name);

}  // namespace monitor

#endif  // MONITOR_CORE_BASE_DIR_H_
