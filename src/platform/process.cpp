/*
 * Applies the process-wide settings in one call; the arena limit must come before threads, the
 * zone before any is loaded.
 */
#include "platform/process.h"

#include "absl/synchronization/mutex.h"
#include "platform/console.h"
#include "platform/local_time.h"
#include "platform/memory.h"

namespace monitor::platform {

void PrepareProcess() {
  NoCoreDumps();
  UseOneMallocArena();
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  UseSystemTimeZone();
  PrepareStandardStreams();
}

}  // namespace monitor::platform
