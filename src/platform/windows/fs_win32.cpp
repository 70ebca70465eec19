/*
 * Files, descriptors, environment and access rights are served here through wide Win32 and C
 * runtime calls, with paths taken and given as UTF-8. OpenFd is the way in for descriptors: modes
 * that follow links go to _wopen, while the no-follow modes go through OpenRegularFd, which
 * inspects an open handle before turning it into a descriptor. Descriptor calls report failure as
 * -1 with errno set, using ErrnoFromWin32 where a Win32 call failed, whereas the other calls
 * return a status, an error code or an empty value. WriteFd offers its bytes to the console writer
 * first and falls back to _write.
 */
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include <aclapi.h>

#include "platform/fs.h"
#include "platform/windows/console_win32.h"
#include "platform/windows/win_api.h"

namespace monitor::platform {

using win::Narrow;
using win::Wide;

// Tells an unset variable (nullopt) from one set to nothing (an empty string).
std::optional<std::string> EnvironmentVariable(const std::string& name) {
  const std::wstring wide_name = Wide(name);
  std::vector<wchar_t> buf(256);
  for (;;) {
    // Zero is also the length of an empty value, so an old ERROR_ENVVAR_NOT_FOUND left on this
    // thread would make an empty variable look unset.
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(wide_name.c_str(), buf.data(),
                                            static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // On success n leaves out the terminator; when the buffer is too small it is the size needed,
    // terminator included. A value of 300 units first gives 301, the buffer grows to 301, and the
    // second call gives 300. The loop repeats in case the value grows in between.
    if (n < buf.size()) return Narrow(std::wstring_view(buf.data(), n));
    buf.resize(n);
  }
}

absl::StatusOr<std::string> WorkingDirectory() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n =
        GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
    if (n == 0) return win::Win32Error(GetLastError());
    // The same length rule as in EnvironmentVariable: n below the buffer size means success,
    // otherwise n is the size to retry with.
    if (n < buf.size()) return Narrow(std::wstring_view(buf.data(), n));
    buf.resize(n);
  }
}

// Paths are wide on Windows; building one from the narrow string would read its bytes in the
// system's code page instead of as UTF-8.
std::filesystem::path FsPath(const std::string& utf8) { return Wide(utf8); }

std::string Utf8Path(const std::filesystem::path& path) {
  return Narrow(path.native());
}

namespace {

// The C runtime's errno for the Win32 errors a file open or a look at a
// path gives.
int ErrnoFromWin32(DWORD code) {
  // LinkStatus treats whatever maps to ENOENT as "no such entry", so a code added to that group
  // also stops being an error there.
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    default:
      return EIO;
  }
}

// The no-follow modes: the handle is that of the name itself
// (FILE_FLAG_OPEN_REPARSE_POINT), and its attributes say whether it is a
// plain file before the C runtime gets it.
int OpenRegularFd(const std::string& utf8, OpenMode mode, int permissions) {
  // GENERIC_WRITE does not include the right to read attributes, which GetFileInformationByHandle
  // needs below.
  DWORD access = FILE_READ_ATTRIBUTES;
  DWORD disposition = OPEN_EXISTING;
  DWORD attributes = FILE_ATTRIBUTE_NORMAL;
  int crt_flags = _O_BINARY | _O_NOINHERIT;
  switch (mode) {
    case OpenMode::kAppendRegular:
      access |= GENERIC_WRITE;
      crt_flags |= _O_APPEND;
      break;
    case OpenMode::kReadRegular:
      access |= GENERIC_READ;
      crt_flags |= _O_RDONLY;
      break;
    default:  // kCreateNew
      access |= GENERIC_WRITE;
      // An existing name, even a link, makes the open fail with EEXIST.
      disposition = CREATE_NEW;
      // As _wopen: without the owner-write bit the new file is read-only.
      if ((permissions & 0200) == 0) attributes = FILE_ATTRIBUTE_READONLY;
      break;
  }
  // The sharing of _wopen, so that readers of the log see no change.
  const HANDLE handle = CreateFileW(
      Wide(utf8).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
      disposition, attributes | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    errno = ErrnoFromWin32(GetLastError());
    return -1;
  }
  // The checks look at the open handle, not at the name again, so renaming or replacing the file
  // in between cannot change what was checked.
  BY_HANDLE_FILE_INFORMATION info{};
  int error = 0;
  if (!GetFileInformationByHandle(handle, &info)) {
    error = ErrnoFromWin32(GetLastError());
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // Any reparse point is refused, junctions as well as symbolic links.
    error = ELOOP;
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    error = EISDIR;
  } else if (GetFileType(handle) != FILE_TYPE_DISK) {
    error = EINVAL;
  }
  if (error != 0) {
    CloseHandle(handle);
    errno = error;
    return -1;
  }
  // From here the descriptor owns the handle, and _close closes both. Only when this call fails
  // must the handle be closed by hand.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), crt_flags);
  if (fd < 0) {
    const int open_error = errno;
    CloseHandle(handle);
    errno = open_error;
  }
  return fd;
}

}  // namespace

int OpenFd(const std::string& utf8, OpenMode mode, int permissions) {
  int flags = _O_BINARY | _O_NOINHERIT;
  switch (mode) {
    case OpenMode::kAppend:
      flags |= _O_WRONLY | _O_APPEND;
      break;
    case OpenMode::kCreateTruncate:
      flags |= _O_WRONLY | _O_CREAT | _O_TRUNC;
      break;
    case OpenMode::kRead:
      flags |= _O_RDONLY;
      break;
    case OpenMode::kAppendRegular:
    case OpenMode::kReadRegular:
    case OpenMode::kCreateNew:
      return OpenRegularFd(utf8, mode, permissions);
  }
  // Only the owner-write bit means anything here: without it, read-only.
  const int pmode = (permissions & 0200) ? (_S_IREAD | _S_IWRITE) : _S_IREAD;
  return ::_wopen(Wide(utf8).c_str(), flags, pmode);
}

int FdPermissions(int fd) {
  struct _stat64 st {};
  if (::_fstat64(fd, &st) != 0) return -1;
  return st.st_mode & 0777;
}

int SetFdPermissions(int /*fd*/, int /*permissions*/) { return 0; }

// The new directory inherits its access list from the parent. Only the last path component is
// created.
int MakeDirectory(const std::string& utf8, int /*permissions*/) {
  if (CreateDirectoryW(Wide(utf8).c_str(), nullptr)) return 0;
  errno = ErrnoFromWin32(GetLastError());
  return -1;
}

// A missing path gives a default Entry with *error clear; other failures give a default Entry with
// the Win32 code in *error.
Entry LinkStatus(const std::string& utf8, std::error_code* error) {
  error->clear();
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(Wide(utf8).c_str(), GetFileExInfoStandard, &data)) {
    const DWORD code = GetLastError();
    if (ErrnoFromWin32(code) != ENOENT) {
      *error = std::error_code(static_cast<int>(code), std::system_category());
    }
    return {};
  }
  // The bits _wstat reports: read for all, write unless read-only.
  Entry entry;
  entry.permissions =
      (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  // Tested first because a link to a directory carries the directory attribute too.
  if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    entry.kind = EntryKind::kLink;
  } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    entry.kind = EntryKind::kDirectory;
  } else {
    entry.kind = EntryKind::kRegular;
  }
  return entry;
}

long WriteFd(int fd, const char* data, size_t n) {
  // A console shows UTF-8 bytes in its own code page: it gets UTF-16.
  if (long result = 0; win::WriteToConsole(fd, data, n, &result)) {
    return result;
  }
  return ::_write(fd, data, static_cast<unsigned>(n));
}

long ReadFd(int fd, char* data, size_t n) {
  return ::_read(fd, data, static_cast<unsigned>(n));
}

void CloseFd(int fd) { ::_close(fd); }

std::FILE* OpenFile(const std::string& utf8, const char* mode) {
  return ::_wfopen(Wide(utf8).c_str(), Wide(mode).c_str());
}

// Windows sends no signal for a broken pipe: the write itself fails, so there is nothing to switch
// off.
void IgnoreBrokenPipes() {}

// Unlike a plain memset, SecureZeroMemory is not optimised away when the buffer is not read
// afterwards.
void WipeMemory(void* data, size_t n) { SecureZeroMemory(data, n); }

absl::StatusOr<AccessByOthers> OthersAccess(const std::string& utf8) {
  // The list points into the descriptor's memory, so only the descriptor is freed, and only after
  // the last use of the list.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD rc = GetNamedSecurityInfoW(
      win::Wide(utf8).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
      nullptr, nullptr, &dacl, nullptr, &descriptor);
  if (rc != ERROR_SUCCESS) {
    return win::Win32Error(rc, utf8 + ": ");
  }
  AccessByOthers access;
  if (dacl == nullptr) {
    access = {.read = true, .write = true};  // no list: no restriction
  } else {
    for (const WELL_KNOWN_SID_TYPE type :
         {WinWorldSid, WinBuiltinUsersSid, WinAuthenticatedUserSid}) {
      BYTE sid[SECURITY_MAX_SID_SIZE];
      DWORD size = sizeof(sid);
      if (!CreateWellKnownSid(type, nullptr, sid, &size)) continue;
      TRUSTEE_W trustee{};
      BuildTrusteeWithSidW(&trustee, sid);
      ACCESS_MASK rights = 0;
      // A list that cannot be read says nothing about who is kept out.
      if (const DWORD error =
              GetEffectiveRightsFromAclW(dacl, &trustee, &rights);
          error != ERROR_SUCCESS) {
        LocalFree(descriptor);
        return win::Win32Error(error, "access list of " + utf8 + ": ");
      }
      access.read |= (rights & (FILE_READ_DATA | GENERIC_READ |
                                GENERIC_ALL)) != 0;
      // WRITE_DAC and WRITE_OWNER count as writing since their holder can grant itself the rest.
      // The results of the three groups are joined: one group that may write is enough.
      access.write |= (rights & (FILE_WRITE_DATA | FILE_APPEND_DATA |
                                 WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                 GENERIC_ALL)) != 0;
    }
  }
  LocalFree(descriptor);
  return access;
}

}  // namespace monitor::platform
