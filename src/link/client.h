// The client of the monitoring server's MonitorService, which every job sends
// its reports through.
#ifndef MONITOR_LINK_CLIENT_H_
#define MONITOR_LINK_CLIENT_H_

#include <memory>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "api/service.pb.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace monitor::link {

class ReconnectDriver;

// Every call carries this deadline, so that a server that never answers fails
// the call instead of holding the job.
inline constexpr absl::Duration kCallDeadline = absl::Seconds(10);

// One operation per MonitorService method. Each makes one unary call with the
// call deadline and returns the server's reply, whatever its code; a failed
// call returns the error made by RpcError (link/rpc_status.h), whose message
// is "rpc error: code = <name> desc = <description>". Nothing is retried.
// A failed call sets the channel reconnecting (link/reconnect.h) so that a
// later call finds it ready soon after the server is back.
//
// Safe for concurrent use; each call goes out at once, whatever else is in
// flight. Destroying the client waits for the calls in flight (each ends by
// its deadline); a call that comes meanwhile fails with NoChannelError.
// Not copyable.
class MonitorServiceClient {
 public:
  // A null channel gives a client whose every call fails at once with an
  // error.
  explicit MonitorServiceClient(std::shared_ptr<grpc::Channel> channel);
  // As above with another deadline per call (tests).
  MonitorServiceClient(std::shared_ptr<grpc::Channel> channel,
                       absl::Duration call_deadline);
  ~MonitorServiceClient();

  MonitorServiceClient(const MonitorServiceClient&) = delete;
  MonitorServiceClient& operator=(const MonitorServiceClient&) = delete;

  // Closes the link: every later call fails at once with NoChannelError;
  // waits for the calls in flight (each bounded by its deadline). For a
  // start-up that is abandoned while its jobs keep running.
  void Close();

  absl::StatusOr<service::ResultResponse> AddSystemInfoMonitor(
      const service::SystemInfoMonitor& request);
  absl::StatusOr<service::ResultResponse> AddAlarmInfoMonitor(
      const service::AlarmInfoMonitor& request);
  absl::StatusOr<service::ResultResponse> AddBasisCurrentMonitor(
      const service::BasisCurrentMonitor& request);
  absl::StatusOr<service::ResultResponse> AddMemoryCurrentMonitor(
      const service::MemoryCurrentMonitor& request);
  absl::StatusOr<service::ResultResponse> AddDiskCurrentMonitor(
      const service::DiskCurrentMonitor& request);
  absl::StatusOr<service::ResultResponse> AddNetworkCurrentMonitor(
      const service::NetworkCurrentMonitor& request);

 private:
  struct Stub;
  std::unique_ptr<Stub> stub_;                  // null when there is no channel
  std::unique_ptr<ReconnectDriver> reconnect_;  // null without a channel
  absl::Duration call_deadline_;
};

// The error of a call that has no channel to go over: Unavailable, "rpc
// error: code = Unavailable desc = no channel to the monitoring server".
absl::Status NoChannelError();

}  // namespace monitor::link

#endif  // MONITOR_LINK_CLIENT_H_
