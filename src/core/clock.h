// The agent's one clock: the wall clock (firing times, time stamps, notice
// texts, log lines), the monotonic clock (elapsed times: alarm age, rates)
// and waits toward a wall time (the schedulers). The system's clock serves
// the agent; tests put a manual one in its place.
#ifndef MONITOR_CORE_CLOCK_H_
#define MONITOR_CORE_CLOCK_H_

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

// The system's clocks. Waits on the wall clock with absolute deadlines, so
// that a host that was suspended, or whose clock was set, wakes at the right
// wall time. Stateless; lives for the whole process.
Clock& SystemClock();

}  // namespace monitor

#endif  // MONITOR_CORE_CLOCK_H_
