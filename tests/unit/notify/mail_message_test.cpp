/*
 * Checks the plain string steps that turn mail settings and a notice text into what an SMTP
 * session needs: the recipient list, the sender's display name, the message with its header, and
 * the server address. None of them trims, validates or rejects its input, so odd values come
 * through as written.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "notify/mail.h"

namespace monitor {
namespace {

using ::testing::ElementsAreArray;

// The number of pieces is the number of commas plus one: ",," gives three empty pieces and ""
// gives one.
TEST(SplitRecipientsTest, SplitsAtEveryCommaKeepingBlanksAndEmptyPieces) {
  const struct {
    std::string to;
    std::vector<std::string> want;
  } cases[] = {
      {"ops@example.com", {"ops@example.com"}},
      {"a@example.com,b@example.com", {"a@example.com", "b@example.com"}},
      {"a@example.com, b@example.com", {"a@example.com", " b@example.com"}},
      {" a@example.com ", {" a@example.com "}},
      {"", {""}},
      {"a@example.com,", {"a@example.com", ""}},
      {",,", {"", "", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(SplitRecipients(c.to), ElementsAreArray(c.want)) << c.to;
  }
}

TEST(MailDisplayNameTest, NameOrLocalPartOfFrom) {
  const struct {
    std::string from_name, from, want;
  } cases[] = {
      {"监控中心", "alarm@example.com", "监控中心"},
      {"", "alarm@example.com", "alarm"},
      {"", "alarm", "alarm"},
      {"", "a@b@example.com", "a"},
      {"", "@example.com", ""},
      {"", "", ""},
      {" ", "alarm@example.com", " "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MailDisplayName(c.from_name, c.from), c.want)
        << "[" << c.from_name << "] " << c.from;
  }
}

// The recipient text goes into the To field unsplit, with its trailing comma. The bare \n and the
// line starting with a dot stay as they are, because DotStuff deals with both.
TEST(BuildMailMessageTest, FourFieldsEmptyLineAndTheBodyUnchanged) {
  EXPECT_EQ(BuildMailMessage("alarm", "alarm@example.com",
                             "a@example.com, b@example.com,",
                             "告警：站点不可达", "<p>one</p>\n.two\r\nthree"),
            "From: alarm<alarm@example.com>\r\n"
            "To: a@example.com, b@example.com,\r\n"
            "Subject: 告警：站点不可达\r\n"
            "Content-Type: text/html; charset=UTF-8\r\n"
            "\r\n"
            "<p>one</p>\n.two\r\nthree");
}

TEST(BuildMailMessageTest, EmptyValuesKeepTheirFields) {
  EXPECT_EQ(BuildMailMessage("", "", "", "", ""),
            "From: <>\r\nTo: \r\nSubject: \r\n"
            "Content-Type: text/html; charset=UTF-8\r\n\r\n");
}

// The port is printed without a range check, so -1 gives "h:-1".
TEST(MailServerAddressTest, HostColonPortInDecimal) {
  EXPECT_EQ(MailServerAddress("smtp.example.com", 465), "smtp.example.com:465");
  EXPECT_EQ(MailServerAddress("", 0), ":0");
  EXPECT_EQ(MailServerAddress("::1", 465), "::1:465");
  EXPECT_EQ(MailServerAddress("h", -1), "h:-1");
}

}  // namespace
}  // namespace monitor
