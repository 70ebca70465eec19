/*
 * Reads /proc/meminfo as triples of key, number and unit, and converts the MemTotal figure from
 * KiB to bytes.
 */
#include "host_facts.h"

#include <fstream>
#include <string>

namespace monitor::testing {

uint64_t MemTotalBytes() {
  std::ifstream in("/proc/meminfo");
  std::string key, unit;
  uint64_t value = 0;
  while (in >> key >> value >> unit) {
    if (key == "MemTotal:") return value * 1024;
  }
  return 0;
}

}  // namespace monitor::testing
