// Pure helpers of the Windows platform layer: UTF-8 and UTF-16 conversion
// (also of text written in pieces), command-line quoting, registry
// multi-strings, the stop time-out value, system error texts and the damped
// load averages. No Win32 calls, so they build and are tested on every
// platform.
#ifndef MONITOR_PLATFORM_WINDOWS_WIN_TEXT_H_
#define MONITOR_PLATFORM_WINDOWS_WIN_TEXT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace monitor::platform::win {

// UTF-8 to UTF-16 and back. A malformed sequence (or a lone surrogate)
// becomes U+FFFD, so a text always converts.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

// UTF-8 that arrives in pieces (one write after another) to UTF-16. A
// sequence cut off at the end of a piece is held back until the rest
// arrives, so that a character split across two writes converts whole.
// Malformed input becomes U+FFFD as above. Not synchronised: the owner locks.
class Utf8StreamDecoder {
 public:
  std::u16string Decode(std::string_view piece);

 private:
  std::string held_;  // the start of a cut-off sequence, at most 3 bytes
};

// One command-line argument as the C runtime's parser reads it back
// (CommandLineToArgvW rules): unchanged when it holds no blank, tab or double
// quote and is not empty; otherwise in double quotes, with every quote
// escaped and the backslashes before a quote or the closing quote doubled.
std::string QuoteArgument(std::string_view arg);

// A registry multi-string (REG_MULTI_SZ): each text followed by a NUL, and
// one NUL more at the end. Fails for an empty text or one holding a NUL,
// which would end the list early.
absl::StatusOr<std::u16string> BuildMultiString(
    const std::vector<std::string>& texts);

// The texts of a multi-string, up to the empty text that ends it (or the end
// of the data when the terminator is missing).
std::vector<std::string> ParseMultiString(std::u16string_view data);

// How long the stop verb waits for the service to stop: the system's service
// stop time-out (a decimal number of milliseconds; 20 seconds when missing or
// not a number) plus 100 ms.
absl::Duration StopWaitLimit(const std::optional<std::string>& timeout_value);

// The text of a system error from the message the system formatted for it
// (trailing line ends and blanks dropped); "system error <code>" when the
// system had no message.
std::string SystemErrorText(uint32_t code, std::u16string_view formatted);

// Load averages estimated from samples of the processor queue length taken
// every 5 seconds, damped exponentially over 1, 5 and 15 minutes as Unix
// kernels do. Not synchronised: the owner locks.
class LoadEstimate {
 public:
  static constexpr absl::Duration kSampleInterval = absl::Seconds(5);
  void AddSample(double queue_length);
  double load1() const { return load1_; }
  double load5() const { return load5_; }
  double load15() const { return load15_; }

 private:
  double load1_ = 0;
  double load5_ = 0;
  double load15_ = 0;
};

}  // namespace monitor::platform::win

#endif  // MONITOR_PLATFORM_WINDOWS_WIN_TEXT_H_
