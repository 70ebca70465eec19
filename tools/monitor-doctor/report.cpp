/*
 * Collects findings in call order and renders them as text lines or as one JSON document. Settings
 * rows are kept apart from the findings, and a marker entry remembers where the table belongs in
 * the text. HasError and HasFailedCheck split the errors between them by check_outcome, and the
 * caller builds its exit status from the two. Both renderers only read the collected state, so
 * they can be called in either order.
 */
#include "report.h"

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"

namespace monitor::doctor {
namespace {

const char* SeverityName(Severity severity) {
  switch (severity) {
    case Severity::kOk:
      return "ok";
    case Severity::kWarning:
      return "warning";
    case Severity::kError:
      return "error";
  }
  // A value outside the enumerators is shown as the worst case rather than as ok.
  return "error";
}

// Terminal escapes for green, yellow and red. The caller must append the reset sequence, or the
// colour would run on into the rest of the line.
const char* SeverityColour(Severity severity) {
  switch (severity) {
    case Severity::kOk:
      return "\033[32m";
    case Severity::kWarning:
      return "\033[33m";
    case Severity::kError:
      return "\033[31m";
  }
  return "";
}

// Relies on the enumerators being declared from mildest to gravest, as std::max compares their
// values. An empty list gives kOk.
Severity Worst(const std::vector<Severity>& all) {
  Severity worst = Severity::kOk;
  for (Severity s : all) worst = std::max(worst, s);
  return worst;
}

}  // namespace

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there
        // and be taken for a control character.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += absl::StrFormat("\\u%04x", static_cast<unsigned char>(c));
        } else {
          out += c;  // UTF-8 passes through as it is
        }
    }
  }
  return out + "\"";
}

// The returned reference lets the caller set check_outcome or add JSON members. It holds only
// until the next entry is added, because the vector may then reallocate.
Finding& Report::Add(std::string area, Severity severity, std::string message) {
  Entry entry;
  entry.finding.area = std::move(area);
  entry.finding.severity = severity;
  entry.finding.message = std::move(message);
  entries_.push_back(std::move(entry));
  return entries_.back().finding;
}

// The marker goes in with the first row only, so the test must come before the row is stored.
void Report::Setting(std::string key, std::string value) {
  if (settings_.empty())
    entries_.push_back(Entry{.table = true, .finding = {}});
  settings_.emplace_back(std::move(key), std::move(value));
}

bool Report::HasError() const {
  return std::any_of(entries_.begin(), entries_.end(), [](const Entry& e) {
    return !e.table && !e.finding.check_outcome &&
           e.finding.severity == Severity::kError;
  });
}

bool Report::HasFailedCheck() const {
  return std::any_of(entries_.begin(), entries_.end(), [](const Entry& e) {
    return !e.table && e.finding.check_outcome &&
           e.finding.severity == Severity::kError;
  });
}

std::string Report::Text(bool colour) const {
  size_t key_width = 0;
  for (const auto& [key, value] : settings_) {
    key_width = std::max(key_width, key.size());
  }
  std::string out;
  for (const Entry& entry : entries_) {
    if (entry.table) {
      out += "effective settings:\n";
      for (const auto& [key, value] : settings_) {
        absl::StrAppendFormat(&out, "    %-*s  %s\n", key_width, key, value);
      }
      continue;
    }
    const Finding& f = entry.finding;
    // Padded before the colour is added, since escape bytes would count towards the width. Seven
    // columns fit "warning"; "ok" gets five spaces.
    const std::string mark = absl::StrFormat("%-7s", SeverityName(f.severity));
    const std::string line =
        colour ? absl::StrCat(SeverityColour(f.severity), mark, "\033[0m")
               : mark;
    absl::StrAppendFormat(&out, "%s %-8s %s\n", line, f.area, f.message);
  }
  return out;
}

std::string Report::Json() const {
  std::vector<Severity> all;
  std::string findings;
  for (const Entry& entry : entries_) {
    if (entry.table) continue;
    const Finding& f = entry.finding;
    // Check outcomes count here too: a site that is down makes the document's status "error" even
    // where the exit status is 3.
    all.push_back(f.severity);
    if (!findings.empty()) findings += ",\n  ";
    findings += absl::StrCat("{\"area\": ", JsonString(f.area),
                             ", \"status\": \"", SeverityName(f.severity),
                             "\", \"message\": ", JsonString(f.message));
    // The name is quoted but the value is not, so it must already be valid JSON, such as 12, an
    // object or a string from JsonString.
    for (const auto& [name, json] : f.json) {
      absl::StrAppend(&findings, ", ", JsonString(name), ": ", json);
    }
    findings += "}";
  }
  std::string settings;
  for (const auto& [key, value] : settings_) {
    if (!settings.empty()) settings += ",\n  ";
    absl::StrAppend(&settings, JsonString(key), ": ", JsonString(value));
  }
  return absl::StrCat("{\"status\": \"", SeverityName(Worst(all)),
                      "\",\n\"settings\": {", settings,
                      "},\n\"findings\": [\n  ", findings, "]}\n");
}

}  // namespace monitor::doctor
