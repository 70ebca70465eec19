#include "link/client.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "absl/time/clock.h"
#include "api/service.grpc.pb.h"
#include "grpcpp/channel.h"
#include "grpcpp/client_context.h"
#include "grpcpp/completion_queue.h"
#include "link/reconnect.h"
#include "link/rpc_status.h"
#include "platform/thread.h"

namespace monitor::link {
namespace {

using ::service::MonitorService;
using ::service::ResultResponse;

// One call between its start and the moment its caller sees it finished.
// Lives on the caller's stack; the completion queue holds its address as the
// tag until the call completes, which gRPC guarantees by the deadline.
struct PendingCall {
  grpc::ClientContext context;
  ResultResponse reply;
  grpc::Status status;
  std::condition_variable finished_cv;
  bool finished = false;  // guarded by CallQueue::mu_
};

// The one completion queue every call of a client finishes on, drained by
// one thread of its own. A synchronous call would make, poll and destroy a
// queue of its own each time; here the caller starts the call and sleeps
// until the drainer hands it the result.
class CallQueue {
 public:
  CallQueue() : drainer_([this] { Drain(); }) {}

  // Waits for the calls in flight, then stops the drainer. A call that
  // arrives meanwhile is refused (Enter).
  ~CallQueue() {
    {
      std::unique_lock<std::mutex> lock(mu_);
      closing_ = true;
      idle_.wait(lock, [this] { return in_flight_ == 0; });
    }
    cq_.Shutdown();
    drainer_.join();
  }

  CallQueue(const CallQueue&) = delete;
  CallQueue& operator=(const CallQueue&) = delete;

  grpc::CompletionQueue* cq() { return &cq_; }

  // False when the queue is closing; otherwise the caller starts its call
  // with the PendingCall as tag, waits for it and then calls Leave.
  bool Enter() {
    std::lock_guard<std::mutex> lock(mu_);
    if (closing_) return false;
    ++in_flight_;
    return true;
  }

  // Blocks until the drainer has seen `call` complete.
  void Wait(PendingCall& call) {
    std::unique_lock<std::mutex> lock(mu_);
    call.finished_cv.wait(lock, [&call] { return call.finished; });
  }

  void Leave() {
    std::lock_guard<std::mutex> lock(mu_);
    if (--in_flight_ == 0 && closing_) idle_.notify_all();
  }

 private:
  void Drain() {
    // Named so that it can be told apart (tests, ps -L).
    platform::SetCurrentThreadName("link-calls");
    void* tag;
    bool ok;
    // Next returns false only once the queue is shut down and empty.
    while (cq_.Next(&tag, &ok)) {
      PendingCall* call = static_cast<PendingCall*>(tag);
      // Signalled under the lock, so the caller cannot see `finished`,
      // return and destroy the call before this thread is done with it.
      std::lock_guard<std::mutex> lock(mu_);
      call->finished = true;
      call->finished_cv.notify_one();
    }
  }

  grpc::CompletionQueue cq_;
  std::mutex mu_;
  std::condition_variable idle_;  // in_flight_ fell to 0 while closing
  int in_flight_ = 0;             // guarded by mu_
  bool closing_ = false;          // guarded by mu_
  std::thread drainer_;           // last: starts once the rest is built
};

}  // namespace

struct MonitorServiceClient::Stub {
  explicit Stub(std::shared_ptr<grpc::Channel> channel)
      : stub(MonitorService::NewStub(std::move(channel))) {}

  std::unique_ptr<MonitorService::Stub> stub;
  CallQueue calls;  // destroyed first: waits for the calls still in flight
};

namespace {

template <typename Request>
using PrepareMethod =
    std::unique_ptr<grpc::ClientAsyncResponseReader<ResultResponse>> (
        MonitorService::Stub::*)(grpc::ClientContext*, const Request&,
                                 grpc::CompletionQueue*);

// One unary call with a fresh context carrying the deadline and nothing else,
// finished on the client's queue; returns once the call has completed.
template <typename Request>
absl::StatusOr<ResultResponse> Call(MonitorService::Stub* stub,
                                    CallQueue* calls,
                                    PrepareMethod<Request> prepare,
                                    const Request& request,
                                    absl::Duration deadline,
                                    ReconnectDriver* reconnect) {
  if (stub == nullptr || !calls->Enter()) return NoChannelError();
  PendingCall call;
  call.context.set_deadline(absl::ToChronoTime(absl::Now() + deadline));
  {
    // The reader lives in the call's arena; the context owns the call.
    std::unique_ptr<grpc::ClientAsyncResponseReader<ResultResponse>> reader =
        (stub->*prepare)(&call.context, request, calls->cq());
    reader->StartCall();
    reader->Finish(&call.reply, &call.status, &call);
  }
  calls->Wait(call);
  absl::StatusOr<ResultResponse> result = std::move(call.reply);
  if (!call.status.ok()) {
    if (reconnect != nullptr) reconnect->Kick();
    result = RpcError(static_cast<int>(call.status.error_code()),
                      call.status.error_message());
  }
  // Only now: the client's destructor waits for this, and the reconnect
  // driver above lives as long as the queue.
  calls->Leave();
  return result;
}

}  // namespace

MonitorServiceClient::MonitorServiceClient(
    std::shared_ptr<grpc::Channel> channel)
    : MonitorServiceClient(std::move(channel), kCallDeadline) {}

MonitorServiceClient::MonitorServiceClient(
    std::shared_ptr<grpc::Channel> channel, absl::Duration call_deadline)
    : stub_(channel ? std::make_unique<Stub>(channel) : nullptr),
      reconnect_(channel ? std::make_unique<ReconnectDriver>(std::move(channel))
                         : nullptr),
      call_deadline_(call_deadline) {}

MonitorServiceClient::~MonitorServiceClient() {
  // The calls still in flight finish first (each by its deadline at the
  // latest); they may still kick the reconnect driver.
  stub_.reset();
}

#define MONITOR_LINK_METHOD(Name, Request)                                    \
  absl::StatusOr<ResultResponse> MonitorServiceClient::Name(                  \
      const service::Request& request) {                                      \
    return Call<service::Request>(stub_ ? stub_->stub.get() : nullptr,        \
                                  stub_ ? &stub_->calls : nullptr,            \
                                  &MonitorService::Stub::PrepareAsync##Name,  \
                                  request, call_deadline_, reconnect_.get()); \
  }

MONITOR_LINK_METHOD(AddSystemInfoMonitor, SystemInfoMonitor)
MONITOR_LINK_METHOD(AddAlarmInfoMonitor, AlarmInfoMonitor)
MONITOR_LINK_METHOD(AddBasisCurrentMonitor, BasisCurrentMonitor)
MONITOR_LINK_METHOD(AddMemoryCurrentMonitor, MemoryCurrentMonitor)
MONITOR_LINK_METHOD(AddDiskCurrentMonitor, DiskCurrentMonitor)
MONITOR_LINK_METHOD(AddNetworkCurrentMonitor, NetworkCurrentMonitor)

#undef MONITOR_LINK_METHOD

absl::Status NoChannelError() {
  return RpcError(static_cast<int>(grpc::StatusCode::UNAVAILABLE),
                  "no channel to the monitoring server");
}

}  // namespace monitor::link
