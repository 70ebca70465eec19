#include "agent/agent.h"

#include <utility>

#include "absl/time/clock.h"
#include "agent/jobs.h"
#include "checks/http_probe.h"
#include "link/channel.h"
#include "notify/mail.h"

namespace monitor {
namespace {

template <typename T>
T OrDefault(T part, T fallback) {
  return part ? std::move(part) : std::move(fallback);
}

// What a pass hands the dry run, if there is one.
template <typename Result>
std::function<void(const Result&)> DryRunPass(DryRun* dry_run) {
  if (dry_run == nullptr) return nullptr;
  return [dry_run](const Result& result) { dry_run->Pass(result); };
}

// Takes the samples of the rate jobs' warm-up runs, which a dry run does not
// show.
class NoSamples final : public SampleRecorder {
 public:
  void Sample(const google::protobuf::Message&) override {}
  void NoSample(const google::protobuf::Descriptor&,
                const absl::Status&) override {}
};

}  // namespace

Agent::Agent(Settings settings, AgentParts parts)
    : settings_(std::move(settings)),
      clock_(parts.clock != nullptr ? *parts.clock : SystemClock()),
      host_(parts.host ? std::move(parts.host) : host::NewSystemHostReader()),
      probe_(OrDefault<HttpProbe>(std::move(parts.probe), &Get)),
      cert_fetch_(OrDefault<CertFetch>(
          std::move(parts.cert_fetch),
          [](const std::string& uri, absl::Duration warning, Clock& clock) {
            return CheckCertExpiry(uri, warning, clock);
          })),
      open_link_(OrDefault<decltype(open_link_)>(std::move(parts.open_link),
                                                 &link::OpenServerLink)),
      delivery_{.send_mail = OrDefault<SendMail>(
                    std::move(parts.send_mail),
                    [](const MonitorPushEmailConfig& email,
                       const std::string& subject, const std::string& body) {
                      SendMailAlarm(email, subject, body);
                    })},
      dry_run_(parts.dry_run),
      http_context_{settings_, alarm_tables_,
                    probe_,    clock_,
                    delivery_, DryRunPass<HttpPassResult>(parts.dry_run)},
      cert_context_{settings_, cert_fetch_, clock_, delivery_,
                    DryRunPass<CertPassResult>(parts.dry_run)},
      metric_context_{settings_, *host_, rate_tables_,
                      nullptr,   clock_, parts.dry_run},
      jobs_(clock_, parts.idle_thread_timeout) {}

// The jobs, the last member, go first: their schedulers stop, then the runs
// under way end, while everything they use is still there.
Agent::~Agent() = default;

void Agent::RunOnce() {
  // Without one, the jobs would deliver for real.
  if (dry_run_ == nullptr) return;
  NoSamples warm_up_samples;
  MetricContext warm_up = metric_context_;
  warm_up.recorder = &warm_up_samples;
  bool warmed_up = false;
  for (const Job& job :
       Jobs(settings_, true,
            JobContexts{&http_context_, &cert_context_, &warm_up})) {
    for (int run = 0; run < job.warm_up_runs; ++run) job.body();
    warmed_up = warmed_up || job.warm_up_runs > 0;
  }
  if (warmed_up) absl::SleepFor(kDryRunRateInterval);
  for (const Job& job :
       Jobs(settings_, true,
            JobContexts{&http_context_, &cert_context_, &metric_context_})) {
    if (job.kind == JobKind::kCheck && !job.in_use) continue;
    job.body();
  }
}

void Agent::Start() {
  // The link before any job: a first pass that alarms has a client to
  // report through.
  client_ = open_link_(settings_);
  delivery_.client = client_.get();
  metric_context_.client = client_.get();
  try {
    SetUpJobs(
        Jobs(settings_, client_ != nullptr,
             JobContexts{&http_context_, &cert_context_, &metric_context_}),
        jobs_);
  } catch (...) {
    // Start-up is abandoned: the link closes before the failure is logged
    // by whoever catches it; the jobs already started keep running.
    if (client_) client_->Close();
    throw;
  }
}

}  // namespace monitor
