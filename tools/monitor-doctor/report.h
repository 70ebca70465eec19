// The findings of one monitor-doctor run and how they are printed: one line
// per finding for people, or one JSON document for scripts.
#ifndef MONITOR_TOOLS_DOCTOR_REPORT_H_
#define MONITOR_TOOLS_DOCTOR_REPORT_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace monitor::doctor {

enum class Severity { kOk, kWarning, kError };

struct Finding {
  std::string area;  // "config", "schedule", "tls", "link", "smtp", ...
  Severity severity = Severity::kOk;
  std::string message;
  // Extra members of the finding's JSON object: name and JSON text.
  std::vector<std::pair<std::string, std::string>> json;
  // The outcome of one check run by --once: a site that is down says nothing
  // about the base directory, so it has an exit status of its own.
  bool check_outcome = false;
};

// Collects findings in the order made, and the table of effective settings.
// Not safe for concurrent use.
class Report {
 public:
  Finding& Add(std::string area, Severity severity, std::string message);
  Finding& Ok(std::string area, std::string message) {
    return Add(std::move(area), Severity::kOk, std::move(message));
  }
  Finding& Warning(std::string area, std::string message) {
    return Add(std::move(area), Severity::kWarning, std::move(message));
  }
  Finding& Error(std::string area, std::string message) {
    return Add(std::move(area), Severity::kError, std::move(message));
  }

  // One row of the settings table: a key and its effective value.
  void Setting(std::string key, std::string value);

  // Whether a finding other than a check outcome is an error.
  bool HasError() const;
  // Whether the outcome of a check run by --once is an error.
  bool HasFailedCheck() const;

  // One line per finding ("ok      area  message"), the settings table
  // where it was made; colours only when `colour`.
  std::string Text(bool colour) const;
  // {"status": "ok"|"warning"|"error", "settings": {...},
  //  "findings": [{"area", "status", "message", ...}]}
  std::string Json() const;

 private:
  struct Entry {
    bool table = false;  // the settings table stands here
    Finding finding;
  };
  std::vector<Entry> entries_;
  std::vector<std::pair<std::string, std::string>> settings_;
};

// `text` as a JSON string, quotes included.
std::string JsonString(std::string_view text);

}  // namespace monitor::doctor

#endif  // MONITOR_TOOLS_DOCTOR_REPORT_H_
