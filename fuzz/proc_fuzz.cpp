// The /proc parsers on any text. The first byte picks the parser; the
// socket count takes two texts split at the first NUL.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/linux/host_proc.h"

// Runs one parser for each input and leaves faults to show as crashes, since no result is compared
// with anything. A one-byte input still reaches a parser, with empty text. Errors are expected on
// arbitrary text and are dropped, while parsed stats and mounts go on to the function that
// consumes them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace monitor::host::procfs;
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1),
                              size - 1);
  switch (pick % 11) {
    case 0: {
      auto a = ParseProcStat(text);
      // One sample stands for both readings, so the difference between the arguments is zero.
      if (a.ok()) BusyPercent(*a, *a);
      break;
    }
    case 1: {
      const size_t nul = text.find('\0');
      if (nul == std::string_view::npos) {
        // Without a NUL the second text is absent, which differs from an empty one.
        CountSockets(text, std::nullopt).IgnoreError();
      } else {
        CountSockets(text.substr(0, nul), text.substr(nul + 1)).IgnoreError();
      }
      break;
    }
    case 2:
      ParseLoadAvg(text).IgnoreError();
      break;
    case 3:
      ParseMemory(text).IgnoreError();
      break;
    case 4:
      ParseSwap(text).IgnoreError();
      break;
    case 5:
      ParseOsRelease(text).IgnoreError();
      break;
    case 6:
      ParseCpuInfo(text).IgnoreError();
      break;
    case 7: {
      auto mounts = ParseMountInfo(text);
      if (mounts.ok()) DiskIoByMountpoint(*mounts, {});
      break;
    }
    case 8:
      // The top bit varies the flag within this case: 8 and 129 both leave remainder 8, but only
      // 129 sets it.
      DiskPartitions(text, (pick & 0x80) != 0).IgnoreError();
      break;
    case 9:
      ParseDiskstats(text).IgnoreError();
      break;
    case 10:
      ParseNetDev(text).IgnoreError();
      break;
  }
  return 0;
}
