// The Windows text conversions on any bytes. The first byte sets the size of
// the pieces the UTF-8 stream decoder is given; the rest is taken as UTF-8
// and, pairwise, as UTF-16. Conversion in pieces must give what conversion
// whole gives once a line end follows, valid UTF-8 must survive the round trip
// unchanged, and every result must convert back and forth to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "platform/windows/win_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace monitor::platform::win;
  if (size == 0) return 0;
  const size_t piece = data[0] % 8 + 1;
  const std::string_view text(reinterpret_cast<const char*>(data + 1),
                              size - 1);

  const std::u16string wide = Utf8ToUtf16(text);
  const std::string back = Utf16ToUtf8(wide);
  if (monitor::ReplaceInvalidUtf8(text) == text && back != text) std::abort();
  if (Utf16ToUtf8(Utf8ToUtf16(back)) != back) std::abort();

  // A sequence cut off at the end is held back for the next piece: a line
  // end after the text gives it its turn.
  Utf8StreamDecoder decoder;
  std::u16string pieces;
  for (size_t at = 0; at < text.size(); at += piece) {
    pieces += decoder.Decode(text.substr(at, piece));
  }
  pieces += decoder.Decode("\n");
  if (pieces != Utf8ToUtf16(std::string(text) + "\n")) std::abort();

  std::u16string units(text.size() / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    units[i] =
        static_cast<char16_t>(static_cast<uint8_t>(text[2 * i]) |
                              static_cast<uint8_t>(text[2 * i + 1]) << 8);
  }
  const std::string narrow = Utf16ToUtf8(units);
  if (monitor::ReplaceInvalidUtf8(narrow) != narrow) std::abort();

  const std::vector<std::string> texts = ParseMultiString(units);
  auto built = BuildMultiString(texts);
  if (built.ok() && ParseMultiString(*built) != texts) std::abort();

  QuoteArgument(text);
  StopWaitLimit(std::string(text));
  SystemErrorText(static_cast<uint32_t>(size), units);
  return 0;
}
