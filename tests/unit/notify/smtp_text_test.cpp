/*
 * Checks the two texts an SMTP client has to encode itself: the message body as sent after DATA,
 * and the first response of AUTH PLAIN.
 */
#include <gtest/gtest.h>

#include <string>

#include "absl/strings/escaping.h"
#include "notify/smtp.h"

namespace monitor {
namespace {

// A line starts only after \n, so the dot in "a\r.b" is not doubled. A lone \r inside a line is
// kept, while one at the very end is completed to \r\n.
TEST(DotStuffTest, CrLfLineEndsDoubledLeadingDotsAndTheEndMarker) {
  const struct {
    std::string message, want;
  } cases[] = {
      {"", ".\r\n"},
      {"a", "a\r\n.\r\n"},
      {"a\r\n", "a\r\n.\r\n"},
      {"a\nb", "a\r\nb\r\n.\r\n"},
      {"a\n\n", "a\r\n\r\n.\r\n"},
      {".a\n", "..a\r\n.\r\n"},
      {"a\n.\nb", "a\r\n..\r\nb\r\n.\r\n"},
      {"a\r\n.b\r\n..c", "a\r\n..b\r\n...c\r\n.\r\n"},
      {"x.y\n", "x.y\r\n.\r\n"},
      {"a\r", "a\r\n.\r\n"},
      {"a\rb", "a\rb\r\n.\r\n"},
      {"a\r.b", "a\r.b\r\n.\r\n"},
      {"a\r\r\n", "a\r\r\n.\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DotStuff(c.message), c.want) << absl::CHexEscape(c.message);
  }
}

TEST(PlainInitialResponseTest, IdentityUserAndPasswordSeparatedByNul) {
  const struct {
    PlainAuth auth;
    // Built with explicit lengths, as a string literal would otherwise end at its first NUL: 1 +
    // 17 + 1 + 6 = 25 bytes in the first row.
    std::string want_plain;
  } cases[] = {
      {{"", "alarm@example.com", "s3cret", "smtp.example.com"},
       std::string("\0alarm@example.com\0s3cret", 25)},
      {{"admin", "u", "", "h"}, std::string("admin\0u\0", 8)},
      {{"", "用户", "密码", "h"}, std::string("\0用户\0密码", 14)},
  };
  for (const auto& c : cases) {
    std::string plain;
    ASSERT_TRUE(absl::Base64Unescape(PlainInitialResponse(c.auth), &plain));
    EXPECT_EQ(plain, c.want_plain) << c.auth.username;
  }
  EXPECT_EQ(PlainInitialResponse({"", "user", "pass", "h"}),
            "AHVzZXIAcGFzcw==");
}

}  // namespace
}  // namespace monitor
