#include "schedule/task_runner.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/thread.h"

namespace monitor {

struct TaskRunner::Worker {
  std::thread thread;
  std::condition_variable wake;
  std::function<void()> task;  // guarded by mu_: handed over, not yet taken
  bool ended = false;          // guarded by mu_: the thread has left Work
};

TaskRunner::TaskRunner(absl::Duration idle_timeout, std::string thread_name)
    : idle_timeout_(idle_timeout), thread_name_(std::move(thread_name)) {}

TaskRunner::~TaskRunner() {
  std::vector<std::shared_ptr<Worker>> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    for (Worker* worker : idle_) worker->wake.notify_one();
    workers.swap(workers_);
  }
  for (const std::shared_ptr<Worker>& worker : workers) worker->thread.join();
}

bool TaskRunner::Run(std::function<void()> task) {
  std::shared_ptr<Worker> handed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ReapEnded();
    if (stopping_) return false;
    if (idle_.empty()) {
      auto worker = std::make_shared<Worker>();
      worker->task = std::move(task);
      try {
        worker->thread = std::thread(&TaskRunner::Work, this, worker.get());
      } catch (const std::system_error&) {
        return false;  // no thread to be had: this task is lost
      }
      workers_.push_back(std::move(worker));
      return true;
    }
    // The latest to finish: the others keep ageing toward their end.
    Worker* worker = idle_.back();
    idle_.pop_back();
    worker->task = std::move(task);
    for (const std::shared_ptr<Worker>& w : workers_) {
      if (w.get() == worker) handed = w;
    }
  }
  // Woken once the lock is let go, or it would wake only to wait for the
  // lock. The reference keeps the worker whatever it does meanwhile.
  handed->wake.notify_one();
  return true;
}

size_t TaskRunner::Threads() {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const std::shared_ptr<Worker>& worker : workers_) n += !worker->ended;
  return n;
}

size_t TaskRunner::IdleThreads() {
  std::lock_guard<std::mutex> lock(mu_);
  return idle_.size();
}

void TaskRunner::Work(Worker* worker) {
  platform::SetCurrentThreadName(thread_name_.c_str());
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (worker->task) {
      std::function<void()> task = std::move(worker->task);
      worker->task = nullptr;
      lock.unlock();
      try {
        task();
      } catch (...) {
        // Tasks catch what they throw; nothing may end the thread here.
      }
      task = nullptr;  // what the task held goes before the thread waits
      lock.lock();
      if (stopping_) break;
      idle_.push_back(worker);
    }
    worker->wake.wait_for(lock, absl::ToChronoNanoseconds(idle_timeout_),
                          [&] { return worker->task != nullptr || stopping_; });
    if (worker->task) continue;  // handed a task, even at the last moment
    // Idle for too long, or the runner is going: leave the idle list.
    idle_.erase(std::remove(idle_.begin(), idle_.end(), worker), idle_.end());
    break;
  }
  worker->ended = true;
}

void TaskRunner::ReapEnded() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if ((*it)->ended) {
      (*it)->thread.join();  // it has left Work; only its return remains
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace monitor
