/*
 * Text and number helpers that work on their arguments and make no Win32 calls. The converters
 * between UTF-8 and UTF-16 never reject input: what is malformed becomes U+FFFD. The stream
 * decoder builds on them and carries an unfinished sequence from one piece to the next, and the
 * multi-string and error text functions use them for their output. Only the decoder and the load
 * estimate keep state between calls.
 */
#include "platform/windows/win_text.h"

#include <charconv>
#include <cmath>
#include <utility>

namespace monitor::platform::win {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at text[*i], advancing *i; malformed input gives
// U+FFFD and skips one byte.
char32_t NextCodePoint(std::string_view text, size_t* i) {
  const auto byte = [&](size_t k) {
    return static_cast<unsigned char>(text[k]);
  };
  const unsigned char lead = byte(*i);
  size_t len;
  char32_t cp;
  if (lead < 0x80) {
    ++*i;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    len = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4;
    cp = lead & 0x07;
  } else {
    ++*i;
    return kReplacement;
  }
  if (*i + len > text.size()) {
    ++*i;
    return kReplacement;
  }
  // Each continuation byte adds six bits: E4 B8 AD goes from 0x4 to 0x138 to 0x4E2D.
  for (size_t k = 1; k < len; ++k) {
    if ((byte(*i + k) & 0xC0) != 0x80) {
      ++*i;
      return kReplacement;
    }
    cp = (cp << 6) | (byte(*i + k) & 0x3F);
  }
  // Indexed by length, the smallest value that needs that many bytes. C0 80 decodes to 0, below
  // 0x80, so it is refused as overlong; the 80 is then read on its own and gives a second U+FFFD.
  // Surrogates are refused as well.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++*i;
    return kReplacement;
  }
  *i += len;
  return cp;
}

void AppendUtf8(char32_t cp, std::string* out) {
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xC0 | (cp >> 6));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xE0 | (cp >> 12));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (cp >> 18));
    *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  // Enough for any input: a byte yields at most one unit, and a four-byte sequence yields two.
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char32_t cp = NextCodePoint(text, &i);
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600 after the subtraction; its top bits give D83D and its low ten bits
      // DE00.
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

// Bytes held from the last call go in front of the new piece. An unfinished sequence at the very
// end of a stream stays in held_ and is not output.
std::u16string Utf8StreamDecoder::Decode(std::string_view piece) {
  std::string text = std::move(held_);
  held_.clear();
  text.append(piece);
  // A lead byte among the last three whose sequence runs past the end.
  size_t keep = 0;
  // Three bytes back are enough, as a sequence has at most four. For a text ending in E4 B8, the
  // second step finds a lead of length 3 with only 2 bytes present, so both are kept.
  for (size_t k = 1; k <= 3 && k <= text.size(); ++k) {
    const auto c = static_cast<unsigned char>(text[text.size() - k]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further
    const size_t len = (c & 0xE0) == 0xC0   ? 2
                       : (c & 0xF0) == 0xE0 ? 3
                       : (c & 0xF8) == 0xF0 ? 4
                                            : 1;
    if (len > k) keep = k;
    break;
  }
  held_ = text.substr(text.size() - keep);
  text.resize(text.size() - keep);
  return Utf8ToUtf16(text);
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() &&
        text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      // A surrogate without its partner has no UTF-8 form.
      cp = kReplacement;
    }
    AppendUtf8(cp, &out);
  }
  return out;
}

// Follows the usual Windows rules for splitting a command line. An empty argument must be quoted
// or it would vanish.
std::string QuoteArgument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    // Backslashes are counted, not written, until the next character decides their number: one
    // before a quote becomes three, two for itself and one to escape the quote.
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // Doubled so that the last one does not escape the closing quote.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

// Each entry ends in a NUL and one more ends the list: "a" and "bc" give a, NUL, b, c, NUL, NUL.
// An empty entry would read as the end of the list.
absl::StatusOr<std::u16string> BuildMultiString(
    const std::vector<std::string>& texts) {
  std::u16string out;
  for (const std::string& text : texts) {
    if (text.empty() || text.find('\0') != std::string::npos) {
      return absl::InvalidArgumentError(
          "a multi-string entry may be neither empty nor hold a NUL");
    }
    out += Utf8ToUtf16(text);
    out += u'\0';
  }
  out += u'\0';
  return out;
}

// Stops at the first empty entry or at the end of the data, so missing final NULs do no harm.
std::vector<std::string> ParseMultiString(std::u16string_view data) {
  std::vector<std::string> texts;
  while (!data.empty()) {
    const size_t end = data.find(u'\0');
    const std::u16string_view text = data.substr(0, end);
    if (text.empty()) break;
    texts.push_back(Utf16ToUtf8(text));
    if (end == std::u16string_view::npos) break;
    data.remove_prefix(end + 1);
  }
  return texts;
}

// The whole value must be a non-negative decimal number: "5000" gives 5100 ms, while "5000ms",
// "-1" or an overflow keeps the default and gives 20100 ms.
absl::Duration StopWaitLimit(const std::optional<std::string>& timeout_value) {
  int64_t ms = 20000;
  if (timeout_value.has_value() && !timeout_value->empty()) {
    const std::string& v = *timeout_value;
    int64_t parsed = 0;
    const auto [end, ec] =
        std::from_chars(v.data(), v.data() + v.size(), parsed);
    if (ec == std::errc() && end == v.data() + v.size() && parsed >= 0) {
      ms = parsed;
    }
  }
  return absl::Milliseconds(ms) + absl::Milliseconds(100);
}

std::string SystemErrorText(uint32_t code, std::u16string_view formatted) {
  // System messages usually end in a line break, which would split a longer message.
  while (!formatted.empty() &&
         (formatted.back() == u'\r' || formatted.back() == u'\n' ||
          formatted.back() == u' ' || formatted.back() == u'\t')) {
    formatted.remove_suffix(1);
  }
  if (formatted.empty()) return "system error " + std::to_string(code);
  return Utf16ToUtf8(formatted);
}

// Assumes one call per kSampleInterval; the time really passed is not measured. The weights add up
// to 1, so a steady queue length is what each load tends to: from 0, with a constant 1, load1_
// reaches about 0.63 after a minute.
void LoadEstimate::AddSample(double queue_length) {
  const double interval = absl::ToDoubleSeconds(kSampleInterval);
  const auto damp = [&](double load, double period_seconds) {
    const double e = std::exp(-interval / period_seconds);
    return load * e + queue_length * (1 - e);
  };
  load1_ = damp(load1_, 60);
  load5_ = damp(load5_, 300);
  load15_ = damp(load15_, 900);
}

}  // namespace monitor::platform::win
