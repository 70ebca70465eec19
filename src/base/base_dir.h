// The base directory: where config.yaml is read from and the log is kept.
#ifndef MONITOR_BASE_BASE_DIR_H_
#define MONITOR_BASE_BASE_DIR_H_

#include <string>

#include "absl/status/statusor.h"

namespace monitor {

// The configuration file's name in the base directory.
inline constexpr char kConfigFileName[] = "config.yaml";

// The environment variable that names the base directory.
inline constexpr char kBaseDirVariable[] = "TOLMIR_MONITOR_CLIENT_PATH";

// The base directory: the value of kBaseDirVariable when it is set and not
// empty, used as written, else the working directory. Fails, with the
// system's text, only when the working directory cannot be read.
absl::StatusOr<std::string> ResolveBaseDir();

// Joins a directory and a relative name with the platform's separator and
// cleans the result lexically (doubled separators and "." dropped, ".."
// resolved against the element before it, never above the root). On Windows
// the root stays as written: a share (\\server\share), a verbatim or
// device prefix with its volume (\\?\C:, \\?\UNC\server\share), a drive.
std::string JoinPath(const std::string& dir, const std::string& name);

}  // namespace monitor

#endif  // MONITOR_BASE_BASE_DIR_H_
