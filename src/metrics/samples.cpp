/*
 * Turns one round of host readings into a message ready to send, or into an error status that
 * takes its place. Each sampler asks the reader first, returns early when a reading it cannot do
 * without has failed, and creates the message only after that, so a partly filled message never
 * reaches the caller. Nothing is kept between calls: the clock, zone and system number come from
 * the context, the figures from the reader.
 */
#include "metrics/samples.h"

#include <cstdint>
#include <string_view>

#include "absl/status/status.h"
#include "base/time_format.h"
#include "metrics/round.h"

namespace monitor {
namespace {

// The error of a sample that cannot be sent: which sample, which reading.
absl::Status ReadingFailed(std::string_view sample, std::string_view reading,
                           const absl::Status& cause) {
  // Keeps the cause's code and puts the sample and reading before its text, as in "skipped memory
  // sample: reading swap failed: ...". `cause` must be an error: an OK code would drop the text,
  // and a StatusOr cannot be built from an OK status.
  std::string message = "skipped ";
  message.append(sample).append(" sample: reading ").append(reading);
  message.append(" failed: ").append(std::string(cause.message()));
  return absl::Status(cause.code(), message);
}

std::string TimeStamp(const SampleContext& context) {
  return FormatRfc3339Seconds(context.clock->Now(), context.zone);
}

}  // namespace

absl::StatusOr<service::BasisCurrentMonitor> SampleBasic(
    host::HostReader& reader, const SampleContext& context) {
  // Read first because it alone can stop this sample; when it fails, sockets and loads are not
  // read.
  absl::StatusOr<double> cpu = reader.CpuBusyPercent();
  if (!cpu.ok()) return ReadingFailed("basic", "CPU use", cpu.status());
  // The socket count and the loads go out as read, 0 where a reading
  // failed: one missing figure (no queue-length counter on some Windows
  // hosts) must not cost the whole report.
  const uint64_t sockets = reader.SocketCount().value_or(0);
  // The three loads share one status, so a failed reading zeroes all of them together.
  const host::LoadAverages load =
      reader.LoadAvg().value_or(host::LoadAverages{});
  service::BasisCurrentMonitor message;
  message.set_time(TimeStamp(context));
  message.set_sysno(context.sys_no);
  // For example, 12.345678 is scaled to 123456.78, rounded to 123457 and sent as 12.3457.
  message.set_cputotalpercent(RoundToNearest(*cpu, 4));
  // The cast keeps the low 32 bits, so 4294967297 would go out as 1.
  message.set_connections(static_cast<uint32_t>(sockets));
  message.set_loadavg1(load.load1);
  message.set_loadavg5(load.load5);
  message.set_loadavg15(load.load15);
  return message;
}

absl::StatusOr<service::MemoryCurrentMonitor> SampleMemory(
    host::HostReader& reader, const SampleContext& context) {
  // One call yields both readings, each with its own status. Memory is checked first, so if both
  // failed the error names memory only. The references below point into this local.
  host::MemoryReading reading = reader.MemoryAndSwap();
  const absl::StatusOr<host::MemoryStats>& memory = reading.memory;
  if (!memory.ok()) return ReadingFailed("memory", "memory", memory.status());
  const absl::StatusOr<host::SwapStats>& swap = reading.swap;
  if (!swap.ok()) return ReadingFailed("memory", "swap", swap.status());
  service::MemoryCurrentMonitor message;
  message.set_time(TimeStamp(context));
  message.set_sysno(context.sys_no);
  message.set_virtualtotalmemory(memory->total);
  message.set_virtualfreememory(memory->free);
  message.set_virtualusedmemory(memory->used);
  message.set_swaptotalmemory(swap->total);
  message.set_swapfreememory(swap->free);
  message.set_swapusedmemory(swap->used);
  return message;
}

absl::StatusOr<service::SystemInfoMonitor> SampleSystemInfo(
    host::HostReader& reader, const SampleContext& context) {
  absl::StatusOr<host::HostInfo> info = reader.Info();
  if (!info.ok()) {
    return ReadingFailed("system information", "host information",
                         info.status());
  }
  // The server shows a count it could not be given as 0.
  const int physical = reader.CpuCount(false).value_or(0);
  const int logical = reader.CpuCount(true).value_or(0);
  service::SystemInfoMonitor message;
  message.set_time(TimeStamp(context));
  message.set_sysno(context.sys_no);
  message.set_platform(info->platform);
  message.set_platformfamily(info->platform_family);
  message.set_platformversion(info->platform_version);
  message.set_os(info->os);
  message.set_hostname(info->hostname);
  message.set_kernelversion(info->kernel_version);
  message.set_cpuphysicalcnt(static_cast<int32_t>(physical));
  message.set_cpulogicalcnt(static_cast<int32_t>(logical));
  return message;
}

}  // namespace monitor
