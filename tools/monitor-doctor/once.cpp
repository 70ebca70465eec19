#include "once.h"

#include <google/protobuf/util/json_util.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/clock.h"
#include "base/time_format.h"
#include "checks/cert_expiry.h"
#include "checks/check_cert.h"
#include "checks/check_http.h"
#include "checks/http_probe.h"
#include "metrics/rates.h"
#include "metrics/samples.h"
#include "notify/batch.h"
#include "notify/dispatch.h"
#include "platform/host.h"

namespace monitor::doctor {
namespace {

// Where one kind of notice of a pass would go.
std::string Road(const PlannedDelivery& d, const Settings& settings) {
  const MonitorPushConfig& push = settings.monitor().Push;
  switch (d.road) {
    case PlannedDelivery::Road::kNone:
      return "would not be delivered: " + d.why_not;
    case PlannedDelivery::Road::kMail:
      return absl::StrCat("would go as one mail to ", push.Email.To,
                          ", subject \"", d.subject, "\"");
    case PlannedDelivery::Road::kReport: {
      const int items = d.report.alarmlist_size();
      return absl::StrCat("would go as one AddAlarmInfoMonitor report to ",
                          push.ServerAddr, " (status ", d.report.status(),
                          ", type ", d.report.type(), ", ", items,
                          items == 1 ? " item)" : " items)");
    }
  }
  return "";
}

void ReportNotices(const PassBatch& batch, PassKind kind, const char* area,
                   const Settings& settings, Report& report) {
  if (batch.empty()) {
    report.Ok(area, "the pass raises no notice");
    return;
  }
  const bool cert = kind == PassKind::kCert;
  for (const PlannedDelivery& d : PlanDispatch(batch, kind)) {
    const char* what = d.restore ? " restore"
                       : cert    ? " certificate alarm"
                                 : " alarm";
    Finding& f =
        report.Ok(area, absl::StrCat(d.notices, what,
                                     d.notices == 1 ? " notice " : " notices ",
                                     Road(d, settings), ": ", d.text));
    f.json.emplace_back("notice", JsonString(d.text));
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

void RunChecksOnce(const Settings& settings, Report& report) {
  if (settings.monitor().Checks.empty()) {
    report.Ok("http", "no checks configured");
    return;
  }
  // HTTP: the agent's pass with alarm tables of its own, so the outcome is
  // that of a freshly started agent and nothing of the agent's changes.
  HttpAlarmTables tables;
  const HttpPassResult http =
      RunCheckHttpPass(settings, &Get, SystemClock(), tables);
  for (const HttpCheckOutcome& o : http.outcomes) {
    const std::string head = absl::StrCat("[", o.check.Name, "] ", o.check.Uri);
    if (o.failure) {
      report.Error("http", absl::StrCat(head, ": ", *o.failure)).check_outcome =
          true;
    } else {
      report
          .Ok("http",
              absl::StrCat(
                  head, ": status 200",
                  o.check.Response.empty() ? "" : ", the expected body"))
          .check_outcome = true;
    }
  }
  if (!http.outcomes.empty()) {
    ReportNotices(http.batch, PassKind::kHttp, "http", settings, report);
  }

  const absl::Duration warning = settings.cert_warning_period;
  const CertPassResult cert = RunCheckCertPass(
      settings,
      [&](const std::string& uri) {
        return CheckCertExpiry(uri, warning, SystemClock());
      },
      SystemClock());
  for (const CertCheckOutcome& o : cert.outcomes) {
    const std::string head = absl::StrCat("[", o.check.Name, "] ", o.check.Uri);
    const CertExpiryResult& r = o.result;
    if (r.finding == CertFinding::kNone) {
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
             r.finding == CertFinding::kExpiringSoon ? Severity::kWarning
                                                     : Severity::kError,
             absl::StrCat(head, ": ", FindingText(r), expiry))
        .check_outcome = true;
  }
  if (!cert.outcomes.empty()) {
    ReportNotices(cert.batch, PassKind::kCert, "cert", settings, report);
  }
}

void SampleMetricsOnce(const Settings& settings, Report& report) {
  const bool sent = settings.wants_metrics;
  const std::unique_ptr<host::HostReader> reader = host::NewSystemHostReader();
  host::HostReader& host = *reader;
  SampleContext context(SystemClock());
  context.sys_no = settings.monitor().SysNo;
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
