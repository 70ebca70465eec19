#include "base/clock.h"

#include "absl/time/clock.h"

namespace monitor {
namespace {

class SystemClockImpl final : public Clock {
 public:
  absl::Time Now() override { return absl::Now(); }

  SteadyTime SteadyNow() override { return std::chrono::steady_clock::now(); }

  void WaitUntil(std::condition_variable& cv,
                 std::unique_lock<std::mutex>& lock,
                 absl::Time deadline) override {
#ifdef _WIN32
    WaitUntilInSlices(
        cv, lock, deadline, [] { return absl::Now(); }, kWallClockSlice);
#else
    // An absolute deadline on the system clock follows the wall clock
    // through suspension and clock changes; far deadlines saturate.
    cv.wait_until(lock, absl::ToChronoTime(deadline));
#endif
  }
};

}  // namespace

Clock& SystemClock() {
  // Never destroyed: threads may still read it while the process exits.
  static SystemClockImpl* const clock = new SystemClockImpl;
  return *clock;
}

}  // namespace monitor
