#include "link/client.h"

#include <chrono>
#include <utility>

#include "absl/time/clock.h"
#include "api/service.grpc.pb.h"
#include "grpcpp/channel.h"
#include "grpcpp/client_context.h"
#include "link/reconnect.h"
#include "link/rpc_status.h"

namespace monitor::link {

struct MonitorServiceClient::Stub {
  explicit Stub(std::shared_ptr<grpc::Channel> channel)
      : stub(service::MonitorService::NewStub(std::move(channel))) {}

  std::unique_ptr<service::MonitorService::Stub> stub;
};

namespace {

using ::service::MonitorService;
using ::service::ResultResponse;

template <typename Request>
using StubMethod = grpc::Status (MonitorService::Stub::*)(grpc::ClientContext*,
                                                          const Request&,
                                                          ResultResponse*);

// One unary call with a fresh context carrying the deadline and nothing else.
template <typename Request>
absl::StatusOr<ResultResponse> Call(MonitorService::Stub* stub,
                                    StubMethod<Request> method,
                                    const Request& request,
                                    absl::Duration deadline,
                                    ReconnectDriver* reconnect) {
  if (stub == nullptr) return NoChannelError();
  grpc::ClientContext context;
  context.set_deadline(absl::ToChronoTime(absl::Now() + deadline));
  ResultResponse reply;
  grpc::Status status = (stub->*method)(&context, request, &reply);
  if (!status.ok()) {
    if (reconnect != nullptr) reconnect->Kick();
    return RpcError(static_cast<int>(status.error_code()),
                    status.error_message());
  }
  return reply;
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

MonitorServiceClient::~MonitorServiceClient() = default;

#define MONITOR_LINK_METHOD(Name, Request)                              \
  absl::StatusOr<ResultResponse> MonitorServiceClient::Name(            \
      const service::Request& request) {                                \
    return Call<service::Request>(stub_ ? stub_->stub.get() : nullptr,  \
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
