// The agent's one clock: the wall clock (firing times, time stamps, notice
// texts, log lines), the monotonic clock (elapsed times: alarm age, rates)
// and waits toward a wall time (the schedulers). The system's clock serves
// the agent; tests put a manual one in its place.
#ifndef MONITOR_BASE_CLOCK_H_
#define MONITOR_BASE_CLOCK_H_

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "absl/time/time.h"

namespace monitor {

using SteadyTime = std::chrono::steady_clock::time_point;

// Implementations are safe for concurrent use.
class Clock {
 public:
  virtual ~Clock() = default;

  // The wall clock.
  virtual absl::Time Now() = 0;

  // The monotonic clock: never set, never goes back.
  virtual SteadyTime SteadyNow() = 0;

  // Blocks on `cv`, whose mutex `lock` holds, until Now() reaches `deadline`
  // or `cv` is notified. May return early; the caller checks again.
  virtual void WaitUntil(std::condition_variable& cv,
                         std::unique_lock<std::mutex>& lock,
                         absl::Time deadline) = 0;
};

// The system's clocks. Waits toward a wall time end at that wall time, even
// when the host was suspended meanwhile or its clock was set: on Linux an
// absolute wait on the system clock; on Windows, whose C++ runtime turns
// such a wait into a relative one that counts neither, waits in slices of
// kWallClockSlice that read the wall clock again after each. Stateless;
// lives for the whole process.
Clock& SystemClock();

// The longest a wait toward a wall time sleeps between two readings of the
// wall clock, where the runtime cannot wait on it directly: how late a
// firing can come after the host woke up or its clock was set forward.
inline constexpr absl::Duration kWallClockSlice = absl::Seconds(1);

// Blocks on `cv`, whose mutex `lock` holds, until `now()` reaches
// `deadline` or `cv` is notified, sleeping at most `slice` at a time (a
// relative wait) and reading `now()` after each. May return early.
template <typename Now>
void WaitUntilInSlices(std::condition_variable& cv,
                       std::unique_lock<std::mutex>& lock, absl::Time deadline,
                       Now&& now, absl::Duration slice) {
  for (;;) {
    const absl::Duration left = deadline - now();
    if (left <= absl::ZeroDuration()) return;
    const auto wait = absl::ToChronoNanoseconds(std::min(left, slice));
    if (cv.wait_for(lock, wait) == std::cv_status::no_timeout) return;
  }
}

}  // namespace monitor

#endif  // MONITOR_BASE_CLOCK_H_
