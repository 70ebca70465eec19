#include "metrics/samplers.h"

#include <exception>

#include "log/log.h"
#include "metrics/samples.h"
#include "metrics/send.h"

namespace monitor {
namespace {

using link::MonitorServiceClient;

// Runs `run(context, send)` for one sample, where `send` makes the server
// call `call` on the context's client. A thread's job must not throw:
// anything thrown ends as one error entry.
template <typename Message, typename Run, typename Call>
void Push(const MetricContext& metrics, Run run, Call call) {
  try {
    SampleRecorder* recorder = metrics.recorder;
    MonitorServiceClient* client = metrics.client;
    if (recorder == nullptr && client == nullptr) {
      MC_LOG_ERROR("no server client to send the sample with");
      return;
    }
    SampleContext context(metrics.clock);
    context.sys_no = metrics.settings.monitor().SysNo;
    // A dry run's recorder takes the sample in place of the server.
    run(context,
        SendFunction<Message>([recorder, client, call](const Message& message) {
          if (recorder != nullptr) {
            recorder->Sample(message);
            return absl::StatusOr<service::ResultResponse>(
                service::ResultResponse());
          }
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
void PushFilled(const MetricContext& metrics, Fill fill, Call call) {
  Push<Message>(
      metrics,
      [&](const SampleContext& context, const SendFunction<Message>& send) {
        const absl::StatusOr<Message> sample = fill(metrics.host, context);
        if (!sample.ok() && metrics.recorder != nullptr) {
          metrics.recorder->NoSample(*Message::descriptor(), sample.status());
          return;
        }
        SendSample<Message>(sample, send);
      },
      call);
}

}  // namespace

void pushBasic(const MetricContext& context) {
  PushFilled<service::BasisCurrentMonitor>(
      context, SampleBasic, &MonitorServiceClient::AddBasisCurrentMonitor);
}

void pushMemory(const MetricContext& context) {
  PushFilled<service::MemoryCurrentMonitor>(
      context, SampleMemory, &MonitorServiceClient::AddMemoryCurrentMonitor);
}

void pushSystemInfo(const MetricContext& context) {
  PushFilled<service::SystemInfoMonitor>(
      context, SampleSystemInfo, &MonitorServiceClient::AddSystemInfoMonitor);
}

void pushDisk(const MetricContext& metrics) {
  Push<service::DiskCurrentMonitor>(
      metrics,
      [&](const SampleContext& context,
          const SendFunction<service::DiskCurrentMonitor>& send) {
        PushDiskSample(metrics.host, metrics.rates, context, send);
      },
      &MonitorServiceClient::AddDiskCurrentMonitor);
}

void pushNetwork(const MetricContext& metrics) {
  Push<service::NetworkCurrentMonitor>(
      metrics,
      [&](const SampleContext& context,
          const SendFunction<service::NetworkCurrentMonitor>& send) {
        PushNetworkSample(metrics.host, metrics.rates, context, send);
      },
      &MonitorServiceClient::AddNetworkCurrentMonitor);
}

}  // namespace monitor
