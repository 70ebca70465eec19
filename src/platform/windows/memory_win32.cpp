// Memory settings on Windows: the process heap has no arenas to limit, and
// the pages of image mappings are trimmed by the memory manager itself.
#include "platform/memory.h"

namespace monitor::platform {

void NoCoreDumps() {}

void UseOneMallocArena() {}

absl::StatusOr<uint64_t> ReleaseStartupPages() { return uint64_t{0}; }

void ReleaseStartupPagesAfter(absl::Duration) {}

}  // namespace monitor::platform
