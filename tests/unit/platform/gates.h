// Gates for stand-in readings: a reading passes its gate, named by the test,
// and hangs there while the test holds it. Counts the passes of each gate.
// Shared with the helper threads that run the readings, which may outlive a
// test's reader: hold it by shared_ptr.
#ifndef MONITOR_TESTS_UNIT_PLATFORM_GATES_H_
#define MONITOR_TESTS_UNIT_PLATFORM_GATES_H_

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace monitor::testing {

class Gates {
 public:
  // Counts the pass, then waits while `name` is held.
  void Pass(const std::string& name) {
    std::unique_lock<std::mutex> lock(mu_);
    ++passes_[name];
    cv_.wait(lock, [&] { return !held_.count(name); });
  }
  void Hold(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    held_.insert(name);
  }
  void Release(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    held_.erase(name);
    cv_.notify_all();
  }
  void ReleaseAll() {
    std::lock_guard<std::mutex> lock(mu_);
    held_.clear();
    cv_.notify_all();
  }
  int Passes(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    return passes_[name];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> held_;
  std::map<std::string, int> passes_;
};

}  // namespace monitor::testing

#endif  // MONITOR_TESTS_UNIT_PLATFORM_GATES_H_
