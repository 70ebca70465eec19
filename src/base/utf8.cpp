#include "base/utf8.h"

#include <cstddef>

namespace monitor {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// What a lead byte starts: the sequence's length and the range its second
// byte must lie in (the Unicode Standard's table of well-formed UTF-8 byte
// sequences); the later bytes are all 80..BF. Length 0: no lead byte.
struct Lead {
  size_t length;
  unsigned char low;
  unsigned char high;
};

Lead LeadOf(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};  // below: overlong
  if (b == 0xED) return {3, 0x80, 0x9F};  // above: surrogates
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};  // below: overlong
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};  // above: beyond U+10FFFF
  return {0, 0, 0};
}

}  // namespace

std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out += text[i++];
      continue;
    }
    const Lead lead = LeadOf(b);
    // How many bytes from i form the start of a well-formed sequence.
    size_t good = lead.length == 0 ? 0 : 1;
    while (good > 0 && good < lead.length && i + good < text.size()) {
      const auto c = static_cast<unsigned char>(text[i + good]);
      const bool fits =
          good == 1 ? c >= lead.low && c <= lead.high : c >= 0x80 && c <= 0xBF;
      if (!fits) break;
      ++good;
    }
    if (good > 0 && good == lead.length) {
      out.append(text.substr(i, good));
    } else {
      // The maximal subpart, or the one byte that starts nothing.
      out.append(kReplacement);
      good = good == 0 ? 1 : good;
    }
    i += good;
  }
  return out;
}

}  // namespace monitor
