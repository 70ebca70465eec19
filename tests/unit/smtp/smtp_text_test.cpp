/*
 * Checks the text handling of the mail client without a connection: ending and escaping a message
 * body, the initial response of a PLAIN login, cutting a byte stream into server replies, and
 * reading the extensions out of an EHLO reply. The tests are mostly tables of input and expected
 * output and share no state. Reply parsing goes through a helper that feeds the parser in pieces
 * of a chosen size, so the same streams can be tried with different breaks.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "smtp/smtp.h"

namespace monitor {
namespace {

// Both \n and \r\n end a line and come out as \r\n, and a last line without an end gets one. A \r
// inside a line is kept and starts no new line, so the dot in "a\r.b" is not doubled; a single \r
// at the very end is taken as part of the line end. An empty message gives just the end marker.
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
  // The lengths are given because the text holds NUL bytes, at which a plain literal would be cut
  // off: 1 + 17 + 1 + 6 = 25 for the first row. The Chinese characters take three bytes each in
  // UTF-8, hence 14. The host, the last field, does not appear in the response.
  const struct {
    PlainAuth auth;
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

// The replies a stream gives, then how it ends: "" while more may come, or
// the error's message.
struct ParsedStream {
  std::vector<std::string> replies;  // "code|text"
  std::string end;
};

// `piece` must be above 0, or the loop would not advance. Replies are drained after each piece,
// and the first error ends the run, keeping the replies that came before it.
ParsedStream ParseInPieces(const std::string& stream, size_t piece) {
  SmtpReplyParser parser;
  ParsedStream parsed;
  for (size_t at = 0; at < stream.size(); at += piece) {
    parser.Add(std::string_view(stream).substr(at, piece));
    for (;;) {
      auto reply = parser.Next();
      if (!reply.ok()) {
        parsed.end = std::string(reply.status().message());
        return parsed;
      }
      // An empty optional is not an error: the parser needs more bytes, so the next piece is
      // added.
      if (!*reply) break;
      parsed.replies.push_back(absl::StrCat((*reply)->code, "|", (*reply)->text));
    }
  }
  return parsed;
}

TEST(SmtpReplyParserTest, RepliesComeOutTheSameWholeOrByteByByte) {
  const std::string long_line = "250 " + std::string(64 * 1024, 'x') + "\r\n";
  // A reply may span lines, joined by \n in its text, and comes out only after its last line, so a
  // stream that breaks off gives no error. The size limit covers the whole reply: lines of 40 KiB
  // and 30 KiB are each below 64 KiB but together too long. Control bytes are escaped in the error
  // message.
  const struct {
    std::string stream;
    std::vector<std::string> replies;
    std::string end;
  } cases[] = {
      {"220 ready\r\n", {"220|ready"}, ""},
      {"220\r\n250 ok\n", {"220|", "250|ok"}, ""},
      {"250-mx\r\n250-SIZE 10\r\n250 AUTH PLAIN\r\n",
       {"250|mx\nSIZE 10\nAUTH PLAIN"}, ""},
      {"250-mx\r\n250-more", {}, ""},
      {"250 ok\r\n25", {"250|ok"}, ""},
      {"250 ok\r\nhello\r\n", {"250|ok"}, "malformed reply: hello"},
      {"050 zero\r\n", {}, "malformed reply: 050 zero"},
      {"250x\r\n", {}, "malformed reply: 250x"},
      {"25\r\n", {}, "malformed reply: 25"},
      {"\r\n", {}, "malformed reply: "},
      {"250-a\r\n\x01\r\n", {}, "malformed reply: \\x01"},
      {long_line, {}, "reply too long"},
      {long_line.substr(0, 64 * 1024 + 10), {}, "reply too long"},
      {"250-" + std::string(40 * 1024, 'a') + "\r\n250 " +
           std::string(30 * 1024, 'b') + "\r\n",
       {}, "reply too long"},
  };
  for (const auto& c : cases) {
    // One byte at a time puts a break inside codes and between \r and \n; 7 makes the breaks fall
    // at changing places within the lines.
    for (size_t piece : {c.stream.size(), size_t{1}, size_t{7}}) {
      const ParsedStream parsed = ParseInPieces(c.stream, piece);
      const std::string shown = absl::CHexEscape(c.stream.substr(0, 40));
      EXPECT_EQ(parsed.replies, c.replies) << shown << " in pieces of " << piece;
      EXPECT_EQ(parsed.end, c.end) << shown << " in pieces of " << piece;
    }
  }
}

TEST(EhloExtensionsTest, KeywordsUpperCasedWithTheirParameters) {
  // The first line is the server's greeting and is skipped, so a reply with nothing else gives an
  // empty map. Only the keyword is upper-cased; its parameters stay as sent.
  const std::map<std::string, std::string> want = {
      {"8BITMIME", ""}, {"AUTH", "PLAIN LOGIN"}, {"SIZE", "10 20"}};
  EXPECT_EQ(EhloExtensions("mx.example.com greets you\nauth PLAIN LOGIN\n"
                           "SIZE 10 20\n8bitmime"),
            want);
  EXPECT_TRUE(EhloExtensions("mx.example.com").empty());
}

}  // namespace
}  // namespace monitor
