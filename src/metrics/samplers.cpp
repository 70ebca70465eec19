#include "metrics/samplers.h"

#include <exception>

#include "core/config.h"
#include "link/client.h"
#include "log/log.h"
#include "metrics/rates.h"
#include "metrics/samples.h"
#include "metrics/send.h"
#include "platform/host.h"

namespace monitor {
namespace {

using link::MonitorServiceClient;

// Runs `run(context, send)` for one sample on this host, where `send` makes
// the server call `call` on the process-wide client. A thread's job must not
// throw: anything thrown ends as one error entry.
template <typename Message, typename Run, typename Call>
void Push(Run run, Call call) {
  try {
    MonitorServiceClient* client = link::ServerClient();
    if (client == nullptr) {
      MC_LOG_ERROR("no server client to send the sample with");
      return;
    }
    SampleContext context;
    context.sys_no = GetConfig().Monitor.SysNo;
    run(context, SendFunction<Message>([client, call](const Message& message) {
#ifdef MONITOR_BENCH_STUB_SEND
          // The benchmark build measures everything but the call.
          (void)client, (void)call, (void)message;
          return absl::StatusOr<service::ResultResponse>(
              service::ResultResponse());
#else
          return (client->*call)(message);
#endif
        }));
  } catch (const std::exception& e) {
    MC_LOG_ERROR(e);
  }
}

// Fills one sample with `fill` and sends it.
template <typename Message, typename Fill, typename Call>
void PushFilled(Fill fill, Call call) {
  Push<Message>(
      [fill](const SampleContext& context, const SendFunction<Message>& send) {
        SendSample<Message>(fill(host::SystemHost(), context), send);
      },
      call);
}

}  // namespace

void pushBasic() {
  PushFilled<service::BasisCurrentMonitor>(
      SampleBasic, &MonitorServiceClient::AddBasisCurrentMonitor);
}

void pushMemory() {
  PushFilled<service::MemoryCurrentMonitor>(
      SampleMemory, &MonitorServiceClient::AddMemoryCurrentMonitor);
}

void pushSystemInfo() {
  PushFilled<service::SystemInfoMonitor>(
      SampleSystemInfo, &MonitorServiceClient::AddSystemInfoMonitor);
}

void pushDisk() {
  Push<service::DiskCurrentMonitor>(
      [](const SampleContext& context,
         const SendFunction<service::DiskCurrentMonitor>& send) {
        PushDiskSample(host::SystemHost(), ProcessRateTables(), context, send);
      },
      &MonitorServiceClient::AddDiskCurrentMonitor);
}

void pushNetwork() {
  Push<service::NetworkCurrentMonitor>(
      [](const SampleContext& context,
         const SendFunction<service::NetworkCurrentMonitor>& send) {
        PushNetworkSample(host::SystemHost(), ProcessRateTables(), context,
                          send);
      },
      &MonitorServiceClient::AddNetworkCurrentMonitor);
}

}  // namespace monitor
