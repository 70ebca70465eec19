/*
 * Runs the agent's jobs once as a dry run and turns what they produce into findings. RunOnce hands
 * a Findings observer to an Agent, which calls back with the results of the HTTP and certificate
 * passes and with the metric samples. A pass yields one finding per check, marked check_outcome to
 * tell it from findings about the base directory. ReportNotices then adds what the pass would have
 * sent, using PlanDispatch for the plan and Road for the wording.
 */
#include "once.h"

#include <google/protobuf/util/json_util.h>

#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "agent/agent.h"
#include "base/time_format.h"
#include "checks/cert_expiry.h"
#include "checks/check_cert.h"
#include "checks/check_http.h"
#include "notify/batch.h"
#include "notify/dispatch.h"

namespace monitor::doctor {
namespace {

// Where one kind of notice of a pass would go.
std::string Road(const PlannedDelivery& d, const Settings& settings) {
  const MonitorPushConfig& push = settings.monitor().Push;
  // There is no default label, so compilers can warn when a new road is not handled; the return
  // after the switch covers values outside the enumeration.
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

// Describes the deliveries planned for one pass. They are ok findings even when nothing would be
// delivered, since the failed checks behind them have been reported by the caller.
void ReportNotices(const PassBatch& batch, PassKind kind, const char* area,
                   const Settings& settings, Report& report) {
  if (batch.empty()) {
    report.Ok(area, "the pass raises no notice");
    return;
  }
  const bool cert = kind == PassKind::kCert;
  for (const PlannedDelivery& d : PlanDispatch(batch, kind)) {
    // Restore is tested first, so a restore in a certificate pass is not called an alarm. One
    // restore notice reads "1 restore notice would go as ...".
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

// The agent's dry run reported as findings, each as it comes.
class Findings final : public DryRun {
 public:
  Findings(const Settings& settings, Report& report)
      : settings_(settings), report_(report) {}

  void Pass(const HttpPassResult& http) override {
    for (const HttpCheckOutcome& o : http.outcomes) {
      const std::string head =
          absl::StrCat("[", o.check.Name, "] ", o.check.Uri);
      // `failure` holds the reason when the check failed and no value when it passed. Both
      // branches set check_outcome, so passed and failed checks are marked alike.
      if (o.failure) {
        report_.Error("http", absl::StrCat(head, ": ", *o.failure))
            .check_outcome = true;
      } else {
        report_
            .Ok("http",
                absl::StrCat(
                    head, ": status 200",
                    o.check.Response.empty() ? "" : ", the expected body"))
            .check_outcome = true;
      }
    }
    // Without this test a configuration with no HTTP check would still get a line saying that the
    // pass raises no notice.
    if (!http.outcomes.empty()) {
      ReportNotices(http.batch, PassKind::kHttp, "http", settings_, report_);
    }
  }

  void Pass(const CertPassResult& cert) override {
    for (const CertCheckOutcome& o : cert.outcomes) {
      const std::string head =
          absl::StrCat("[", o.check.Name, "] ", o.check.Uri);
      const CertExpiryResult& r = o.result;
      // Nothing to warn about: one ok line, and the expiry text below is skipped.
      if (r.finding == CertFinding::kNone) {
        report_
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
      // A certificate that is merely close to its end still works, hence a warning; the other
      // findings that get this far are errors.
      report_
          .Add("cert",
               r.finding == CertFinding::kExpiringSoon ? Severity::kWarning
                                                       : Severity::kError,
               absl::StrCat(head, ": ", FindingText(r), expiry))
          .check_outcome = true;
    }
    if (!cert.outcomes.empty()) {
      ReportNotices(cert.batch, PassKind::kCert, "cert", settings_, report_);
    }
  }

  void Sample(const google::protobuf::Message& sample) override {
    std::string json;
    google::protobuf::util::JsonPrintOptions options;
    // Proto3 JSON leaves out fields that hold their default value; with this option a reading of 0
    // is still printed.
    options.always_print_primitive_fields = true;
    if (!google::protobuf::util::MessageToJsonString(sample, &json, options)
             .ok()) {
      // Replaces whatever a failed conversion left behind, because the text is used as raw JSON
      // below and must stay well-formed.
      json = "{}";
    }
    const google::protobuf::Descriptor& kind = *sample.GetDescriptor();
    // A MemoryCurrentMonitor message reads "memory sample (AddMemoryCurrentMonitor): {...}". The
    // sample is shown even when metrics are off, with a note that it is not sent.
    Finding& f = report_.Ok(
        "metrics",
        absl::StrCat(
            What(kind), " sample (Add", kind.name(),
            settings_.wants_metrics ? "" : ", not sent: metrics are off",
            "): ", json));
    // Already JSON, so it is stored without JsonString, which would turn the object into a quoted
    // string.
    f.json.emplace_back("sample", json);
  }

  void NoSample(const google::protobuf::Descriptor& kind,
                const absl::Status& why) override {
    // A metric that cannot be read is a warning and carries no check_outcome mark.
    report_.Warning(
        "metrics",
        absl::StrCat(What(kind), " sample cannot be taken: ", why.message()));
  }

 private:
  // A sample's name in the findings.
  static std::string What(const google::protobuf::Descriptor& kind) {
    const std::string& name = kind.name();
    if (name == "SystemInfoMonitor") return "system information";
    if (name == "BasisCurrentMonitor") return "basic";
    if (name == "MemoryCurrentMonitor") return "memory";
    if (name == "DiskCurrentMonitor") return "disk";
    if (name == "NetworkCurrentMonitor") return "network";
    // A kind without a name of its own here appears under its message type, so a new sample type
    // is still reported.
    return name;
  }

  const Settings& settings_;
  Report& report_;
};

}  // namespace

void RunOnce(const Settings& settings, Report& report) {
  // Only adds a line and does not return: the agent still runs, so the metrics are sampled even
  // without checks.
  if (settings.monitor().Checks.empty()) {
    report.Ok("http", "no checks configured");
  }
  // The agent itself, as a dry run: its jobs in its order, with alarm and
  // rate tables of its own, delivering and sending nothing.
  Findings findings(settings, report);
  AgentParts parts;
  // The agent gets a pointer, not a copy. `findings` is declared before `agent` and so is
  // destroyed after it, which keeps the pointer valid for the agent's whole life.
  parts.dry_run = &findings;
  Agent agent(settings, std::move(parts));
  agent.RunOnce();
}

}  // namespace monitor::doctor
