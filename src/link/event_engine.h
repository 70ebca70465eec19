// The event engine gRPC uses for its own timers and deferred work in this
// process: one thread, started when first needed, that sleeps until the next
// task is due and not a moment sooner.
//
// gRPC's built-in engine keeps a timer thread that wakes every second whether
// or not anything is due, and a pool of threads beside it. On an agent that
// makes one short call every few seconds, that second-by-second wake-up is a
// large part of what the process costs when idle. The client in this gRPC
// release asks its engine only for tasks (Run, RunAfter, Cancel): connecting,
// listening and name lookups still go through gRPC's own I/O layer, so this
// engine answers those with an error instead of doing them.
#ifndef MONITOR_LINK_EVENT_ENGINE_H_
#define MONITOR_LINK_EVENT_ENGINE_H_

#include <memory>

#include "grpc/event_engine/event_engine.h"

namespace monitor::link {

// Tasks run one at a time on the engine's thread, in the order they fall due
// (tasks due at the same time in the order they were given). A task must not
// wait on another task of the same engine. Safe for concurrent use; a task
// may give or cancel tasks. Destroying the engine drops the tasks not yet
// run and waits for the one running, unless it is destroyed from that task.
class QuietEventEngine final
    : public grpc_event_engine::experimental::EventEngine {
 public:
  QuietEventEngine();
  ~QuietEventEngine() override;

  bool IsWorkerThread() override;

  void Run(Closure* closure) override;
  void Run(absl::AnyInvocable<void()> closure) override;
  TaskHandle RunAfter(Duration when, Closure* closure) override;
  TaskHandle RunAfter(Duration when,
                      absl::AnyInvocable<void()> closure) override;
  bool Cancel(TaskHandle handle) override;

  // Not provided: see above. Each fails, Connect through its callback.
  absl::StatusOr<std::unique_ptr<Listener>> CreateListener(
      Listener::AcceptCallback on_accept,
      absl::AnyInvocable<void(absl::Status)> on_shutdown,
      const grpc_event_engine::experimental::EndpointConfig& config,
      std::unique_ptr<grpc_event_engine::experimental::MemoryAllocatorFactory>
          memory_allocator_factory) override;
  ConnectionHandle Connect(
      OnConnectCallback on_connect, const ResolvedAddress& addr,
      const grpc_event_engine::experimental::EndpointConfig& args,
      grpc_event_engine::experimental::MemoryAllocator memory_allocator,
      Duration timeout) override;
  bool CancelConnect(ConnectionHandle handle) override;
  std::unique_ptr<DNSResolver> GetDNSResolver(
      const DNSResolver::ResolverOptions& options) override;

  struct State;  // shared with the thread, which may outlive the engine

 private:
  TaskHandle Add(Duration when, absl::AnyInvocable<void()> task);

  std::shared_ptr<State> state_;
};

}  // namespace monitor::link

#endif  // MONITOR_LINK_EVENT_ENGINE_H_
