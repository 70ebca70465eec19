// Process-wide memory settings of the agent's service. One implementation
// per OS (linux/memory_linux.cpp, windows/memory_win32.cpp); where the OS
// has no such setting the call does nothing.
#ifndef MONITOR_PLATFORM_MEMORY_H_
#define MONITOR_PLATFORM_MEMORY_H_

#include <cstdint>

#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace monitor::platform {

// Keeps the process from leaving a core dump: its memory holds the mail
// password and the server link's private key, which a dump would write to
// disk where others may read them. (Windows: nothing; its error reports are
// configured for the whole system.)
void NoCoreDumps();

// Limits the C library's heap to one arena for all threads. Each firing
// runs on a short-lived thread of its own, and glibc would otherwise give
// threads that meet at the heap arenas of their own that stay mapped: memory
// for nothing in an agent that allocates little. Call before threads start.
void UseOneMallocArena();

// Drops from the process's resident set the pages of its read-only private
// file mappings (the executable's and the shared libraries' code and
// constants) that are still as in their files. Start-up runs code that never
// runs again (configuration, the first TLS handshake, library
// initialisation); after this only what runs later comes back, as it is
// used, from the page cache, with no I/O. A mapping that holds a page of its
// own (a copy made by a write before it was made read-only, as the dynamic
// loader does for relocated data) is left alone, as is every writable or
// anonymous mapping. Returns the resident bytes let go (0 where the OS has
// no such call).
absl::StatusOr<uint64_t> ReleaseStartupPages();

// Calls ReleaseStartupPages once, `delay` from now, on a thread of its own
// that ends then.
void ReleaseStartupPagesAfter(absl::Duration delay);

}  // namespace monitor::platform

#endif  // MONITOR_PLATFORM_MEMORY_H_
