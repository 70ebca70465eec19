// The pure helpers of the Windows layer; built and run on Linux and, in the
// cross-build, under wine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/windows/win_text.h"

namespace monitor::platform::win {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(Utf16Test, RoundTripsChineseAndAstralText) {
  const std::string text = "D:\\监控客户端\\日志 😀 x";
  const std::u16string wide = Utf8ToUtf16(text);
  EXPECT_EQ(wide.substr(0, 6), u"D:\\监控客");
  // The emoji needs a surrogate pair.
  EXPECT_EQ(wide.size(), 3 + 5 + 3 + 1 + 2 + 2);
  EXPECT_EQ(Utf16ToUtf8(wide), text);
}

TEST(Utf16Test, MalformedInputBecomesReplacementCharacter) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  const Case cases[] = {
      {"a\xFF"
       "b",
       u"a\uFFFDb"},                            // a byte that starts nothing
      {"\xE7\x9B", u"\uFFFD\uFFFD"},            // cut off: each byte replaced
      {"\xC0\xAF", u"\uFFFD\uFFFD"},            // overlong '/'
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
  }
  const char16_t lone[] = {u'a', 0xD800, u'b', 0};
  EXPECT_EQ(Utf16ToUtf8(lone),
            "a\xEF\xBF\xBD"
            "b");
}

// A console gets text in the pieces it was written in; a character cut
// between two writes must still come out whole.
TEST(Utf8StreamDecoderTest, JoinsCharactersSplitAcrossWrites) {
  const struct {
    std::vector<std::string> pieces;
    std::u16string utf16;
  } cases[] = {
      {{"版本号：0.1.0\n"}, u"版本号：0.1.0\n"},
      // "版" is E7 89 88: cut after one and after two bytes.
      {{"\xE7", "\x89\x88本"}, u"版本"},
      {{"a\xE7\x89", "\x88"}, u"a版"},
      // A four-byte character in three pieces.
      {{"\xF0\x9F", "\x98", "\x80!"}, u"\U0001F600!"},
      // The rest never comes: the cut bytes are malformed (one U+FFFD each),
      // and what follows is not swallowed.
      {{"\xE7\x89", "x"}, u"\uFFFD\uFFFDx"},
      // A stray continuation byte is not held back.
      {{"x\x89", "y"}, u"x\uFFFDy"},
  };
  for (const auto& c : cases) {
    Utf8StreamDecoder decoder;
    std::u16string out;
    for (const std::string& piece : c.pieces) out += decoder.Decode(piece);
    EXPECT_EQ(out, c.utf16) << c.pieces.front();
  }
}

TEST(Utf8StreamDecoderTest, HoldsOnlyTheCutOffTail) {
  Utf8StreamDecoder decoder;
  EXPECT_EQ(decoder.Decode("日\xE5"), u"日");
  EXPECT_EQ(decoder.Decode("\xBF\x97\n"), u"志\n");
  EXPECT_EQ(decoder.Decode(""), u"");
}

TEST(QuoteArgumentTest, QuotesOnlyWhatTheParserWouldSplitOrUnquote) {
  struct Case {
    std::string arg;
    std::string quoted;
  };
  const Case cases[] = {
      {R"(C:\agent\monitor-client.exe)", R"(C:\agent\monitor-client.exe)"},
      {R"(C:\Program Files\监控\monitor-client.exe)",
       R"("C:\Program Files\监控\monitor-client.exe")"},
      {"", R"("")"},
      {"a\tb", "\"a\tb\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(C:\dir with blank\)", R"("C:\dir with blank\\")"},
      {R"(\\server\share)", R"(\\server\share)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuoteArgument(c.arg), c.quoted) << c.arg;
  }
}

TEST(MultiStringTest, BuildsAndParsesTheRegistryForm) {
  auto built = BuildMultiString({"TOLMIR_MONITOR_CLIENT_PATH=D:\\监控", "B=1"});
  ASSERT_TRUE(built.ok()) << built.status();
  EXPECT_EQ(*built,
            std::u16string(u"TOLMIR_MONITOR_CLIENT_PATH=D:\\监控\0B=1\0\0",
                           29 + 3 + 1 + 3 + 1 + 1));
  EXPECT_THAT(ParseMultiString(*built),
              ElementsAre("TOLMIR_MONITOR_CLIENT_PATH=D:\\监控", "B=1"));

  auto empty_value = BuildMultiString({"TOLMIR_MONITOR_CLIENT_PATH="});
  ASSERT_TRUE(empty_value.ok());
  EXPECT_THAT(ParseMultiString(*empty_value),
              ElementsAre("TOLMIR_MONITOR_CLIENT_PATH="));
}

TEST(MultiStringTest, RefusesEntriesThatWouldEndTheList) {
  EXPECT_FALSE(BuildMultiString({"A=1", ""}).ok());
  EXPECT_FALSE(BuildMultiString({std::string("A=\0x", 4)}).ok());
}

TEST(MultiStringTest, ParsesDataWithoutTerminator) {
  EXPECT_THAT(ParseMultiString(u"A=1"), ElementsAre("A=1"));
  EXPECT_THAT(ParseMultiString(std::u16string(u"\0A=1\0", 5)), IsEmpty());
}

TEST(StopWaitLimitTest, ReadsMillisecondsOrFallsBackToTwentySeconds) {
  struct Case {
    std::optional<std::string> value;
    absl::Duration limit;
  };
  const Case cases[] = {
      {"5000", absl::Milliseconds(5100)},
      {"0", absl::Milliseconds(100)},
      {std::nullopt, absl::Milliseconds(20100)},
      {"", absl::Milliseconds(20100)},
      {"5s", absl::Milliseconds(20100)},
      {" 5000", absl::Milliseconds(20100)},
      {"-5", absl::Milliseconds(20100)},
      {"99999999999999999999", absl::Milliseconds(20100)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StopWaitLimit(c.value), c.limit) << c.value.value_or("(none)");
  }
}

TEST(SystemErrorTextTest, TrimsLineEndsAndNamesCodesWithoutText) {
  EXPECT_EQ(SystemErrorText(5, u"拒绝访问。\r\n"), "拒绝访问。");
  EXPECT_EQ(
      SystemErrorText(2, u"The system cannot find the file specified. \r\n"),
      "The system cannot find the file specified.");
  EXPECT_EQ(SystemErrorText(1234, u""), "system error 1234");
  EXPECT_EQ(SystemErrorText(1234, u"\r\n"), "system error 1234");
}

TEST(LoadEstimateTest, ConvergesToASteadyQueueAtEachPace) {
  LoadEstimate load;
  EXPECT_EQ(load.load1(), 0);
  load.AddSample(2);
  // After one sample each average moved by its own factor 1 - e^(-5/period).
  EXPECT_NEAR(load.load1(), 2 * (1 - std::exp(-5.0 / 60)), 1e-12);
  EXPECT_NEAR(load.load5(), 2 * (1 - std::exp(-5.0 / 300)), 1e-12);
  EXPECT_NEAR(load.load15(), 2 * (1 - std::exp(-5.0 / 900)), 1e-12);
  EXPECT_GT(load.load1(), load.load5());
  EXPECT_GT(load.load5(), load.load15());
  // One minute of samples (12) brings the 1-minute average to 1 - 1/e of
  // the way.
  LoadEstimate minute;
  for (int i = 0; i < 12; ++i) minute.AddSample(1);
  EXPECT_NEAR(minute.load1(), 1 - std::exp(-1.0), 1e-9);
  for (int i = 0; i < 12 * 120; ++i) minute.AddSample(1);
  EXPECT_NEAR(minute.load15(), 1, 1e-3);
}

}  // namespace
}  // namespace monitor::platform::win
