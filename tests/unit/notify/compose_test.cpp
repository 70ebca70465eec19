// Notice texts from templates, and the pass batch that collects them.
#include "notify/compose.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "absl/time/civil_time.h"
#include "base/time_format.h"
#include "check_entry.h"
#include "manual_clock.h"
#include "notify/batch.h"
#include "settings_of.h"

namespace monitor {
namespace {

using ::monitor::testing::SettingsOf;

using ::monitor::testing::Check;
using ::monitor::testing::CheckFields;
using ::monitor::testing::ManualClock;

// A fixed offset of 28,800 seconds east of UTC needs no time zone database and has no daylight
// saving, so the expected texts are the same on every host.
const absl::TimeZone kShanghai = absl::FixedTimeZone(8 * 3600);
// Must stay below kShanghai: objects at namespace scope in one file are initialised in order of
// definition, and this one reads the zone. The instant is 01:30:00 UTC.
const absl::Time kComposedAt =
    absl::FromCivil(absl::CivilSecond(2024, 7, 28, 9, 30, 0), kShanghai);

// The untyped check the notices below name, unless a test gives its own.
const CheckFields kSite = {.type = "", .no = "B-1", .uri = "https://a.test/x"};

// The search resumes behind each match: in "aaa" the match at index 0 becomes "b" and the scan
// goes on at index 2, where the single "a" left cannot match, giving "ba". An empty search text
// matches nothing and leaves the input as it was.
TEST(ReplaceAllTest, NonOverlappingFromTheLeft) {
  struct Case {
    std::string text, from, to, want;
  } cases[] = {
      {"aaa", "aa", "b", "ba"},
      {"{name}{name}", "{name}", "x", "xx"},
      {"no placeholder", "{name}", "x", "no placeholder"},
      {"", "{name}", "x", ""},
      {"keep", "", "x", "keep"},
      {"{na{name}me}", "{name}", "", "{name}"},  // not rescanned
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReplaceAll(c.text, c.from, c.to), c.want) << c.text;
  }
}

// The rows pin the order time, name, uri. A name of "see {uri}" gets its address filled in because
// the uri step is still to come, while "at {time}" keeps its braces because the time step is
// already over. Reordering the steps would change both results.
TEST(ComposeNoticeTest, PlaceholdersInOrderEachOverTheStepBefore) {
  struct Case {
    std::string tmpl;
    std::string name;
    std::string want;
  } cases[] = {
      {"{time} 站点[{name}]访问异常：{uri}", "官网",
       "2024-07-28 09:30:00 站点[官网]访问异常：https://a.test/x"},
      // Text a later step brings in is replaced by the later steps only.
      {"{name}", "see {uri}", "see https://a.test/x"},
      {"{name}", "at {time}", "at {time}"},
      {"{name} and {name}", "web", "web and web"},
      // Placeholders the kind does not know stay, also the certificate ones.
      {"{alarmInfo} {expireTime} {other}", "web",
       "{alarmInfo} {expireTime} {other}"},
      // Plain text: nothing is escaped for HTML.
      {"<b>{name}</b>", "a&b<c>", "<b>a&b<c></b>"},
      {"", "web", ""},
  };
  for (const Case& c : cases) {
    // The name is printed along with the template because several rows share the template "{name}"
    // and could not be told apart otherwise.
    EXPECT_EQ(
        ComposeNotice(c.tmpl, Check(c.name, kSite), kComposedAt, kShanghai),
        c.want)
        << c.tmpl << " / " << c.name;
  }
}

// One instant is written in two zones: 03:04:05 UTC is 11:04:05 eight hours further east. The
// single-digit month, day and time fields show the padding.
TEST(ComposeNoticeTest, TimeIsInTheGivenZoneZeroPadded) {
  const absl::Time t = absl::FromCivil(absl::CivilSecond(2025, 1, 2, 3, 4, 5),
                                       absl::UTCTimeZone());
  EXPECT_EQ(ComposeNotice("{time}", Check("x", kSite), t, absl::UTCTimeZone()),
            "2025-01-02 03:04:05");
  EXPECT_EQ(ComposeNotice("{time}", Check("x", kSite), t, kShanghai),
            "2025-01-02 11:04:05");
}

// The expiry is written in UTC with a "Z" even though kShanghai is passed: noon stays 12:00:00 and
// does not become 20:00:00. A certificate that could not be read has ZeroTime() as its expiry,
// which comes out as year 0001.
TEST(ComposeCertNoticeTest, ExpiryAndFindingAfterTheCommonPlaceholders) {
  const absl::Time not_after = absl::FromCivil(
      absl::CivilSecond(2025, 3, 1, 12, 0, 0), absl::UTCTimeZone());
  struct Case {
    std::string tmpl;
    std::string name;
    absl::Time expire;
    std::string info;
    std::string want;
  } cases[] = {
      {"[{name}] {uri} 到期 {expireTime}：{alarmInfo}", "官网", not_after,
       "证书即将过期",
       "[官网] https://a.test/x 到期 2025-03-01T12:00:00Z：证书即将过期"},
      {"{expireTime}|{alarmInfo}", "web", ZeroTime(),
       "Could not resolve host: a.test",
       "0001-01-01T00:00:00Z|Could not resolve host: a.test"},
      // A name brings in placeholders that later steps still replace...
      {"{name}", "{expireTime}/{alarmInfo}", not_after, "证书已过期",
       "2025-03-01T12:00:00Z/证书已过期"},
      // ...but the finding's text comes last and is kept as it is.
      {"{alarmInfo}", "web", not_after, "{name} {uri}", "{name} {uri}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ComposeCertNotice(c.tmpl, Check(c.name, kSite), kComposedAt,
                                kShanghai, c.expire, c.info),
              c.want)
        << c.tmpl;
  }
}

// The "<br>" is a terminator, not a separator, so two empty notices still leave two of them.
// Alarms leave the restore text untouched.
TEST(PassBatchTest, EveryNoticeEndsInBrEvenFromAnEmptyTemplate) {
  MonitorConfig monitor;
  ManualClock clock(kComposedAt);
  PassBatch batch = StartPassBatch(SettingsOf(monitor), clock);
  AddAlarmNotice(batch, Check("a", kSite));
  EXPECT_EQ(batch.alarmText, "<br>");
  AddAlarmNotice(batch, Check("b", kSite));
  EXPECT_EQ(batch.alarmText, "<br><br>");
  EXPECT_EQ(batch.restoreText, "");
}

// The comparison is exact: other letter case, a trailing space or an empty type yields no items.
// The three entries carry different numbers and addresses, so each item can be traced to the call
// that added it.
TEST(PassBatchTest, ItemsOnlyForPushTypeExactlyServer) {
  for (const char* type :
       {"server", "Server", "SERVER", "server ", "email", ""}) {
    MonitorConfig monitor;
    monitor.Push.Enabled = true;  // items go with the server route alone
    monitor.Push.Type = type;
    monitor.Push.Email.AlarmContent = "{name} down";
    monitor.Push.Email.RestoreContent = "{name} up";
    monitor.Push.Email.AlarmCertContent = "{name}: {alarmInfo}";
    ManualClock clock(kComposedAt);
    PassBatch batch = StartPassBatch(SettingsOf(monitor), clock);
    AddAlarmNotice(
        batch, Check("a", {.type = "", .no = "N-1", .uri = "https://a.test/"}));
    AddRestoreNotice(
        batch, Check("b", {.type = "", .no = "N-2", .uri = "https://b.test/"}));
    // Certificate alarms share the alarm text and the alarm items with ordinary alarms, in call
    // order, which is why N-3 is expected at index 1 below.
    AddCertAlarmNotice(
        batch, Check("c", {.type = "", .no = "N-3", .uri = "https://c.test/"}),
        ZeroTime(), "证书已过期");
    // The templates shape the texts whatever the push type.
    EXPECT_EQ(batch.alarmText, "a down<br>c: 证书已过期<br>") << type;
    EXPECT_EQ(batch.restoreText, "b up<br>") << type;
    // The conversion to std::string makes this compare characters; two plain char pointers would
    // compare addresses.
    const bool server = std::string(type) == "server";
    // The sizes are asserted, not just expected, because the indexing below would run past the end
    // of a shorter list.
    ASSERT_EQ(batch.alarmItems.size(), server ? 2u : 0u) << type;
    ASSERT_EQ(batch.restoreItems.size(), server ? 1u : 0u) << type;
    if (server) {
      EXPECT_EQ(batch.alarmItems[0].businessno(), "N-1");
      EXPECT_EQ(batch.alarmItems[0].businessname(), "a");
      EXPECT_EQ(batch.alarmItems[0].uri(), "https://a.test/");
      EXPECT_EQ(batch.alarmItems[1].businessno(), "N-3");
      EXPECT_EQ(batch.restoreItems[0].uri(), "https://b.test/");
    }
  }
}

TEST(PassBatchTest, EachNoticeReadsTheClockWhenComposed) {
  MonitorConfig monitor;
  monitor.Push.Email.AlarmContent = "{time}";
  // Declared before the batch, which goes on reading this same clock at each added notice, so the
  // clock is destroyed after it.
  ManualClock clock(kComposedAt);
  PassBatch batch = StartPassBatch(SettingsOf(monitor), clock, kShanghai);
  AddAlarmNotice(batch, Check("a", kSite));
  // 61 seconds carry into the minutes, so 09:30:00 becomes 09:31:01. A time taken once at the
  // start of the batch would show 09:30:00 twice.
  clock.Advance(absl::Seconds(61));
  AddAlarmNotice(batch, Check("b", kSite));
  EXPECT_EQ(batch.alarmText, "2024-07-28 09:30:00<br>2024-07-28 09:31:01<br>");
}

}  // namespace
}  // namespace monitor
