#include "metrics/samplers.h"

#include <exception>

#include "core/config.h"
#include "link/client.h"
#include "log/log.h"
#include "metrics/samples.h"
#include "metrics/send.h"
#include "platform/host.h"

namespace monitor {
namespace {

using link::MonitorServiceClient;

// Fills one sample on this host and sends it with `call` on the process-wide
// client. A thread's job must not throw: anything thrown ends as one error
// entry.
template <typename Message, typename Fill, typename Call>
void Push(Fill fill, Call call) {
  try {
    MonitorServiceClient* client = link::ServerClient();
    if (client == nullptr) {
      MC_LOG_ERROR("no server client to send the sample with");
      return;
    }
    SampleContext context;
    context.sys_no = GetConfig().Monitor.SysNo;
    SendSample<Message>(fill(host::SystemHost(), context),
                        [client, call](const Message& message) {
                          return (client->*call)(message);
                        });
  } catch (const std::exception& e) {
    MC_LOG_ERROR(e);
  }
}

}  // namespace

void pushBasic() {
  Push<service::BasisCurrentMonitor>(
      SampleBasic, &MonitorServiceClient::AddBasisCurrentMonitor);
}

void pushMemory() {
  Push<service::MemoryCurrentMonitor>(
      SampleMemory, &MonitorServiceClient::AddMemoryCurrentMonitor);
}

void pushSystemInfo() {
  Push<service::SystemInfoMonitor>(SampleSystemInfo,
                                   &MonitorServiceClient::AddSystemInfoMonitor);
}

void pushDisk() {}

void pushNetwork() {}

}  // namespace monitor
