// The file-system and process calls the agent makes outside platform/, with
// paths kept as UTF-8 text inside the agent. One implementation per OS:
// linux/fs_linux.cpp, windows/fs_win32.cpp (which converts to wide strings at
// the Win32 and C runtime calls, since narrow calls there read the ANSI code
// page and would mangle, say, a base directory with Chinese characters).
//
// File descriptors are the C runtime's; failures leave errno set.
#ifndef MONITOR_PLATFORM_FS_H_
#define MONITOR_PLATFORM_FS_H_

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace monitor::platform {

// The separator paths are joined with; Windows also reads '/' as one.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
constexpr bool IsPathSeparator(char c) { return c == '\\' || c == '/'; }
#else
inline constexpr char kPathSeparator = '/';
constexpr bool IsPathSeparator(char c) { return c == '/'; }
#endif

// The value of an environment variable; nullopt when it is not set.
std::optional<std::string> EnvironmentVariable(const std::string& name);

// The process's working directory. Fails with the system's text.
absl::StatusOr<std::string> WorkingDirectory();

// A std::filesystem path for a UTF-8 path, and back.
std::filesystem::path FsPath(const std::string& utf8);
std::string Utf8Path(const std::filesystem::path& path);

enum class OpenMode {
  kAppend,          // write at the end of an existing file
  kCreateTruncate,  // create or empty, then write
  kRead,
  // As kAppend and kRead, for a regular file only: a link at the path (a
  // symbolic link; on Windows any reparse point, a junction too) is not
  // followed and fails with ELOOP, anything else not a regular file (a
  // directory, a FIFO, a device) fails without blocking.
  kAppendRegular,
  kReadRegular,
  // Creates a new file and writes to it; a name that exists in any form,
  // a dangling link included, fails with EEXIST.
  kCreateNew,
};

// Opens a file in binary mode, not inherited by child processes.
// `permissions` (POSIX mode bits, under the umask) apply to a created file.
// Returns the descriptor, or -1 with errno set.
int OpenFd(const std::string& utf8, OpenMode mode, int permissions = 0);

// The permission bits (POSIX mode bits) of an open file, or -1 with errno
// set. On Windows only the owner-write bit is meaningful (read-only or not).
int FdPermissions(int fd);

// Sets the permission bits of an open file, not subject to the umask: the
// file is the one opened, whatever its name points at by now. 0, or -1 with
// errno set. On Windows nothing changes (a file takes its read-only state at
// creation and its access from the folder's ACL).
int SetFdPermissions(int fd, int permissions);

// Makes one directory with `permissions` (under the umask; unused on
// Windows, where it inherits the parent's ACL). 0, or -1 with errno set
// (EEXIST when the name exists in any form).
int MakeDirectory(const std::string& utf8, int permissions);

// What is at a path when a link there is not followed.
enum class EntryKind {
  kMissing,  // nothing: the name or a parent directory is absent
  kRegular,
  kDirectory,
  kLink,   // a symbolic link; on Windows any reparse point, junctions too
  kOther,  // a FIFO, socket or device
};

struct Entry {
  EntryKind kind = EntryKind::kMissing;
  int permissions = 0;  // POSIX mode bits of the entry itself
};

// Looks at a path without following a link there (lstat). A failure other
// than absence (a loop among the parent directories, say) sets *error and
// returns kMissing.
Entry LinkStatus(const std::string& utf8, std::error_code* error);

// One write or read on a descriptor: the byte count, or -1 with errno set.
// On Windows a write to a console converts the UTF-8 text (console.h). A
// read interrupted by a signal is tried again.
long WriteFd(int fd, const char* data, size_t n);
long ReadFd(int fd, char* data, size_t n);
void CloseFd(int fd);

// Hands all of `data` to `fd`, normally in one WriteFd; goes on after a
// short write or an interruption. Adds what went out to *written when given.
// Fails with "write <name>: <system text>", or "write <name>: short write"
// when the system took nothing.
absl::Status WriteAll(int fd, std::string_view data, std::string_view name,
                      size_t* written = nullptr);

// The system's text for an errno value ("No such file or directory").
// Thread-safe.
std::string ErrnoText(int error);

// std::fopen for a UTF-8 path; null with errno set on failure.
std::FILE* OpenFile(const std::string& utf8, const char* mode);

struct ReadFileOptions {
  // The file holds a secret (a private key): every buffer that held its
  // bytes is overwritten before it is released, except the returned text,
  // which the caller wipes with WipeText when done.
  bool wipe = false;
};

// Reads the whole file at a UTF-8 path. Fails with "open <path>: <system
// text>" (NotFound, PermissionDenied or Unavailable) or "read <path>: <system
// text>" (DataLoss; a directory opens but does not read).
absl::StatusOr<std::string> ReadWholeFile(const std::string& utf8,
                                          ReadFileOptions options = {});

// Overwrites memory in a way the compiler may not leave out.
void WipeMemory(void* data, size_t n);

// Overwrites the text before emptying it, so that its memory goes back
// without the secret it held.
void WipeText(std::string& text);

// What users other than the owner may do with a file or folder (links
// followed). On Linux the "other" permission bits; on Windows the rights
// the access list grants Everyone, Users or Authenticated Users (a file
// without an access list grants everything). Administrators and the owner's
// group are not counted: they are trusted with the agent's files.
struct AccessByOthers {
  bool read = false;
  bool write = false;
};
// NotFound when nothing is at the path; another error when what is there
// cannot be judged (its access list cannot be read).
absl::StatusOr<AccessByOthers> OthersAccess(const std::string& utf8);

// Makes a write to a closed pipe or socket an error instead of the end of
// the process (POSIX raises SIGPIPE; Windows has nothing to change).
void IgnoreBrokenPipes();

}  // namespace monitor::platform

#endif  // MONITOR_PLATFORM_FS_H_
