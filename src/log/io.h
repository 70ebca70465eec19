// Small file-descriptor helpers of the logger: whole-buffer writes and
// error texts. Private to the logger.
#ifndef MONITOR_LOG_IO_H_
#define MONITOR_LOG_IO_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "absl/status/status.h"

namespace monitor::log {

// The text of an errno value ("No such file or directory"). Thread-safe.
std::string ErrnoText(int error);

// Hands all of `data` to fd, normally in one write(2); continues after a
// short write or EINTR. Adds the number of bytes written to *written.
// Fails with "write <name>: <reason>".
absl::Status WriteFully(int fd, std::string_view data, std::string_view name,
                        size_t* written);

// Opens for appending to an existing file; -1 with errno on failure.
int OpenForAppend(const std::string& path);

// Creates or truncates a file for writing with the given permission bits
// (subject to the umask); -1 with errno on failure.
int CreateTruncated(const std::string& path, int mode);

// Opens for reading; -1 with errno on failure.
int OpenForRead(const std::string& path);

// Reads up to n bytes, retrying after EINTR: the count, 0 at the end, or -1
// with errno on failure.
long ReadSome(int fd, char* buf, size_t n);

void CloseFd(int fd);

}  // namespace monitor::log

#endif  // MONITOR_LOG_IO_H_
