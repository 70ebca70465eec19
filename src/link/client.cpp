#include "link/client.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "absl/time/clock.h"
#include "api/service.grpc.pb.h"
#include "grpcpp/channel.h"
#include "grpcpp/client_context.h"
#include "link/reconnect.h"
#include "link/rpc_status.h"

namespace monitor::link {

namespace {

// Counts the calls in flight, so that the client's destruction can wait for
// them (they use its stub and reconnect driver) and refuse new ones.
class CallGate {
 public:
  CallGate() = default;
  CallGate(const CallGate&) = delete;
  CallGate& operator=(const CallGate&) = delete;

  // Refuses every later call and waits for those in flight, each bounded by
  // its deadline.
  void Close() {
    std::unique_lock<std::mutex> lock(mu_);
    closing_ = true;
    idle_.wait(lock, [this] { return in_flight_ == 0; });
  }

  // False once closed; otherwise the caller makes its call and then calls
  // Leave.
  bool Enter() {
    std::lock_guard<std::mutex> lock(mu_);
    if (closing_) return false;
    ++in_flight_;
    return true;
  }

  void Leave() {
    std::lock_guard<std::mutex> lock(mu_);
    if (--in_flight_ == 0 && closing_) idle_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;  // in_flight_ fell to 0 while closing
  int in_flight_ = 0;             // guarded by mu_
  bool closing_ = false;          // guarded by mu_
};

}  // namespace

struct MonitorServiceClient::Stub {
  explicit Stub(std::shared_ptr<grpc::Channel> channel)
      : stub(service::MonitorService::NewStub(std::move(channel))) {}

  std::unique_ptr<service::MonitorService::Stub> stub;
  CallGate calls;
};

namespace {

using ::service::MonitorService;
using ::service::ResultResponse;

template <typename Request>
using StubMethod = grpc::Status (MonitorService::Stub::*)(grpc::ClientContext*,
                                                          const Request&,
                                                          ResultResponse*);

// One synchronous unary call with a fresh context carrying the deadline and
// nothing else. (Finishing the calls on one long-lived completion queue of
// the client instead, drained by a thread of its own, by the callers in turn
// or through gRPC's callback API, saved no CPU per call.)
template <typename Request>
absl::StatusOr<ResultResponse> Call(MonitorService::Stub* stub,
                                    CallGate* calls,
                                    StubMethod<Request> method,
                                    const Request& request,
                                    absl::Duration deadline,
                                    ReconnectDriver* reconnect) {
  if (stub == nullptr || !calls->Enter()) return NoChannelError();
  absl::StatusOr<ResultResponse> result;
  {
    grpc::ClientContext context;
    context.set_deadline(absl::ToChronoTime(absl::Now() + deadline));
    ResultResponse reply;
    grpc::Status status = (stub->*method)(&context, request, &reply);
    if (status.ok()) {
      result = std::move(reply);
    } else {
      if (reconnect != nullptr) reconnect->Kick();
      result = RpcError(static_cast<int>(status.error_code()),
                        status.error_message());
    }
  }
  // Only now: the client's destructor waits for this before it lets go of
  // the stub and the reconnect driver.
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
  // latest), while the stub and the reconnect driver they use are intact.
  Close();
}

void MonitorServiceClient::Close() {
  if (stub_) stub_->calls.Close();
}

#define MONITOR_LINK_METHOD(Name, Request)                              \
  absl::StatusOr<ResultResponse> MonitorServiceClient::Name(            \
      const service::Request& request) {                                \
    return Call<service::Request>(stub_ ? stub_->stub.get() : nullptr,  \
                                  stub_ ? &stub_->calls : nullptr,      \
                                  &MonitorService::Stub::Name, request, \
                                  call_deadline_, reconnect_.get());    \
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
