// What a mail server sends, on the reply parser and the EHLO extension list:
// the first byte sets the size of the pieces the rest arrives in. Replies
// read in pieces must be exactly the replies read whole, and the message
// encoding must end every line with CR LF.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "smtp/smtp.h"

namespace {

// The replies, then how the stream ended: "" while more may come, or the
// error.
std::vector<std::string> Parse(std::string_view stream, size_t piece) {
  monitor::SmtpReplyParser parser;
  std::vector<std::string> outcome;
  for (size_t at = 0; at < stream.size(); at += piece) {
    parser.Add(stream.substr(at, piece));
    for (;;) {
      auto reply = parser.Next();
      if (!reply.ok()) {
        outcome.emplace_back(reply.status().message());
        return outcome;
      }
      if (!*reply) break;
      const monitor::SmtpReply& r = **reply;
      if (r.code < 100 || r.code > 999) std::abort();
      if (r.text.size() > monitor::SmtpReplyParser::kMaxReplySize) std::abort();
      monitor::EhloExtensions(r.text);
      outcome.push_back(std::to_string(r.code) + " " + r.text);
    }
  }
  outcome.emplace_back();
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = data[0] % 64 + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1),
                                size - 1);
  if (Parse(stream, piece) != Parse(stream, stream.size() + 1)) std::abort();

  const std::string stuffed = monitor::DotStuff(stream);
  if (stuffed.size() < 3 || stuffed.compare(stuffed.size() - 3, 3, ".\r\n") != 0) {
    std::abort();
  }
  for (size_t i = stuffed.find('\n'); i != std::string::npos;
       i = stuffed.find('\n', i + 1)) {
    if (i == 0 || stuffed[i - 1] != '\r') std::abort();
  }
  return 0;
}
