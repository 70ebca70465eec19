// The configuration decoder on any text: it returns a record or an error,
// never crashes, hangs or leaks.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  monitor::DecodeConfig(
      std::string_view(reinterpret_cast<const char*>(data), size))
      .IgnoreError();
  return 0;
}
