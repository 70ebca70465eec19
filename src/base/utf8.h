// Text from the host (mount points, interface names) made fit for a proto3
// `string` field, which must hold UTF-8: a receiver's parser rejects the
// whole message over one bad byte.
#ifndef MONITOR_BASE_UTF8_H_
#define MONITOR_BASE_UTF8_H_

#include <string>
#include <string_view>

namespace monitor {

// `text` with each maximal ill-formed subsequence replaced by one U+FFFD
// (EF BF BD), as Unicode's "substitution of maximal subparts" has it; every
// well-formed sequence is kept byte for byte. Ill-formed: a byte that starts
// no sequence (80..C1, F5..FF), and a sequence cut short or leaving the
// allowed ranges, which covers overlong forms, surrogates (U+D800..DFFF)
// and code points above U+10FFFF. Valid text comes back unchanged.
std::string ReplaceInvalidUtf8(std::string_view text);

}  // namespace monitor

#endif  // MONITOR_BASE_UTF8_H_
