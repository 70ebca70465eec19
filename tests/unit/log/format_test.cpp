/*
 * Pins the exact text of log lines, console lines and values turned into text. The line tests pass
 * fixed instants and named time zones to FormatLine and compare whole strings, so a change in a
 * separator, offset or digit count shows up. AppendCallerPath and LineTimeFormatter are also
 * tested directly, the latter across a daylight saving change. The last test sends each kind of
 * value through ToText, including a type that is printable only through its own fmt formatter.
 */
#include "log/format.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "absl/status/status.h"
#include "log/log.h"

namespace monitor::log {
namespace {

// An unknown zone marks the test as failed but does not stop it, so one run reports every bad
// name. The named zones need a time zone database on the machine.
absl::TimeZone Zone(const char* name) {
  absl::TimeZone zone;
  EXPECT_TRUE(absl::LoadTimeZone(name, &zone)) << name;
  return zone;
}

// 2024-07-28 01:30:00.123 UTC.
const absl::Time kT = absl::FromUnixMillis(1722130200123);

// A line is time, level, caller and message, parted by tabs and ended by one line feed. The offset
// moves the date too: 01:30 UTC on 28 July is 21:30 on 27 July in New York, written with -0400.
TEST(LogLineTest, Layout) {
  struct Case {
    const char* zone;
    absl::Time t;
    Level level;
    const char* file;
    int line;
    std::string message;
    std::string want;
  } cases[] = {
      {"UTC", kT, Level::kInfo, "/work/src/core/startup.cpp", 42, "hello",
       "2024-07-28T01:30:00.123Z\tINFO\tcore/startup.cpp:42\thello\n"},
      {"Asia/Shanghai", kT, Level::kInfo, "/work/src/core/startup.cpp", 42,
       "hello",
       "2024-07-28T09:30:00.123+0800\tINFO\tcore/startup.cpp:42\thello\n"},
      {"America/New_York", kT, Level::kWarn, "checks/http_check.cpp", 7, "w",
       "2024-07-27T21:30:00.123-0400\tWARN\tchecks/http_check.cpp:7\tw\n"},
      {"Asia/Kolkata", kT, Level::kError, "a/b/c/d.cpp", 1000, "e",
       "2024-07-28T07:00:00.123+0530\tERROR\tc/d.cpp:1000\te\n"},
      {"Asia/Shanghai", kT, Level::kDebug, "main.cpp", 3, "d",
       "2024-07-28T09:30:00.123+0800\tDEBUG\tmain.cpp:3\td\n"},
      // A zero offset is written as "Z" (London in winter).
      {"Europe/London", absl::FromUnixMillis(1704067200000), Level::kInfo,
       "x/y.cpp", 1, "m", "2024-01-01T00:00:00.000Z\tINFO\tx/y.cpp:1\tm\n"},
      {"UTC", absl::FromUnixMillis(1722130200999), Level::kInfo, "x/y.cpp", 1,
       "m", "2024-07-28T01:30:00.999Z\tINFO\tx/y.cpp:1\tm\n"},
      // An empty message still has its tab.
      {"UTC", kT, Level::kInfo, "x/y.cpp", 9, "",
       "2024-07-28T01:30:00.123Z\tINFO\tx/y.cpp:9\t\n"},
      // Messages go out unchanged: line feeds, tabs, quotes, braces, percent
      // signs and full-width punctuation are not escaped or interpreted.
      {"UTC", kT, Level::kError, "x/y.cpp", 9,
       "验证失败[a]：\"b\"\n\tsecond {} %s %v\\",
       "2024-07-28T01:30:00.123Z\tERROR\tx/y.cpp:9\t验证失败[a]：\"b\"\n\t"
       "second {} %s %v\\\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatLine(c.t, Zone(c.zone), c.level, c.file, c.line, c.message),
              c.want)
        << c.zone << " " << c.message;
  }
}

// Both slash kinds separate components on any platform, and the output uses forward slashes. A
// path with a single separator is kept whole, so "/startup.cpp" keeps its leading slash.
TEST(LogLineTest, CallerIsLastTwoPathComponents) {
  struct Case {
    const char* file;
    const char* want;
  } cases[] = {
      {"/work/main/src/core/startup.cpp", "core/startup.cpp"},
      {"core/startup.cpp", "core/startup.cpp"},
      {"startup.cpp", "startup.cpp"},
      {"/startup.cpp", "/startup.cpp"},
      {"C:\\src\\core\\startup.cpp", "core/startup.cpp"},
      {"..\\src/core\\startup.cpp", "core/startup.cpp"},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string got;
    AppendCallerPath(c.file, &got);
    EXPECT_EQ(got, c.want) << c.file;
    // The same path goes through FormatLine, so the helper and the full line cannot drift apart.
    EXPECT_EQ(
        FormatLine(kT, absl::UTCTimeZone(), Level::kInfo, c.file, 5, ""),
        std::string("2024-07-28T01:30:00.123Z\tINFO\t") + c.want + ":5\t\n");
  }
}

TEST(LogLineTest, TimeFormatterFollowsSecondsAndOffsetChanges) {
  // New York springs forward at 2024-03-10 07:00:00 UTC.
  LineTimeFormatter f(Zone("America/New_York"));
  // At this instant the local clock goes from 01:59:59 at -0500 to 03:00:00 at -0400.
  const absl::Time jump = absl::FromUnixSeconds(1710054000);
  struct Step {
    absl::Time t;
    const char* want;
  } steps[] = {
      {jump - absl::Milliseconds(1), "2024-03-10T01:59:59.999-0500"},
      {jump - absl::Milliseconds(500), "2024-03-10T01:59:59.500-0500"},
      {jump, "2024-03-10T03:00:00.000-0400"},
      {jump + absl::Milliseconds(7), "2024-03-10T03:00:00.007-0400"},
      {jump - absl::Seconds(1), "2024-03-10T01:59:59.000-0500"},  // backwards
      {jump + absl::Microseconds(1999), "2024-03-10T03:00:00.001-0400"},
  };
  // One formatter serves all steps, so their order matters: text wrongly carried over from an
  // earlier call would show. The steps change only the milliseconds, cross the jump, go back over
  // it and return. The final 1999 microseconds are cut to 001 milliseconds.
  for (const Step& s : steps) EXPECT_EQ(f.Format(s.t), s.want);
}

TEST(LogLineTest, LevelTexts) {
  // Texts are not padded: INFO has four characters and ERROR five, and the tab after them
  // separates the fields.
  EXPECT_EQ(LevelText(Level::kDebug), "DEBUG");
  EXPECT_EQ(LevelText(Level::kInfo), "INFO");
  EXPECT_EQ(LevelText(Level::kWarn), "WARN");
  EXPECT_EQ(LevelText(Level::kError), "ERROR");
}

TEST(ConsoleLineTest, Layout) {
  // Console lines use slashes in the date and carry no milliseconds, offset or level, so the .123
  // of kT is dropped.
  EXPECT_EQ(FormatConsoleLine(kT, Zone("Asia/Shanghai"),
                              "Dialing Error: connection refused"),
            "2024/07/28 09:30:00 Dialing Error: connection refused\n");
  EXPECT_EQ(FormatConsoleLine(absl::FromUnixSeconds(1704157445),
                              absl::UTCTimeZone(), "x"),
            "2024/01/02 01:04:05 x\n");
}

struct Point {
  int x, y;
};

}  // namespace
}  // namespace monitor::log

// A specialization has to stand in fmt's namespace or one enclosing it, so monitor::log is closed
// above and reopened below. Parsing of the format spec is inherited from the string formatter;
// only format is replaced.
template <>
struct fmt::formatter<monitor::log::Point> : fmt::formatter<std::string> {
  auto format(const monitor::log::Point& p, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "({}, {})", p.x, p.y);
  }
};

namespace monitor::log {
namespace {

// A further derived class, to show that ToText handles exceptions by their base and not just the
// standard types.
class CustomError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

TEST(ToTextTest, EveryKindOfValue) {
  const std::string s = "text";
  const char* cstr = "c string";
  char buffer[] = "char array";
  EXPECT_EQ(ToText(s), "text");
  EXPECT_EQ(ToText(std::string_view("view")), "view");
  EXPECT_EQ(ToText(cstr), "c string");
  EXPECT_EQ(ToText(buffer), "char array");
  EXPECT_EQ(ToText("literal"), "literal");
  // Only the message is expected, without the status code's name.
  EXPECT_EQ(ToText(absl::UnavailableError("connection refused")),
            "connection refused");
  EXPECT_EQ(ToText(std::runtime_error("boom")), "boom");
  EXPECT_EQ(ToText(CustomError("custom")), "custom");
  // The reference extends the temporary's life to the end of the test. Its static type is
  // std::exception, so the text must come from the virtual what().
  const std::exception& as_base = CustomError("via base");
  EXPECT_EQ(ToText(as_base), "via base");
  EXPECT_EQ(ToText(42), "42");
  EXPECT_EQ(ToText(-1.5), "-1.5");
  EXPECT_EQ(ToText(true), "true");
  EXPECT_EQ(ToText('c'), "c");
  // Point has no conversion to a string, so this result depends on the formatter above.
  EXPECT_EQ(ToText(Point{1, 2}), "(1, 2)");
}

}  // namespace
}  // namespace monitor::log
