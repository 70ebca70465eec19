// The suggestion for an unknown key, on its own: the doctor's own test runs
// it only through whole configuration files.
#include "config_review.h"

#include <gtest/gtest.h>

#include <string>

namespace monitor::doctor {
namespace {

TEST(NearestKeyTest, SuggestsOnlyAKeyOfTheSameRecordThatIsClose) {
  struct Case {
    const char* record;
    const char* key;
    const char* nearest;  // "": no suggestion
  } cases[] = {
      // One byte added, dropped or changed, at every level.
      {"", "monitr", "monitor"},
      {"monitor", "os-check-enable", "os-check-enabled"},
      {"monitor.push.email", "pasword", "password"},
      {"monitor.checks[]", "respons", "response"},
      {"monitor.task", "memori-cron", "memory-cron"},
      // Letter case aside.
      {"", "Monitor", "monitor"},
      {"monitor.push", "TYPE", "type"},
      {"monitor.checks[]", "URI", "uri"},
      // A swap of two neighbours counts once: "task" allows one edit only.
      {"monitor", "tsak", "task"},
      {"monitor.push", "enabeld", "enabled"},
      {"monitor.task", "os-corn", "os-cron"},
      // Within a third of the known key's length: two edits of "interval",
      // not three.
      {"monitor.push", "intrvl", "interval"},
      {"monitor.push", "intvl", ""},
      // At least one edit, even for a key shorter than three letters.
      {"monitor.push.email", "t", "to"},
      // The nearest, not the first within reach: "alarm-content" comes first
      // and is four edits away, "alarm-cert-content" one.
      {"monitor.push.email", "alarm-crt-content", "alarm-cert-content"},
      // A key of another record, or like none, gets no guess.
      {"monitor", "Monitor", ""},
      {"monitor.push", "host", ""},
      {"monitor", "sys-number", ""},
      // Nor does a key under what is no record.
      {"monitor.sys-no", "sys-no", ""},
      {"nowhere", "monitor", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NearestKey(c.record, c.key), c.nearest)
        << "\"" << c.key << "\" in \"" << c.record << "\"";
  }
}

}  // namespace
}  // namespace monitor::doctor
