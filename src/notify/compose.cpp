/*
 * Builds notice texts by literal substitution, each step scanning the whole text so far and
 * handing a new string to the next. The certificate notice starts from the finished plain notice
 * and fills in its own two placeholders.
 */
#include "notify/compose.h"

#include "base/time_format.h"

namespace monitor {

std::string ReplaceAll(std::string_view text, std::string_view from,
                       std::string_view to) {
  // An empty `from` would match at every position without moving `pos` on, so the loop below would
  // never end.
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  // The search resumes after the match in `text`, so inserted text is not searched again: "aa" to
  // "b" turns "aaa" into "ba".
  for (size_t hit; (hit = text.find(from, pos)) != std::string_view::npos;
       pos = hit + from.size()) {
    out.append(text.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(text.substr(pos));
  return out;
}

std::string ComposeNotice(std::string_view tmpl,
                          const MonitorChecksConfig& check,
                          absl::Time composed_at, absl::TimeZone zone) {
  std::string text =
      ReplaceAll(tmpl, "{time}", FormatNoticeTime(composed_at, zone));
  text = ReplaceAll(text, "{name}", check.Name);
  return ReplaceAll(text, "{uri}", check.Uri);
}

std::string ComposeCertNotice(std::string_view tmpl,
                              const MonitorChecksConfig& check,
                              absl::Time composed_at, absl::TimeZone zone,
                              absl::Time expire_time,
                              std::string_view alarm_info) {
  std::string text = ComposeNotice(tmpl, check, composed_at, zone);
  text = ReplaceAll(text, "{expireTime}",
                    FormatRfc3339Seconds(expire_time, absl::UTCTimeZone()));
  return ReplaceAll(text, "{alarmInfo}", alarm_info);
}

}  // namespace monitor
