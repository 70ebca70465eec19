#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "platform/fs.h"
#include "platform/windows/console_win32.h"
#include "platform/windows/win_api.h"

namespace monitor::platform {

using win::Narrow;
using win::Wide;

std::optional<std::string> EnvironmentVariable(const std::string& name) {
  const std::wstring wide_name = Wide(name);
  std::vector<wchar_t> buf(256);
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(wide_name.c_str(), buf.data(),
                                            static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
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
    if (n < buf.size()) return Narrow(std::wstring_view(buf.data(), n));
    buf.resize(n);
  }
}

std::filesystem::path FsPath(const std::string& utf8) { return Wide(utf8); }

std::string Utf8Path(const std::filesystem::path& path) {
  return Narrow(path.native());
}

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
  }
  // Only the owner-write bit means anything here: without it, read-only.
  const int pmode = (permissions & 0200) ? (_S_IREAD | _S_IWRITE) : _S_IREAD;
  return ::_wopen(Wide(utf8).c_str(), flags, pmode);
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

void IgnoreBrokenPipes() {}

void WipeMemory(void* data, size_t n) { SecureZeroMemory(data, n); }

}  // namespace monitor::platform
