#include "link/event_engine.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "link/process.h"
#include "platform/thread.h"

namespace monitor::link {

using grpc_event_engine::experimental::EventEngine;

namespace {

using SteadyClock = std::chrono::steady_clock;
// Tasks in the order they fall due; the sequence number keeps tasks due at
// the same instant in the order they were given and makes each key unique.
using TaskKey = std::pair<SteadyClock::time_point, uint64_t>;

absl::Status NotProvided(const char* what) {
  return absl::UnimplementedError(
      std::string(what) + " is not provided by this process's event engine");
}

}  // namespace

struct QuietEventEngine::State {
  std::mutex mu;
  std::condition_variable wake;
  std::map<TaskKey, absl::AnyInvocable<void()>> tasks;  // guarded by mu
  uint64_t next_sequence = 1;                           // guarded by mu
  bool stopping = false;                                // guarded by mu
  std::thread thread;                                   // guarded by mu

  // Started with the first task: a process whose gRPC never defers anything
  // has no thread for it.
  TaskHandle Add(const std::shared_ptr<State>& self, Duration when,
                 absl::AnyInvocable<void()> task) {
    const SteadyClock::time_point due =
        SteadyClock::now() +
        std::chrono::duration_cast<SteadyClock::duration>(
            std::max(when, Duration::zero()));
    std::lock_guard<std::mutex> lock(mu);
    if (stopping) return TaskHandle{{0, 0}};
    const uint64_t sequence = next_sequence++;
    auto [it, inserted] =
        tasks.emplace(TaskKey{due, sequence}, std::move(task));
    if (!thread.joinable()) {
      try {
        thread = std::thread(&State::Work, self);
      } catch (const std::system_error&) {
        // No thread to be had now; the next task tries again.
      }
    } else if (it == tasks.begin()) {
      // Only a task due before the one slept on needs the thread woken.
      wake.notify_one();
    }
    return TaskHandle{
        {static_cast<intptr_t>(due.time_since_epoch().count()),
         static_cast<intptr_t>(sequence)}};
  }

  bool Cancel(TaskHandle handle) {
    absl::AnyInvocable<void()> dropped;  // destroyed outside the lock
    std::lock_guard<std::mutex> lock(mu);
    const TaskKey key{SteadyClock::time_point(
                          SteadyClock::duration(handle.keys[0])),
                      static_cast<uint64_t>(handle.keys[1])};
    auto it = tasks.find(key);
    if (it == tasks.end()) return false;
    dropped = std::move(it->second);
    tasks.erase(it);
    return true;
  }

  static void Work(std::shared_ptr<State> self) {
    platform::SetCurrentThreadName("grpc-engine");
    self->Loop();
  }

  void Loop() {
    std::unique_lock<std::mutex> lock(mu);
    while (!stopping) {
      if (tasks.empty()) {
        wake.wait(lock);
        continue;
      }
      auto first = tasks.begin();
      // A copy: the task may be cancelled, and its key freed, while waiting.
      const SteadyClock::time_point due = first->first.first;
      if (due > SteadyClock::now()) {
        wake.wait_until(lock, due);
        continue;
      }
      absl::AnyInvocable<void()> task = std::move(first->second);
      tasks.erase(first);
      lock.unlock();
      task();
      task = nullptr;  // what it holds goes before the lock is taken again
      lock.lock();
    }
  }
};

namespace {

// Answers every lookup with an error, through the engine like any result.
class NoDnsResolver final : public EventEngine::DNSResolver {
 public:
  explicit NoDnsResolver(std::shared_ptr<QuietEventEngine::State> engine)
      : engine_(std::move(engine)) {}

  LookupTaskHandle LookupHostname(LookupHostnameCallback on_resolve,
                                  absl::string_view, absl::string_view,
                                  EventEngine::Duration) override {
    Fail(std::move(on_resolve));
    return {};
  }
  LookupTaskHandle LookupSRV(LookupSRVCallback on_resolve, absl::string_view,
                             EventEngine::Duration) override {
    Fail(std::move(on_resolve));
    return {};
  }
  LookupTaskHandle LookupTXT(LookupTXTCallback on_resolve, absl::string_view,
                             EventEngine::Duration) override {
    Fail(std::move(on_resolve));
    return {};
  }
  bool CancelLookup(LookupTaskHandle) override { return false; }

 private:
  template <typename Callback>
  void Fail(Callback callback) {
    engine_->Add(engine_, EventEngine::Duration::zero(),
                 [callback = std::move(callback)]() mutable {
                   callback(NotProvided("name lookup"));
                 });
  }

  std::shared_ptr<QuietEventEngine::State> engine_;
};

}  // namespace

QuietEventEngine::QuietEventEngine() : state_(std::make_shared<State>()) {}

QuietEventEngine::~QuietEventEngine() {
  std::map<TaskKey, absl::AnyInvocable<void()>> dropped;
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stopping = true;
    dropped.swap(state_->tasks);
    thread.swap(state_->thread);
    state_->wake.notify_one();
  }
  dropped.clear();
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    // Destroyed from its own task: the thread ends when the task returns,
    // holding the state it still reads.
    thread.detach();
  } else {
    thread.join();
  }
}

bool QuietEventEngine::IsWorkerThread() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->thread.get_id() == std::this_thread::get_id();
}

EventEngine::TaskHandle QuietEventEngine::Add(
    Duration when, absl::AnyInvocable<void()> task) {
  return state_->Add(state_, when, std::move(task));
}

void QuietEventEngine::Run(Closure* closure) {
  Add(Duration::zero(), [closure] { closure->Run(); });
}

void QuietEventEngine::Run(absl::AnyInvocable<void()> closure) {
  Add(Duration::zero(), std::move(closure));
}

EventEngine::TaskHandle QuietEventEngine::RunAfter(Duration when,
                                                   Closure* closure) {
  return Add(when, [closure] { closure->Run(); });
}

EventEngine::TaskHandle QuietEventEngine::RunAfter(
    Duration when, absl::AnyInvocable<void()> closure) {
  return Add(when, std::move(closure));
}

bool QuietEventEngine::Cancel(TaskHandle handle) {
  return state_->Cancel(handle);
}

absl::StatusOr<std::unique_ptr<EventEngine::Listener>>
QuietEventEngine::CreateListener(
    Listener::AcceptCallback, absl::AnyInvocable<void(absl::Status)>,
    const grpc_event_engine::experimental::EndpointConfig&,
    std::unique_ptr<grpc_event_engine::experimental::MemoryAllocatorFactory>) {
  return NotProvided("listening");
}

EventEngine::ConnectionHandle QuietEventEngine::Connect(
    OnConnectCallback on_connect, const ResolvedAddress&,
    const grpc_event_engine::experimental::EndpointConfig&,
    grpc_event_engine::experimental::MemoryAllocator, Duration) {
  Run([on_connect = std::move(on_connect)]() mutable {
    on_connect(NotProvided("connecting"));
  });
  return ConnectionHandle{{0, 0}};
}

bool QuietEventEngine::CancelConnect(ConnectionHandle) { return false; }

std::unique_ptr<EventEngine::DNSResolver> QuietEventEngine::GetDNSResolver(
    const DNSResolver::ResolverOptions&) {
  return std::make_unique<NoDnsResolver>(state_);
}

void UseQuietEventEngine() {
  grpc_event_engine::experimental::SetEventEngineFactory(
      [] { return std::make_unique<QuietEventEngine>(); });
}

}  // namespace monitor::link
