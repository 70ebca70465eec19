// The set-up each of the agent's programs (monitor-client, monitor-doctor)
// makes first, before any thread starts.
#ifndef MONITOR_PLATFORM_PROCESS_H_
#define MONITOR_PLATFORM_PROCESS_H_

namespace monitor::platform {

// No core dumps (they would hold the mail password and the link's key), one
// malloc arena, no lock-order graph (Debian's Abseil keeps its debug checks,
// under which every lock taken walks a process-wide graph; the tests keep
// the check, the programs do without it), the system's time zone, and the
// standard streams in binary mode.
void PrepareProcess();

}  // namespace monitor::platform

#endif  // MONITOR_PLATFORM_PROCESS_H_
