/*
 * Repeats WriteFd until the text is used up, since one call may take only part of it.
 */
#include "platform/console.h"

#include <cerrno>
#include <system_error>

#include "platform/fs.h"

namespace monitor::platform {

absl::Status WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const long n = WriteFd(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return absl::UnavailableError(std::generic_category().message(errno));
    }
    // A write that takes nothing ends the loop, which could otherwise spin for ever.
    if (n == 0) return absl::UnavailableError("short write");
    text.remove_prefix(static_cast<size_t>(n));
  }
  return absl::OkStatus();
}

}  // namespace monitor::platform
