#include "config_review.h"

#include <yaml.h>

#include <algorithm>
#include <memory>
#include <set>
#include <unordered_set>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/time/clock.h"
#include "agent/startup.h"
#include "checks/cert_expiry.h"
#include "checks/check_http.h"
#include "core/base_dir.h"
#include "core/cron.h"
#include "core/time_format.h"
#include "link/channel.h"
#include "metrics/schedule.h"
#include "notify/mail.h"
#include "platform/fs.h"

namespace monitor::doctor {
namespace {

std::string_view ScalarText(const yaml_node_t* node) {
  return {reinterpret_cast<const char*>(node->data.scalar.value),
          node->data.scalar.length};
}

std::string Parent(std::string_view path) {
  const size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? "" : std::string(path.substr(0, dot));
}

std::string LastSegment(std::string_view path) {
  const size_t dot = path.rfind('.');
  std::string last(dot == std::string_view::npos ? path : path.substr(dot + 1));
  if (last.ends_with("[]")) last.resize(last.size() - 2);
  return last;
}

// What the loader reads: the keys that hold values, and the records and
// lists that hold keys ("monitor", "monitor.push", "monitor.checks[]").
struct KnownKeys {
  std::set<std::string> values;
  std::set<std::string> records;

  KnownKeys() {
    for (const std::string& path : ConfigKeyPaths()) {
      values.insert(path);
      for (std::string p = Parent(path); !p.empty(); p = Parent(p)) {
        records.insert(p);
      }
    }
  }

  // The keys the loader reads directly under `record`, in path order.
  std::vector<std::string> Children(const std::string& record) const {
    std::vector<std::string> names;
    auto add = [&](const std::string& path) {
      if (Parent(path) != record) return;
      std::string name = LastSegment(path);
      if (std::find(names.begin(), names.end(), name) == names.end()) {
        names.push_back(std::move(name));
      }
    };
    for (const std::string& path : ConfigKeyPaths()) add(path);
    for (const std::string& path : records) add(path);
    return names;
  }
};

class UnknownKeyWalk {
 public:
  UnknownKeyWalk(yaml_document_t* doc, std::vector<UnknownKey>& out)
      : doc_(doc), out_(out) {}

  // Walks the mapping `node` standing for the record `record` ("" for the
  // root).
  void Mapping(const yaml_node_t* node, const std::string& record) {
    if (node == nullptr || node->type != YAML_MAPPING_NODE) return;
    if (!visited_.insert(node).second) return;  // merged twice, or a loop
    std::vector<const yaml_node_t*> merges;
    for (yaml_node_pair_t* pair = node->data.mapping.pairs.start;
         pair < node->data.mapping.pairs.top; ++pair) {
      const yaml_node_t* key = yaml_document_get_node(doc_, pair->key);
      const yaml_node_t* value = yaml_document_get_node(doc_, pair->value);
      if (key == nullptr || key->type != YAML_SCALAR_NODE) continue;
      const std::string name(ScalarText(key));
      if (name == "<<" && key->data.scalar.style == YAML_PLAIN_SCALAR_STYLE) {
        merges.push_back(value);
        continue;
      }
      const std::string path = record.empty() ? name : record + "." + name;
      if (known_.values.contains(path)) continue;
      if (known_.records.contains(path)) {
        Mapping(value, path);
        continue;
      }
      if (known_.records.contains(path + "[]")) {
        if (value != nullptr && value->type == YAML_SEQUENCE_NODE) {
          for (yaml_node_item_t* item = value->data.sequence.items.start;
               item < value->data.sequence.items.top; ++item) {
            Mapping(yaml_document_get_node(doc_, *item), path + "[]");
          }
        }
        continue;
      }
      out_.push_back(UnknownKey{.line = key->start_mark.line + 1,
                                .path = path,
                                .key = name,
                                .suggestion = Nearest(record, name)});
    }
    // Keys merged in count as the mapping's own, as the loader takes them.
    for (const yaml_node_t* merge : merges) {
      if (merge != nullptr && merge->type == YAML_SEQUENCE_NODE) {
        for (yaml_node_item_t* item = merge->data.sequence.items.start;
             item < merge->data.sequence.items.top; ++item) {
          Mapping(yaml_document_get_node(doc_, *item), record);
        }
      } else {
        Mapping(merge, record);
      }
    }
  }

 private:
  std::string Nearest(const std::string& record, const std::string& name) {
    std::string best;
    size_t best_distance = 0;
    for (const std::string& candidate : known_.Children(record)) {
      const size_t d = EditDistance(name, candidate);
      if (best.empty() || d < best_distance) {
        best = candidate;
        best_distance = d;
      }
    }
    return best;
  }

  yaml_document_t* doc_;
  std::vector<UnknownKey>& out_;
  KnownKeys known_;
  std::unordered_set<const yaml_node_t*> visited_;
};

std::string OrDefault(const std::string& value, const char* fallback) {
  return value.empty() ? fallback : value;
}

std::string Shown(const std::string& value) {
  return value.empty() ? "(empty)" : value;
}

std::string YesNo(bool value) { return value ? "true" : "false"; }

// The settings table, with the defaults the agent's readers apply.
void ReportSettings(const std::string& base_dir, const Config& config,
                    Report& report) {
  const MonitorConfig& m = config.Monitor;
  const MonitorPushConfig& p = m.Push;
  const MonitorPushEmailConfig& e = p.Email;
  const link::ServerLinkFiles files =
      link::ResolveServerLinkFiles(p.Tls, base_dir);
  const std::vector<MetricJob> jobs = MetricJobs(m.Task, {});
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"monitor.sys-no", Shown(m.SysNo)},
      {"monitor.os-check-enabled", YesNo(m.OsCheckEnabled)},
      {"monitor.push.enabled", YesNo(p.Enabled)},
      {"monitor.push.type", Shown(p.Type)},
      {"monitor.push.server-addr", Shown(p.ServerAddr)},
      {"monitor.push.interval", absl::StrCat(ReAlarmInterval(p).count(), " s")},
      {"monitor.push.cert-alarm-day",
       absl::StrCat(absl::ToInt64Hours(CertWarningPeriod(p)) / 24, " days")},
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
      {"monitor.task.check-http-cron",
       OrDefault(m.Task.CheckHttpCron, kDefaultCheckHttpCron)},
      {"monitor.task.check-cert-cron",
       OrDefault(m.Task.CheckCertCron, kDefaultCheckCertCron)},
      {"monitor.task.os-cron", jobs[0].expression},
      {"monitor.task.memory-cron", jobs[1].expression},
      {"monitor.task.basic-cron", jobs[2].expression},
      {"monitor.task.network-cron", jobs[3].expression},
      {"monitor.task.disk-cron", jobs[4].expression},
  };
  for (const auto& [key, value] : rows) report.Setting(key, value);
  for (size_t i = 0; i < m.Checks.size(); ++i) {
    const MonitorChecksConfig& c = m.Checks[i];
    report.Setting(absl::StrCat("monitor.checks[", i, "]"),
                   absl::StrCat(c.Type.empty() ? "(http)" : c.Type, " [",
                                c.Name, "] no ", Shown(c.No), " ", c.Uri,
                                c.Response.empty() ? "" : " expects a body"));
  }
}

// Settings that cannot work together.
void ReportConflicts(const Config& config, Report& report) {
  const MonitorConfig& m = config.Monitor;
  const MonitorPushConfig& p = m.Push;
  size_t found = 0;
  auto error = [&](std::string message) {
    report.Error("config", std::move(message));
    ++found;
  };
  auto warning = [&](std::string message) {
    report.Warning("config", std::move(message));
    ++found;
  };
  if (p.Enabled) {
    const std::string lower = absl::AsciiStrToLower(p.Type);
    if (p.Type == "server") {
      if (p.ServerAddr.empty()) {
        error(
            "push type \"server\" without server-addr: every report fails "
            "(no channel to the monitoring server)");
      }
    } else if (p.Type == "email") {
      std::vector<std::string> missing;
      if (p.Email.Host.empty()) missing.push_back("email.host");
      if (p.Email.Port == 0) missing.push_back("email.port");
      if (p.Email.To.empty()) missing.push_back("email.to");
      if (!missing.empty()) {
        error(absl::StrCat("push type \"email\" without ",
                           absl::StrJoin(missing, ", "),
                           ": no alarm mail can be delivered"));
      }
    } else if (lower == "server" || lower == "email") {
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
  }
  if (m.OsCheckEnabled && !link::WantsServerLink(p)) {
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

void ReportSchedules(const Config& config, Report& report) {
  const MonitorConfig& m = config.Monitor;
  const bool checks = !m.Checks.empty();
  const bool metrics = m.OsCheckEnabled && link::WantsServerLink(m.Push);
  const std::vector<MetricJob> jobs = MetricJobs(m.Task, {});
  struct Row {
    const char* key;
    std::string expression;
    bool in_use;
  };
  const Row rows[] = {
      {"check-http-cron",
       OrDefault(m.Task.CheckHttpCron, kDefaultCheckHttpCron), checks},
      {"check-cert-cron",
       OrDefault(m.Task.CheckCertCron, kDefaultCheckCertCron), checks},
      {"basic-cron", jobs[2].expression, metrics},
      {"memory-cron", jobs[1].expression, metrics},
      {"network-cron", jobs[3].expression, metrics},
      {"disk-cron", jobs[4].expression, metrics},
      {"os-cron", jobs[0].expression, metrics},
  };
  const absl::Time now = absl::Now();
  for (const Row& row : rows) {
    const std::string head = absl::StrCat(row.key, " \"", row.expression, "\"");
    const absl::StatusOr<cron::Schedule> schedule = cron::Parse(row.expression);
    if (!schedule.ok()) {
      report
          .Add("schedule", row.in_use ? Severity::kError : Severity::kWarning,
               absl::StrCat(head, " rejected: ", schedule.status().message(),
                            row.in_use ? " (the job would stay idle)"
                                       : " (the job is not in use)"))
          .json.emplace_back("key", JsonString(row.key));
      continue;
    }
    std::vector<std::string> next;
    absl::Time t = now;
    for (int i = 0; i < 3; ++i) {
      const std::optional<absl::Time> n = cron::Next(*schedule, t);
      if (!n) break;
      next.push_back(FormatRfc3339Seconds(*n, schedule->zone));
      t = *n;
    }
    std::string json = "[";
    for (const std::string& n : next) {
      absl::StrAppend(&json, json.size() > 1 ? ", " : "", JsonString(n));
    }
    json += "]";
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

size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1,
                         diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::vector<UnknownKey> FindUnknownKeys(std::string_view yaml) {
  std::vector<UnknownKey> out;
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return out;
  yaml_parser_set_input_string(
      &parser, reinterpret_cast<const unsigned char*>(yaml.data()),
      yaml.size());
  yaml_document_t doc;
  if (yaml_parser_load(&parser, &doc)) {
    UnknownKeyWalk(&doc, out).Mapping(yaml_document_get_root_node(&doc), "");
    yaml_document_delete(&doc);
  }
  yaml_parser_delete(&parser);
  return out;
}

std::optional<Config> LoadConfig(const std::string& base_dir, Report& report) {
  const std::string path = JoinPath(base_dir, "config.yaml");
  absl::StatusOr<Config> config = LoadConfigFile(path);
  if (!config.ok()) {
    report.Error("config", std::string(config.status().message()));
    return std::nullopt;
  }
  report.Ok("config", path + " loads as the agent loads it");
  return *std::move(config);
}

void ReviewConfig(const std::string& base_dir, const Config& config,
                  Report& report) {
  // Read again for the key review; the loader keeps no text.
  const std::string text =
      platform::ReadWholeFile(JoinPath(base_dir, "config.yaml")).value_or("");
  for (const UnknownKey& k : FindUnknownKeys(text)) {
    Finding& f = report.Warning(
        "config", absl::StrCat("line ", k.line, ": unknown key ", k.key,
                               " (did you mean ", k.suggestion, "?)"));
    f.json.emplace_back("line", absl::StrCat(k.line));
    f.json.emplace_back("path", JsonString(k.path));
    f.json.emplace_back("suggestion", JsonString(k.suggestion));
  }
  ReportSettings(base_dir, config, report);
  ReportConflicts(config, report);
  ReportSchedules(config, report);
}

}  // namespace monitor::doctor
