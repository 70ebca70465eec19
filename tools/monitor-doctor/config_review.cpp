/*
 * Turns config.yaml into findings. LoadConfig runs first: it reads the file and collects the
 * ignored keys, and the caller resolves its Config into the Settings that ReviewConfig takes
 * together with the same list of keys. ReviewConfig then reports the unknown keys with a suggested
 * spelling, the settings table, the conflicts and the schedules, in that order. The table and the
 * schedules ask Jobs for the same list, so both show the same expressions. Results go to the
 * shared Report; the review functions return nothing.
 */
#include "config_review.h"

#include <algorithm>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/time/clock.h"
#include "agent/jobs.h"
#include "base/base_dir.h"
#include "base/time_format.h"
#include "checks/check_http.h"
#include "notify/mail.h"
#include "schedule/cron.h"

namespace monitor::doctor {
namespace {

// Insertions, deletions and substitutions of single bytes, and swaps of two
// neighbouring ones, that turn `a` into `b` (optimal string alignment).
size_t EditDistance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i bytes of `a` and the first j bytes of `b`. The
  // extra row and column stand for the empty prefix, hence the + 1 in both sizes.
  std::vector<std::vector<size_t>> d(a.size() + 1,
                                     std::vector<size_t>(b.size() + 1));
  // Reaching the empty prefix takes one deletion per byte; starting from it, below, takes one
  // insertion per byte.
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      // The cheapest of dropping a byte of `a`, adding a byte of `b`, or pairing the two last
      // bytes, which is free when they are equal. All three cells are already filled, because rows
      // and columns are walked upwards.
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                          d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // The last two bytes are the same pair in reverse order. "prot" against "port" meets this at
      // i = 3, j = 3 and takes d[1][1] + 1 = 1, where two substitutions would cost 2. The tests on
      // i and j come first because the indices are unsigned and i - 2 would wrap.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// Gives an empty value a visible mark, so that its row does not look cut off.
std::string Shown(const std::string& value) {
  return value.empty() ? "(empty)" : value;
}

std::string YesNo(bool value) { return value ? "true" : "false"; }

// The settings table: the effective settings, defaults applied.
void ReportSettings(const Settings& settings, Report& report) {
  const MonitorConfig& m = settings.monitor();
  const MonitorPushConfig& p = m.Push;
  const MonitorPushEmailConfig& e = p.Email;
  const ServerLinkFiles& files = settings.link_files;
  // Shows the resolved values where Settings holds them: the interval, the certificate period and
  // the three TLS paths. The period is cut to whole days, so 36 hours would show as 1 day.
  std::vector<std::pair<std::string, std::string>> rows = {
      {"monitor.sys-no", Shown(m.SysNo)},
      {"monitor.os-check-enabled", YesNo(m.OsCheckEnabled)},
      {"monitor.push.enabled", YesNo(p.Enabled)},
      {"monitor.push.type", Shown(p.Type)},
      {"monitor.push.server-addr", Shown(p.ServerAddr)},
      {"monitor.push.interval",
       absl::StrCat(absl::ToDoubleSeconds(settings.re_alarm_interval), " s")},
      {"monitor.push.cert-alarm-day",
       absl::StrCat(absl::ToInt64Hours(settings.cert_warning_period) / 24,
                    " days")},
      {"monitor.push.tls.ca-file", files.ca_file},
      {"monitor.push.tls.cert-file", files.cert_file},
      {"monitor.push.tls.key-file", files.key_file},
      {"monitor.push.email.from", Shown(e.From)},
      {"monitor.push.email.from-name",
       Shown(MailDisplayName(e.FromName, e.From))},
      // Whether it is set, never the password itself.
      {"monitor.push.email.password", e.Password.empty() ? "(empty)" : "(set)"},
      {"monitor.push.email.host", Shown(e.Host)},
      {"monitor.push.email.port", absl::StrCat(e.Port)},
      {"monitor.push.email.to", Shown(e.To)},
      {"monitor.push.email.alarm-subject", Shown(e.AlarmSubject)},
      {"monitor.push.email.alarm-content", Shown(e.AlarmContent)},
      {"monitor.push.email.restore-subject", Shown(e.RestoreSubject)},
      {"monitor.push.email.restore-content", Shown(e.RestoreContent)},
      {"monitor.push.email.alarm-cert-subject", Shown(e.AlarmCertSubject)},
      {"monitor.push.email.alarm-cert-content", Shown(e.AlarmCertContent)},
  };
  for (const Job& job : Jobs(settings, true, {})) {
    rows.emplace_back(absl::StrCat("monitor.task.", job.key), job.expression);
  }
  for (const auto& [key, value] : rows) report.Setting(key, value);
  // The index counts from 0 in file order, so two checks with the same name stay distinguishable.
  // Of an expected body only its presence is told, not its text.
  for (size_t i = 0; i < m.Checks.size(); ++i) {
    const MonitorChecksConfig& c = m.Checks[i];
    report.Setting(absl::StrCat("monitor.checks[", i, "]"),
                   absl::StrCat(c.Type.empty() ? "(http)" : c.Type, " [",
                                c.Name, "] no ", Shown(c.No), " ", c.Uri,
                                c.Response.empty() ? "" : " expects a body"));
  }
}

// Settings that cannot work together.
void ReportConflicts(const Settings& settings, Report& report) {
  const MonitorConfig& m = settings.monitor();
  const MonitorPushConfig& p = m.Push;
  // Counted by both lambdas below; the closing ok line depends on it, so a new conflict should be
  // reported through them and not through `report` directly.
  size_t found = 0;
  auto error = [&](std::string message) {
    report.Error("config", std::move(message));
    ++found;
  };
  auto warning = [&](std::string message) {
    report.Warning("config", std::move(message));
    ++found;
  };
  // Used only to recognise a type that is wrong in letter case alone; the route itself has been
  // settled in `settings`.
  const std::string lower = absl::AsciiStrToLower(p.Type);
  switch (settings.notice_route) {
    case NoticeRoute::kServer:
      if (p.ServerAddr.empty()) {
        error(
            "push type \"server\" without server-addr: every report fails "
            "(no channel to the monitoring server)");
      }
      break;
    case NoticeRoute::kMail: {
      // Gathers all the gaps into one error, for example "email.host, email.to", so that the
      // operator can fill them in one go.
      std::vector<std::string> missing;
      if (p.Email.Host.empty()) missing.push_back("email.host");
      if (p.Email.Port == 0) missing.push_back("email.port");
      if (p.Email.To.empty()) missing.push_back("email.to");
      if (!missing.empty()) {
        error(absl::StrCat("push type \"email\" without ",
                           absl::StrJoin(missing, ", "),
                           ": no alarm mail can be delivered"));
      }
      break;
    }
    case NoticeRoute::kNone:
      // Off by push.enabled is what was asked for; otherwise say why.
      if (!p.Enabled) break;
      // "Email" becomes "email" here and gets the hint about case; a type such as "sms" matches
      // neither word and falls to the last branch.
      if (lower == "server" || lower == "email") {
        error(absl::StrCat("push type \"", p.Type,
                           "\" sends nothing: the type is case-sensitive (did "
                           "you mean ",
                           lower, "?)"));
      } else if (p.Type.empty()) {
        warning("push enabled without a type: notices are not delivered");
      } else {
        error(absl::StrCat("push type \"", p.Type,
                           "\" sends nothing (server or email)"));
      }
      break;
  }
  // Tested outside the switch, so it can add a second error to one about the route.
  if (m.OsCheckEnabled && !settings.wants_server_link) {
    error(
        "os-check-enabled without a server link (push.enabled, push.type "
        "\"server\" and server-addr): no metrics are sent");
  }
  if (m.Checks.empty()) {
    warning("no checks configured: the agent runs no check pass");
  }
  for (const MonitorChecksConfig& c : m.Checks) {
    if (!IsHttpCheck(c) && c.Type != "cert") {
      warning(absl::StrCat("check [", c.Name, "]: type \"", c.Type,
                           "\" is run by neither pass (http or cert)"));
    }
  }
  if (found == 0) report.Ok("config", "the settings work together");
}

// Parses the expression of each job and lists up to three coming firing times. An expression that
// does not parse is an error only when the job is in use, otherwise a warning.
void ReportSchedules(const Settings& settings, Report& report) {
  // The jobs as the agent would set them up, the link taken as open.
  const std::vector<Job> rows = Jobs(settings, true, {});
  // Taken once, so that the times of all the jobs are counted from the same instant.
  const absl::Time now = absl::Now();
  for (const Job& row : rows) {
    const std::string head = absl::StrCat(row.key, " \"", row.expression, "\"");
    const absl::StatusOr<cron::Schedule> schedule = cron::Parse(row.expression);
    if (!schedule.ok()) {
      report
          .Add("schedule", row.in_use ? Severity::kError : Severity::kWarning,
               absl::StrCat(head, " rejected: ", schedule.status().message(),
                            row.in_use ? " (the job would stay idle)"
                                       : " (the job is not in use)"))
          .json.emplace_back("key", JsonString(row.key));
      // A rejected schedule holds no value, and the code below dereferences it.
      continue;
    }
    std::vector<std::string> next;
    absl::Time t = now;
    // Each time found is the starting point of the next search. For a daily 03:00 job looked at on
    // Monday at 10:00 this gives Tuesday, Wednesday and Thursday at 03:00. The list stays shorter,
    // or empty, when no further time exists.
    for (int i = 0; i < 3; ++i) {
      const std::optional<absl::Time> n = cron::Next(*schedule, t);
      if (!n) break;
      next.push_back(FormatRfc3339Seconds(*n, schedule->zone));
      t = *n;
    }
    // Builds the JSON array by hand. A size above 1 means that something already follows the
    // bracket, so the comma precedes each element but the first; an empty list gives "[]".
    std::string json = "[";
    for (const std::string& n : next) {
      absl::StrAppend(&json, json.size() > 1 ? ", " : "", JsonString(n));
    }
    json += "]";
    // No firing time at all is a warning, whether or not the job is in use.
    Finding& f =
        next.empty()
            ? report.Warning("schedule", head + " never fires")
            : report.Ok("schedule",
                        absl::StrCat(head, ": next ", absl::StrJoin(next, ", "),
                                     row.in_use ? "" : " (job not in use)"));
    f.json.emplace_back("key", JsonString(row.key));
    f.json.emplace_back("next", json);
  }
}

}  // namespace

// Compares in lower case but returns the candidate as the loader spells it, ready to be copied
// into the file.
std::string NearestKey(std::string_view record, std::string_view key) {
  const std::string lower = absl::AsciiStrToLower(std::string(key));
  std::string best;
  size_t best_distance = 0;
  for (const std::string& candidate : ConfigKeysAt(record)) {
    const size_t d = EditDistance(lower, absl::AsciiStrToLower(candidate));
    // The limit follows the candidate's length: 8 letters allow 8 / 3 = 2 edits, while 2 letters
    // would allow none and are raised to 1. On equal distances the earlier candidate stays,
    // because the comparison is strict.
    if (d <= std::max<size_t>(1, candidate.size() / 3) &&
        (best.empty() || d < best_distance)) {
      best = candidate;
      best_distance = d;
    }
  }
  return best;
}

std::optional<Config> LoadConfig(const std::string& base_dir, Report& report,
                                 std::vector<IgnoredKey>& ignored) {
  const std::string path = JoinPath(base_dir, kConfigFileName);
  // The loader fills `ignored` here; the keys are reported later, by ReviewConfig.
  absl::StatusOr<Config> config = LoadConfigFile(path, &ignored);
  if (!config.ok()) {
    report.Error("config", std::string(config.status().message()));
    return std::nullopt;
  }
  report.Ok("config", path + " loads as the agent loads it");
  return *std::move(config);
}

void ReviewConfig(const Settings& settings,
                  const std::vector<IgnoredKey>& ignored, Report& report) {
  for (const IgnoredKey& k : ignored) {
    const std::string suggestion = NearestKey(k.record, k.key);
    Finding& f = report.Warning(
        "config",
        absl::StrCat("line ", k.line, ": unknown key ", k.key,
                     suggestion.empty()
                         ? ""
                         : absl::StrCat(" (did you mean ", suggestion, "?)")));
    // The values in `json` are JSON text already: the line stays a bare number, while strings go
    // through JsonString.
    f.json.emplace_back("line", absl::StrCat(k.line));
    // A key at the top level has an empty record and is shown without a leading dot; "typ" in the
    // record "monitor.push" becomes "monitor.push.typ".
    f.json.emplace_back(
        "path", JsonString(k.record.empty() ? k.key : k.record + "." + k.key));
    if (!suggestion.empty()) {
      f.json.emplace_back("suggestion", JsonString(suggestion));
    }
  }
  ReportSettings(settings, report);
  ReportConflicts(settings, report);
  ReportSchedules(settings, report);
}

}  // namespace monitor::doctor
