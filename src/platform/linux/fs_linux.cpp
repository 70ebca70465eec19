/*
 * Carries out the agent's file-system and process calls with direct POSIX and C library calls,
 * passing UTF-8 paths through as plain bytes. Most functions are thin wrappers that keep no state
 * and report failure through errno, so a caller has to read errno before its next call.
 * Descriptors come from OpenFd and go back through CloseFd; permission changes work on the open
 * descriptor, while LinkStatus and OthersAccess look a path up by name.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "platform/fs.h"

namespace monitor::platform {

// A variable that is set but empty gives an empty string, not nullopt. The value is copied because
// a later change to the environment may invalidate getenv's pointer.
std::optional<std::string> EnvironmentVariable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

absl::StatusOr<std::string> WorkingDirectory() {
  std::vector<char> buf(4096);
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) {
      return absl::UnknownError(std::generic_category().message(errno));
    }
    // ERANGE means the path did not fit, so the buffer doubles (4096, 8192, ...) until it does.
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
  bool regular_only = false;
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
    case OpenMode::kAppendRegular:
      flags |= O_WRONLY | O_APPEND;
      regular_only = true;
      break;
    case OpenMode::kReadRegular:
      flags |= O_RDONLY;
      regular_only = true;
      break;
    case OpenMode::kCreateNew:
      // O_EXCL fails on any existing name, a link included, so nothing
      // outside the directory is ever created or opened.
      flags |= O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
      break;
  }
  // The mode bits count only with O_CREAT. A caller that creates a file must pass them, since the
  // default of 0 leaves it without access bits.
  if (!regular_only) return ::open(utf8.c_str(), flags, permissions);
  // O_NONBLOCK: opening a FIFO must not wait for a peer.
  const int fd = ::open(utf8.c_str(), flags | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  // Checks the opened descriptor, not the path, so a name replaced after the open cannot change
  // the answer.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    // Set after close, which may itself change errno.
    errno = error;
    return -1;
  }
  ::fcntl(fd, F_SETFL, flags & ~O_CLOEXEC);
  return fd;
}

int FdPermissions(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  // The mask keeps set-user-ID, set-group-ID and sticky as well as the nine rwx bits.
  return static_cast<int>(st.st_mode & 07777);
}

int SetFdPermissions(int fd, int permissions) {
  return ::fchmod(fd, static_cast<mode_t>(permissions));
}

int MakeDirectory(const std::string& utf8, int permissions) {
  return ::mkdir(utf8.c_str(), static_cast<mode_t>(permissions));
}

Entry LinkStatus(const std::string& utf8, std::error_code* error) {
  error->clear();
  struct stat st {};
  if (::lstat(utf8.c_str(), &st) != 0) {
    // ENOTDIR means a parent in the path is not a directory, which counts as absence too.
    if (errno != ENOENT && errno != ENOTDIR) {
      *error = std::error_code(errno, std::generic_category());
    }
    return {};
  }
  Entry entry;
  entry.permissions = static_cast<int>(st.st_mode & 07777);
  if (S_ISREG(st.st_mode)) {
    entry.kind = EntryKind::kRegular;
  } else if (S_ISDIR(st.st_mode)) {
    entry.kind = EntryKind::kDirectory;
  } else if (S_ISLNK(st.st_mode)) {
    entry.kind = EntryKind::kLink;
  } else {
    entry.kind = EntryKind::kOther;
  }
  return entry;
}

// Not retried on EINTR here; WriteAll does that.
long WriteFd(int fd, const char* data, size_t n) {
  return ::write(fd, data, n);
}

long ReadFd(int fd, char* data, size_t n) {
  for (;;) {
    const long got = ::read(fd, data, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

void CloseFd(int fd) { ::close(fd); }

std::FILE* OpenFile(const std::string& utf8, const char* mode) {
  return std::fopen(utf8.c_str(), mode);
}

void IgnoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

void WipeMemory(void* data, size_t n) { explicit_bzero(data, n); }

absl::StatusOr<AccessByOthers> OthersAccess(const std::string& utf8) {
  struct stat st {};
  // stat follows links, so the target's bits are judged. Parent directories are not considered.
  if (stat(utf8.c_str(), &st) != 0) {
    const int error = errno;
    const std::string message = utf8 + ": " + ErrnoText(error);
    if (error == ENOENT || error == ENOTDIR) return absl::NotFoundError(message);
    return absl::UnavailableError(message);
  }
  return AccessByOthers{.read = (st.st_mode & S_IROTH) != 0,
                        .write = (st.st_mode & S_IWOTH) != 0};
}

}  // namespace monitor::platform
