/*
 * Wraps the platform descriptor calls, adding a retry after EINTR and, for writes, a status that
 * names the output. Failed opens and reads leave errno for the caller to turn into text with
 * ErrnoText.
 */
#include "log/io.h"

#include <cerrno>
#include <system_error>

#include "platform/fs.h"

namespace monitor::log {

std::string ErrnoText(int error) {
  return std::generic_category().message(error);
}

absl::Status WriteFully(int fd, std::string_view data, std::string_view name,
                        size_t* written) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    const auto n = platform::WriteFd(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because building the message strings may change errno.
      const int error = errno;
      return absl::UnavailableError("write " + std::string(name) + ": " +
                                    ErrnoText(error));
    }
    // No progress with bytes still left would otherwise keep the loop running forever.
    if (n == 0) {
      return absl::UnavailableError("write " + std::string(name) +
                                    ": short write");
    }
    p += n;
    left -= static_cast<size_t>(n);
    *written += static_cast<size_t>(n);
  }
  return absl::OkStatus();
}

int OpenForAppend(const std::string& path) {
  return platform::OpenFd(path, platform::OpenMode::kAppend);
}

int CreateTruncated(const std::string& path, int mode) {
  return platform::OpenFd(path, platform::OpenMode::kCreateTruncate, mode);
}

int OpenForRead(const std::string& path) {
  return platform::OpenFd(path, platform::OpenMode::kRead);
}

long ReadSome(int fd, char* buf, size_t n) {
  for (;;) {
    const long got = platform::ReadFd(fd, buf, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

void CloseFd(int fd) {
  // A negative descriptor is ignored, so the result of a failed open can be passed here.
  if (fd >= 0) platform::CloseFd(fd);
}

}  // namespace monitor::log
