#include "log/io.h"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace monitor::log {
namespace {

#ifdef _WIN32
// Binary mode: lines end in "\n" exactly, with no "\r" added.
constexpr int kAppendFlags = _O_WRONLY | _O_APPEND | _O_BINARY;
constexpr int kCreateFlags = _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY;
constexpr int kReadFlags = _O_RDONLY | _O_BINARY;
int RawWrite(int fd, const char* p, size_t n) {
  return ::_write(fd, p, static_cast<unsigned>(n));
}
int RawOpen(const char* path, int flags, int mode) {
  return ::_open(path, flags, mode);
}
void RawClose(int fd) { ::_close(fd); }
long RawRead(int fd, char* p, size_t n) {
  return ::_read(fd, p, static_cast<unsigned>(n));
}
#else
constexpr int kAppendFlags = O_WRONLY | O_APPEND | O_CLOEXEC;
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC;
ssize_t RawWrite(int fd, const char* p, size_t n) { return ::write(fd, p, n); }
int RawOpen(const char* path, int flags, int mode) {
  return ::open(path, flags, mode);
}
void RawClose(int fd) { ::close(fd); }
long RawRead(int fd, char* p, size_t n) { return ::read(fd, p, n); }
#endif

}  // namespace

std::string ErrnoText(int error) {
  return std::generic_category().message(error);
}

absl::Status WriteFully(int fd, std::string_view data, std::string_view name,
                        size_t* written) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    const auto n = RawWrite(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      return absl::UnavailableError("write " + std::string(name) + ": " +
                                    ErrnoText(error));
    }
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
  return RawOpen(path.c_str(), kAppendFlags, 0);
}

int CreateTruncated(const std::string& path, int mode) {
  return RawOpen(path.c_str(), kCreateFlags, mode);
}

int OpenForRead(const std::string& path) {
  return RawOpen(path.c_str(), kReadFlags, 0);
}

long ReadSome(int fd, char* buf, size_t n) {
  for (;;) {
    const long got = RawRead(fd, buf, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

void CloseFd(int fd) {
  if (fd >= 0) RawClose(fd);
}

}  // namespace monitor::log
