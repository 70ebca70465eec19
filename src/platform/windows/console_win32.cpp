#include "platform/windows/console_win32.h"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>

#include "platform/console.h"
#include "platform/windows/win_api.h"
#include "platform/windows/win_text.h"

namespace monitor::platform {
namespace win {
namespace {

// The console behind `fd`, or null when it is a file, a pipe or nothing.
HANDLE ConsoleOf(int fd) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  DWORD mode = 0;
  if (handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) {
    return nullptr;
  }
  return handle;
}

// Old consoles refuse writes of more than 64 KiB at once.
constexpr size_t kMaxUnits = 8192;

}  // namespace

bool WriteToConsole(int fd, const char* data, size_t n, long* result) {
  const HANDLE console = ConsoleOf(fd);
  if (console == nullptr) return false;
  // Never destroyed: threads may still write while the process exits.
  static auto* const mu = new std::mutex;
  static auto* const decoders = new std::map<int, Utf8StreamDecoder>;
  std::lock_guard<std::mutex> lock(*mu);
  const std::u16string text = (*decoders)[fd].Decode(std::string_view(data, n));
  size_t done = 0;
  while (done < text.size()) {
    size_t count = std::min(text.size() - done, kMaxUnits);
    // Never part of a surrogate pair in one write and the rest in the next.
    if (count < text.size() - done && text[done + count - 1] >= 0xD800 &&
        text[done + count - 1] <= 0xDBFF) {
      --count;
    }
    DWORD written = 0;
    if (!WriteConsoleW(console, text.data() + done, static_cast<DWORD>(count),
                       &written, nullptr) ||
        written == 0) {
      errno = EIO;
      *result = -1;
      return true;
    }
    done += written;
  }
  *result = static_cast<long>(n);
  return true;
}

}  // namespace win

void PrepareStandardStreams() {
  for (const int fd : {0, 1, 2}) _setmode(fd, _O_BINARY);
}

int DuplicateFd(int fd) { return _dup(fd); }

bool RedirectFd(int from, int to) { return _dup2(from, to) == 0; }

bool IsColourTerminal(int fd) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  DWORD mode = 0;
  if (handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) {
    return false;
  }
  if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
  return SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace monitor::platform
