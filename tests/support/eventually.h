// Waiting in tests for what other threads bring about.
#ifndef MONITOR_TESTS_SUPPORT_EVENTUALLY_H_
#define MONITOR_TESTS_SUPPORT_EVENTUALLY_H_

#include <chrono>
#include <thread>

namespace monitor::testing {

// Waits up to 10 s for `done()` to hold; whether it did.
template <typename Done>
bool Eventually(Done done) {
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Gives what should not happen (a firing, a report from another thread) a
// moment to show itself before a test checks that it did not.
inline void Settle() {
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

}  // namespace monitor::testing

#endif  // MONITOR_TESTS_SUPPORT_EVENTUALLY_H_
