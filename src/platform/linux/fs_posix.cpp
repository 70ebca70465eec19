/*
 * Serves environment, working-directory, descriptor, stream and wiping calls straight from POSIX
 * and the C library, with UTF-8 paths used as they are. The functions share no state except errno,
 * which carries the failure of the descriptor and stream calls to the caller.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "platform/fs.h"

namespace monitor::platform {

std::optional<std::string> EnvironmentVariable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

absl::StatusOr<std::string> WorkingDirectory() {
  std::vector<char> buf(4096);
  // Only ERANGE, a buffer too small, leads to another try with twice the size; other errors are
  // returned as text.
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) {
      return absl::UnknownError(std::generic_category().message(errno));
    }
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

std::filesystem::path FsPath(const std::string& utf8) { return utf8; }

std::string Utf8Path(const std::filesystem::path& path) {
  return path.string();
}

int OpenFd(const std::string& utf8, OpenMode mode, int permissions) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case OpenMode::kAppend:
      flags |= O_WRONLY | O_APPEND;
      break;
    case OpenMode::kCreateTruncate:
      flags |= O_WRONLY | O_CREAT | O_TRUNC;
      break;
    case OpenMode::kRead:
      flags |= O_RDONLY;
      break;
  }
  // O_CLOEXEC is set in the open itself, so no child process started in between can inherit the
  // descriptor.
  return ::open(utf8.c_str(), flags, permissions);
}

long WriteFd(int fd, const char* data, size_t n) {
  return ::write(fd, data, n);
}

long ReadFd(int fd, char* data, size_t n) {
  for (;;) {
    const long got = ::read(fd, data, n);
    // Zero is end of file and is returned like a byte count.
    if (got >= 0 || errno != EINTR) return got;
  }
}

void CloseFd(int fd) { ::close(fd); }

std::FILE* OpenFile(const std::string& utf8, const char* mode) {
  return std::fopen(utf8.c_str(), mode);
}

void IgnoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

void WipeMemory(void* data, size_t n) { explicit_bzero(data, n); }

}  // namespace monitor::platform
