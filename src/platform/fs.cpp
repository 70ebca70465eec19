// What the file-system seam builds on its per-OS calls: whole writes, whole
// reads and wiping.
#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/fs.h"

namespace monitor::platform {
namespace {

absl::Status OpenError(const std::string& path, int error) {
  std::string message = "open " + path + ": " + ErrnoText(error);
  switch (error) {
    case ENOENT:
      return absl::NotFoundError(message);
    case EACCES:
    case EPERM:
      return absl::PermissionDeniedError(message);
    default:
      return absl::UnavailableError(message);
  }
}

}  // namespace

std::string ErrnoText(int error) {
  return std::generic_category().message(error);
}

absl::Status WriteAll(int fd, std::string_view data, std::string_view name,
                      size_t* written) {
  while (!data.empty()) {
    const long n = WriteFd(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string reason = n < 0 ? ErrnoText(errno) : "short write";
      return absl::UnavailableError("write " + std::string(name) + ": " +
                                    reason);
    }
    data.remove_prefix(static_cast<size_t>(n));
    if (written != nullptr) *written += static_cast<size_t>(n);
  }
  return absl::OkStatus();
}

absl::StatusOr<std::string> ReadWholeFile(const std::string& utf8,
                                          ReadFileOptions options) {
  std::FILE* file = OpenFile(utf8, "rb");
  if (file == nullptr) return OpenError(utf8, errno);
  // Unbuffered, so that stdio's own buffer never holds a secret it would
  // free as it is.
  if (options.wipe) std::setvbuf(file, nullptr, _IONBF, 0);
  std::string text;
  char buffer[8192];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    if (options.wipe && text.size() + n > text.capacity()) {
      // Grown by hand: a reallocating append would free the old bytes as
      // they are.
      std::string larger;
      larger.reserve(2 * (text.size() + n));
      larger.append(text);
      WipeText(text);
      text.swap(larger);
    }
    text.append(buffer, n);
  }
  const bool failed = std::ferror(file) != 0;
  const int error = errno;
  std::fclose(file);
  if (options.wipe) WipeMemory(buffer, sizeof buffer);
  if (failed) {
    if (options.wipe) WipeText(text);
    return absl::DataLossError("read " + utf8 + ": " + ErrnoText(error));
  }
  return text;
}

void WipeText(std::string& text) {
  if (!text.empty()) WipeMemory(text.data(), text.size());
  text.clear();
}

}  // namespace monitor::platform
