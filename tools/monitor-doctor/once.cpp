#include "once.h"

#include <google/protobuf/util/json_util.h>

#include <chrono>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "checks/cert_expiry.h"
#include "checks/check_cert.h"
#include "checks/check_http.h"
#include "checks/http_probe.h"
#include "core/time_format.h"
#include "link/channel.h"
#include "metrics/rates.h"
#include "metrics/samples.h"
#include "notify/batch.h"
#include "platform/host.h"

namespace monitor::doctor {
namespace {

// Where DispatchBatch would send one kind of notice.
std::string Road(const MonitorPushConfig& push, const std::string& subject,
                 int status, const char* type, size_t items) {
  if (!push.Enabled) return "would not be delivered: push.enabled is false";
  if (push.Type == "email") {
    return absl::StrCat("would go as one mail to ", push.Email.To,
                        ", subject \"", subject, "\"");
  }
  if (push.Type == "server") {
    return absl::StrCat("would go as one AddAlarmInfoMonitor report to ",
                        push.ServerAddr, " (status ", status, ", type ", type,
                        ", ", items, items == 1 ? " item)" : " items)");
  }
  return absl::StrCat("would not be delivered: push type \"", push.Type,
                      "\" sends nothing");
}

void ReportNotices(const PassBatch& batch, const char* area, bool cert,
                   Report& report) {
  const MonitorPushEmailConfig& email = batch.push.Email;
  if (batch.empty()) {
    report.Ok(area, "the pass raises no notice");
    return;
  }
  const char* type = cert ? "certExpire" : "statusCheck";
  if (!batch.alarmText.empty()) {
    Finding& f = report.Ok(
        area,
        absl::StrCat(
            batch.alarms.size(), cert ? " certificate alarm" : " alarm",
            batch.alarms.size() == 1 ? " notice " : " notices ",
            Road(batch.push, cert ? email.AlarmCertSubject : email.AlarmSubject,
                 1, type, batch.alarms.size()),
            ": ", batch.alarmText));
    f.json.emplace_back("notice", JsonString(batch.alarmText));
  }
  if (!batch.restoreText.empty()) {
    Finding& f = report.Ok(
        area, absl::StrCat(batch.restores.size(),
                           batch.restores.size() == 1 ? " restore notice "
                                                      : " restore notices ",
                           Road(batch.push, email.RestoreSubject, 0, type,
                                batch.restores.size()),
                           ": ", batch.restoreText));
    f.json.emplace_back("notice", JsonString(batch.restoreText));
  }
}

template <typename Message>
void ReportSample(const char* what, const char* method,
                  const absl::StatusOr<Message>& sample, bool sent,
                  Report& report) {
  if (!sample.ok()) {
    report.Warning("metrics", absl::StrCat(what, " sample cannot be taken: ",
                                           sample.status().message()));
    return;
  }
  std::string json;
  google::protobuf::util::JsonPrintOptions options;
  options.always_print_primitive_fields = true;
  if (!google::protobuf::util::MessageToJsonString(*sample, &json, options)
           .ok()) {
    json = "{}";
  }
  Finding& f = report.Ok(
      "metrics",
      absl::StrCat(what, " sample (", method,
                   sent ? "" : ", not sent: metrics are off", "): ", json));
  f.json.emplace_back("sample", json);
}

}  // namespace

void RunChecksOnce(const Config& config, Report& report) {
  if (config.Monitor.Checks.empty()) {
    report.Ok("http", "no checks configured");
    return;
  }
  // HTTP: the agent's pass with alarm tables of its own, so the outcome is
  // that of a freshly started agent and nothing of the agent's changes.
  std::vector<absl::StatusOr<std::string>> outcomes;
  HttpAlarmTables tables;
  const PassBatch http = RunCheckHttpPass(
      config,
      [&](const std::string& uri) {
        outcomes.push_back(Get(uri));
        return outcomes.back();
      },
      &std::chrono::steady_clock::now, absl::Now, tables);
  size_t next = 0;
  for (const MonitorChecksConfig& check : config.Monitor.Checks) {
    if (!IsHttpCheck(check) || next >= outcomes.size()) continue;
    const absl::StatusOr<std::string>& outcome = outcomes[next++];
    const std::string head = absl::StrCat("[", check.Name, "] ", check.Uri);
    if (std::optional<std::string> reason = HttpFailureReason(check, outcome)) {
      report.Error("http", absl::StrCat(head, ": ", *reason)).check_outcome =
          true;
    } else {
      report
          .Ok("http",
              absl::StrCat(head, ": status 200",
                           check.Response.empty() ? "" : ", the expected body"))
          .check_outcome = true;
    }
  }
  if (next > 0) ReportNotices(http, "http", false, report);

  std::vector<CertExpiryResult> results;
  const absl::Duration warning = CertWarningPeriod(config.Monitor.Push);
  const PassBatch cert = RunCheckCertPass(config, [&](const std::string& uri) {
    results.push_back(CheckCertExpiry(uri, warning));
    return results.back();
  });
  next = 0;
  for (const MonitorChecksConfig& check : config.Monitor.Checks) {
    if (check.Type != "cert" || next >= results.size()) continue;
    const CertExpiryResult& r = results[next++];
    const std::string head = absl::StrCat("[", check.Name, "] ", check.Uri);
    if (r.error.ok()) {
      report
          .Ok("cert", absl::StrCat(head,
                                   ": no certificate expires within the "
                                   "warning period"))
          .check_outcome = true;
      continue;
    }
    // The expiry of the certificate concerned; none after a failed fetch.
    const std::string expiry =
        r.expire_time == ZeroTime()
            ? std::string()
            : absl::StrCat(
                  " (not after ",
                  FormatRfc3339Seconds(r.expire_time, absl::UTCTimeZone()),
                  ")");
    report
        .Add("cert",
             r.error.message() == "证书即将过期" ? Severity::kWarning
                                                 : Severity::kError,
             absl::StrCat(head, ": ", r.error.message(), expiry))
        .check_outcome = true;
  }
  if (next > 0) ReportNotices(cert, "cert", true, report);
}

void SampleMetricsOnce(const Config& config, Report& report) {
  const bool sent = config.Monitor.OsCheckEnabled &&
                    link::WantsServerLink(config.Monitor.Push);
  host::HostReader& host = host::SystemHost();
  SampleContext context;
  context.sys_no = config.Monitor.SysNo;
  const auto system_info = SampleSystemInfo(host, context);
  const auto memory = SampleMemory(host, context);

  // Rates need three firings: the first notes the time, the second the
  // counters; the third, a second later, measures. Tables of our own keep
  // the agent's baselines out of it.
  RateTables tables;
  for (int firing = 0; firing < 2; ++firing) {
    SampleDisk(host, tables, context);
    SampleNetwork(host, tables, context);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // The CPU figure measures from the reader's first reading, taken above:
  // over that second too.
  ReportSample("system information", "AddSystemInfoMonitor", system_info, sent,
               report);
  ReportSample("basic", "AddBasisCurrentMonitor", SampleBasic(host, context),
               sent, report);
  ReportSample("memory", "AddMemoryCurrentMonitor", memory, sent, report);
  const std::optional<service::DiskCurrentMonitor> disk =
      SampleDisk(host, tables, context);
  const std::optional<service::NetworkCurrentMonitor> network =
      SampleNetwork(host, tables, context);
  ReportSample("disk", "AddDiskCurrentMonitor",
               disk ? absl::StatusOr<service::DiskCurrentMonitor>(*disk)
                    : absl::InternalError("no sample"),
               sent, report);
  ReportSample("network", "AddNetworkCurrentMonitor",
               network
                   ? absl::StatusOr<service::NetworkCurrentMonitor>(*network)
                   : absl::InternalError("no sample"),
               sent, report);
}

}  // namespace monitor::doctor
