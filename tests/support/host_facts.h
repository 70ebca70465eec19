// Facts about this host read straight from its sources, to compare with what
// the agent's readers report.
#ifndef MONITOR_TESTS_SUPPORT_HOST_FACTS_H_
#define MONITOR_TESTS_SUPPORT_HOST_FACTS_H_

#include <cstdint>

namespace monitor::testing {

// MemTotal of /proc/meminfo in bytes; 0 when it cannot be read.
uint64_t MemTotalBytes();

}  // namespace monitor::testing

#endif  // MONITOR_TESTS_SUPPORT_HOST_FACTS_H_
