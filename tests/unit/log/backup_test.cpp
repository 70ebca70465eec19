/*
 * Checks how a backup's UTC time is written into its name and read back, and how a cleanup is
 * planned from a list of names and times. The tests create no files: PlanCleanup gets an in-memory
 * list, the fixed time kNow and both limits, and answers with names to remove and names to
 * compress. The naming tests pin BackupName and ParseBackupName as inverses, and the planning
 * tests build their input with BackupName.
 */
#include "log/backup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace monitor::log {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// 2024-07-28 01:30:00.123 UTC: 09:30:00.123 in a zone eight hours ahead.
const absl::Time kT = absl::FromUnixMillis(1722130200123);

TEST(BackupNameTest, UtcTimeWithHyphensAndMillis) {
  struct Case {
    const char* file;
    absl::Time t;
    const char* want;
  } cases[] = {
      {"app.log", kT, "app-2024-07-28T01-30-00.123.log"},
      {"app.log", absl::FromUnixMillis(1704067200000),
       "app-2024-01-01T00-00-00.000.log"},
      {"app.log", absl::FromUnixMillis(1704067200007),
       "app-2024-01-01T00-00-00.007.log"},
      // Sub-millisecond parts are cut, not rounded up.
      {"app.log", absl::FromUnixMillis(1704067200999) + absl::Microseconds(999),
       "app-2024-01-01T00-00-00.999.log"},
      {"server.v2.log", kT, "server.v2-2024-07-28T01-30-00.123.log"},
      {"noext", kT, "noext-2024-07-28T01-30-00.123"},
  };
  for (const Case& c : cases) EXPECT_EQ(BackupName(c.file, c.t), c.want);
}

TEST(BackupNameTest, Parse) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {
      {"app-2024-07-28T01-30-00.123.log", true},
      {"app-2024-07-28T01-30-00.123.log.gz", true},
      {"app-2024-02-29T23-59-59.999.log", true},  // leap day
      {"app.log", false},
      {"app-old.log", false},
      {"notes.txt", false},
      {"app-2024-07-28T01-30-00.123.log.gz.gz", false},
      {"app-2024-07-28T01-30-00.123.txt", false},
      {"app-2024-07-28T01-30-00.123.gz", false},
      {"other-2024-07-28T01-30-00.123.log", false},
      {"app2024-07-28T01-30-00.123.log", false},
      {"app-2024-07-28T01-30-00.log", false},
      {"app-2024-07-28T01-30-00.12.log", false},
      {"app-2024-07-28T01-30-00.1234.log", false},
      {"app-2024-07-28T01:30:00.123.log", false},
      {"app-2024-07-28 01-30-00.123.log", false},
      {"app-+024-07-28T01-30-00.123.log", false},
      {"app-2024-7-28T01-30-00.123.log", false},
      {"app-2024-13-28T01-30-00.123.log", false},
      {"app-2023-02-29T01-30-00.123.log", false},
      {"app-2024-07-32T01-30-00.123.log", false},
      {"app-2024-07-28T24-00-00.000.log", false},
      {"app-2024-07-28T01-60-00.000.log", false},
      {"app-2024-07-28T01-30-60.000.log", false},
      {"app-2024-07-28T01-30-00.123.log.tmp", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseBackupName("app.log", c.name).has_value(), c.ok) << c.name;
  }
  // The plain and the compressed name give the same instant, down to the 123 milliseconds. An
  // empty optional never equals a value, so a failed parse fails here too.
  EXPECT_EQ(ParseBackupName("app.log", "app-2024-07-28T01-30-00.123.log"), kT);
  EXPECT_EQ(ParseBackupName("app.log", "app-2024-07-28T01-30-00.123.log.gz"),
            kT);
}

TEST(BackupNameTest, RoundTrip) {
  // Whole milliseconds are the finest step a name can hold, so only such times survive the round
  // trip. The samples run from the epoch to 2099-12-31 23:59:59.999 UTC.
  for (int64_t ms : {0LL, 1722130200123LL, 4102444799999LL}) {
    const absl::Time t = absl::FromUnixMillis(ms);
    EXPECT_EQ(ParseBackupName("app.log", BackupName("app.log", t)), t) << ms;
  }
}

const absl::Time kNow = absl::FromUnixSeconds(1722130200);
// This is 720 hours. The hourly lists below reach back 92 hours at most, so only the count limit
// can remove their files.
const absl::Duration kMaxAge = absl::Hours(30 * 24);

// Backups made `hours` before kNow, one an hour.
std::vector<BackupFile> Hourly(int count, const char* suffix = "") {
  // The youngest backup comes first: index 0 is one hour old, index 89 is 90 hours old. Slicing
  // the list relies on this order.
  std::vector<BackupFile> out;
  for (int i = 1; i <= count; ++i) {
    const absl::Time t = kNow - absl::Hours(i);
    out.push_back({BackupName("app.log", t) + suffix, t});
  }
  return out;
}

std::vector<std::string> Names(const std::vector<BackupFile>& files) {
  std::vector<std::string> out;
  for (const BackupFile& f : files) out.push_back(f.name);
  return out;
}

TEST(PlanCleanupTest, KeepsTheNewestNinety) {
  std::vector<BackupFile> files = Hourly(92);
  // Copied before the reversal, while the first 90 entries are still hours 1 to 90.
  std::vector<BackupFile> newest(files.begin(), files.begin() + 90);
  std::reverse(files.begin(), files.end());  // listing order does not matter
  const CleanupPlan plan = PlanCleanup(files, kNow, 90, kMaxAge);
  EXPECT_THAT(plan.remove,
              UnorderedElementsAreArray(
                  {BackupName("app.log", kNow - absl::Hours(91)),
                   BackupName("app.log", kNow - absl::Hours(92))}));
  EXPECT_THAT(plan.compress, UnorderedElementsAreArray(Names(newest)));
}

TEST(PlanCleanupTest, NinetyOrFewerAreAllKept) {
  const CleanupPlan plan = PlanCleanup(Hourly(90, ".gz"), kNow, 90, kMaxAge);
  EXPECT_THAT(plan.remove, IsEmpty());
  EXPECT_THAT(plan.compress, IsEmpty());  // already compressed
}

TEST(PlanCleanupTest, CompressedAndPlainOfOneBackupCountOnce) {
  // 90 distinct backups, the oldest present both plain and compressed.
  std::vector<BackupFile> files = Hourly(90, ".gz");
  const BackupFile twin{BackupName("app.log", kNow - absl::Hours(90)),
                        kNow - absl::Hours(90)};
  files.push_back(twin);
  CleanupPlan plan = PlanCleanup(files, kNow, 90, kMaxAge);
  EXPECT_THAT(plan.remove, IsEmpty());
  // The plain twin is listed although its .gz exists, so having a compressed form does not exempt
  // a plain file from compression.
  EXPECT_THAT(plan.compress, ElementsAre(twin.name));

  // One more distinct backup, older still, is the 91st and goes.
  const absl::Time older = kNow - absl::Hours(91);
  files.push_back({BackupName("app.log", older), older});
  // The list now has 92 files under 91 distinct backups. The removed one is plain as well, yet
  // must not appear in compress.
  plan = PlanCleanup(files, kNow, 90, kMaxAge);
  EXPECT_THAT(plan.remove, ElementsAre(BackupName("app.log", older)));
  EXPECT_THAT(plan.compress, ElementsAre(twin.name));
}

TEST(PlanCleanupTest, EverythingAfterTheNinetyFirstInTheWalkGoes) {
  // With 91 distinct names, the walk passes the limit at the 91st; a file
  // after it is removed even if it shares a name kept earlier.
  std::vector<BackupFile> files = Hourly(91, ".gz");
  const absl::Time oldest = kNow - absl::Hours(91);
  files.push_back({BackupName("app.log", oldest), oldest});
  const CleanupPlan plan = PlanCleanup(files, kNow, 90, kMaxAge);
  // Both files of hour 91 go, whichever of them the walk meets first.
  EXPECT_THAT(plan.remove, UnorderedElementsAreArray(
                               {BackupName("app.log", oldest),
                                BackupName("app.log", oldest) + ".gz"}));
}

TEST(PlanCleanupTest, AgeByTheTimeInTheName) {
  struct Case {
    absl::Duration age;
    bool removed;
  } cases[] = {
      {absl::Hours(31 * 24), true},
      {kMaxAge + absl::Milliseconds(1), true},
      {kMaxAge, false},  // exactly 30 days is not more than 30 days
      {absl::Hours(29 * 24), false},
      {absl::Hours(-1), false},  // a name in the future
  };
  for (const Case& c : cases) {
    const absl::Time t = kNow - c.age;
    // Two files are far below the count limit, so age alone decides. The pair goes or stays
    // together; when it stays, only the plain file needs compressing.
    std::vector<BackupFile> files = {{BackupName("app.log", t), t},
                                     {BackupName("app.log", t) + ".gz", t}};
    const CleanupPlan plan = PlanCleanup(files, kNow, 90, kMaxAge);
    EXPECT_EQ(plan.remove.size(), c.removed ? 2u : 0u) << c.age;
    EXPECT_EQ(plan.compress.size(), c.removed ? 0u : 1u) << c.age;
  }
}

TEST(PlanCleanupTest, CountFirstThenAge) {
  // 95 backups a day apart: five go for the count, then those over 30 days.
  std::vector<BackupFile> files;
  for (int day = 1; day <= 95; ++day) {
    // The extra minute keeps every backup off the exact limit. Day 30 is 29 days, 23 hours and 59
    // minutes old and stays; day 31 is past 30 days and goes. The count takes days 91 to 95 and
    // age takes days 31 to 90, so 65 are removed and 30 remain.
    const absl::Time t = kNow - absl::Hours(24 * day) + absl::Minutes(1);
    files.push_back({BackupName("app.log", t), t});
  }
  const CleanupPlan plan = PlanCleanup(files, kNow, 90, kMaxAge);
  EXPECT_EQ(plan.remove.size(), 95u - 30u);
  EXPECT_EQ(plan.compress.size(), 30u);
}

}  // namespace
}  // namespace monitor::log
