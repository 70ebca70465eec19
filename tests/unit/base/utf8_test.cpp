#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "api/service.pb.h"

namespace monitor {
namespace {

// Whether a proto3 message carrying `text` in a string field parses again:
// what a receiver of the report does.
bool ParsesInAMessage(const std::string& text) {
  service::MonitorCurrentDiskInfo entry;
  entry.set_mountpoint(text);
  std::string wire;
  entry.SerializeToString(&wire);
  service::MonitorCurrentDiskInfo back;
  return back.ParseFromString(wire) && back.mountpoint() == text;
}

#define R "\xEF\xBF\xBD"  // U+FFFD

TEST(ReplaceInvalidUtf8Test, KeepsValidSequencesAndReplacesMaximalSubparts) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"empty", "", ""},
      {"ascii", "/var/lib/docker", "/var/lib/docker"},
      {"cjk", "/mnt/数据盘", "/mnt/数据盘"},
      {"each length at its bounds",
       "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"
       "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
       "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"
       "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      {"emoji", "eth-\xF0\x9F\x98\x80", "eth-\xF0\x9F\x98\x80"},
      {"lone continuation bytes",
       "a\x80\xBF"
       "b",
       "a" R R "b"},
      {"bytes that start nothing", "\xC0\xC1\xF5\xF8\xFE\xFF", R R R R R R},
      {"two-byte overlong", "\xC0\xAF", R R},
      {"three-byte overlong", "\xE0\x80\xAF", R R R},
      {"four-byte overlong", "\xF0\x8F\xBF\xBF", R R R R},
      {"surrogate", "\xED\xA0\x80", R R R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R R R R},
      {"cut short at the end", "x\xE6\x95", "x" R},
      {"cut short by ascii", "\xF0\x9F\x98x", R "x"},
      {"cut short by a new lead", "\xE6\xE6\x95\xB0", R "\xE6\x95\xB0"},
      {"mixed", "/mnt/\xFF数据\xE6\x95/\xC3\xA9t\xC3",
       "/mnt/" R "数据" R "/\xC3\xA9t" R},
      // The Unicode Standard's own example of maximal subparts.
      {"standard example",
       "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" R R R "b" R "c" R R "d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = ReplaceInvalidUtf8(c.in);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(ParsesInAMessage(got));
    // Valid text is what a message carries as it is; the rest is refused.
    EXPECT_EQ(ParsesInAMessage(c.in), c.in == c.want);
  }
}

#undef R

}  // namespace
}  // namespace monitor
