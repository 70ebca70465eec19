// Where the agent's passes and samplers run: each task on a thread of its
// own, as soon as it is handed over. A thread that finished its task waits a
// while for the next one instead of ending at once, so that the firings of a
// busy schedule do not pay for a new thread each.
#ifndef MONITOR_SCHEDULE_TASK_RUNNER_H_
#define MONITOR_SCHEDULE_TASK_RUNNER_H_

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "absl/time/time.h"

namespace monitor {

// How long a thread of the agent's runner waits for its next task.
inline constexpr absl::Duration kIdleThreadTimeout = absl::Seconds(45);

// Run hands a task to an idle thread or starts a new one: a task never waits
// behind another, so tasks overlap as they come. A thread left without a task
// for `idle_timeout` ends. Safe for concurrent use.
class TaskRunner {
 public:
  // Threads are named `thread_name` (platform/thread.h).
  explicit TaskRunner(absl::Duration idle_timeout = kIdleThreadTimeout,
                      std::string thread_name = "monitor-task");

  // Waits for the tasks under way to end; idle threads end at once.
  ~TaskRunner();

  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Starts `task` at once. Returns false, dropping the task, when no thread
  // could be had. A task must not throw; one that does ends quietly.
  bool Run(std::function<void()> task);

  // Threads that exist now, busy or idle; and those of them idle.
  size_t Threads();
  size_t IdleThreads();

 private:
  struct Worker;
  void Work(Worker* worker);
  void ReapEnded();  // REQUIRES: mu_ held

  const absl::Duration idle_timeout_;
  const std::string thread_name_;
  std::mutex mu_;
  bool stopping_ = false;                         // guarded by mu_
  std::vector<std::shared_ptr<Worker>> workers_;  // guarded by mu_
  std::vector<Worker*> idle_;  // guarded by mu_; the latest to finish last
};

}  // namespace monitor

#endif  // MONITOR_SCHEDULE_TASK_RUNNER_H_
