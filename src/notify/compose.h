// Notice texts: a template with its placeholders replaced. Pure functions,
// safe for concurrent use.
//
// The placeholders are replaced one after another, each over the result of
// the step before: "{time}", "{name}", "{uri}", then (certificate notices
// only) "{expireTime}" and "{alarmInfo}". Text brought in by one step is
// therefore seen by the later steps but not by the earlier ones: a check
// name holding "{uri}" shows the URI, one holding "{time}" keeps that text.
// Nothing is escaped for HTML; placeholders a kind does not know stay as
// they are.
#ifndef MONITOR_NOTIFY_COMPOSE_H_
#define MONITOR_NOTIFY_COMPOSE_H_

#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "config/config.h"

namespace monitor {

// Every non-overlapping occurrence of `from` in `text`, found from left to
// right, replaced by `to`. An empty `from` leaves the text unchanged.
std::string ReplaceAll(std::string_view text, std::string_view from,
                       std::string_view to);

// An alarm or restore notice: "{time}" is `composed_at` in `zone` as
// YYYY-MM-DD HH:MM:SS, "{name}" and "{uri}" the check's.
std::string ComposeNotice(std::string_view tmpl,
                          const MonitorChecksConfig& check,
                          absl::Time composed_at, absl::TimeZone zone);

// A certificate alarm notice: as above, then "{expireTime}" as RFC 3339 in
// UTC to the second (the zero time prints 0001-01-01T00:00:00Z) and
// "{alarmInfo}" as `alarm_info`.
std::string ComposeCertNotice(std::string_view tmpl,
                              const MonitorChecksConfig& check,
                              absl::Time composed_at, absl::TimeZone zone,
                              absl::Time expire_time,
                              std::string_view alarm_info);

}  // namespace monitor

#endif  // MONITOR_NOTIFY_COMPOSE_H_
