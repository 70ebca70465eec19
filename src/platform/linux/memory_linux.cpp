// Memory settings on Linux: glibc's arenas, and madvise(2) on the mappings
// listed in /proc/self/smaps.
#include <sys/mman.h>
#include <sys/resource.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/clock.h"
#include "platform/memory.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace monitor::platform {
namespace {

// One mapping of /proc/self/smaps and what decides whether its pages may go.
struct Mapping {
  uintptr_t start = 0;
  uintptr_t end = 0;
  bool private_read_only_file = false;  // r?-p or ---p, a path, an inode
  uint64_t rss_kb = 0;
  uint64_t anonymous_kb = 0;  // pages copied from the file by a write
  bool locked = false;
};

// The mappings of this process, or an error when smaps cannot be read.
absl::StatusOr<std::vector<Mapping>> ReadMappings() {
  std::FILE* smaps = std::fopen("/proc/self/smaps", "re");
  if (smaps == nullptr) {
    return absl::ErrnoToStatus(errno, "open /proc/self/smaps");
  }
  std::vector<Mapping> mappings;
  char line[4096];
  while (std::fgets(line, sizeof line, smaps) != nullptr) {
    uintptr_t start = 0, end = 0;
    char perms[5] = {};
    unsigned long long offset = 0, inode = 0;
    unsigned major = 0, minor = 0;
    int path_at = 0;
    if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %4s %llx %x:%x %llu %n",
                    &start, &end, perms, &offset, &major, &minor, &inode,
                    &path_at) == 7) {
      Mapping m;
      m.start = start;
      m.end = end;
      const char* path = line + path_at;
      // A regular file's path (not "[vdso]", not "/x (deleted)"), mapped
      // private and not writable.
      m.private_read_only_file = inode != 0 && path[0] == '/' &&
                                 std::strstr(path, " (deleted)") == nullptr &&
                                 perms[1] == '-' && perms[3] == 'p';
      mappings.push_back(m);
      continue;
    }
    if (mappings.empty()) continue;
    Mapping& m = mappings.back();
    unsigned long long kb = 0;
    if (std::sscanf(line, "Rss: %llu kB", &kb) == 1) {
      m.rss_kb = kb;
    } else if (std::sscanf(line, "Anonymous: %llu kB", &kb) == 1) {
      m.anonymous_kb = kb;
    } else if (std::strncmp(line, "VmFlags:", 8) == 0) {
      m.locked = std::strstr(line, " lo") != nullptr;
    }
  }
  const bool failed = std::ferror(smaps) != 0;
  std::fclose(smaps);
  if (failed) return absl::DataLossError("read /proc/self/smaps failed");
  return mappings;
}

}  // namespace

void NoCoreDumps() {
  // Hard limit too, so that nothing later in the process raises it again.
  const rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

void UseOneMallocArena() {
#ifdef __GLIBC__
  ::mallopt(M_ARENA_MAX, 1);
#endif
}

absl::StatusOr<uint64_t> ReleaseStartupPages() {
  absl::StatusOr<std::vector<Mapping>> mappings = ReadMappings();
  if (!mappings.ok()) return mappings.status();
  uint64_t released_kb = 0;
  for (const Mapping& m : *mappings) {
    // Only pages that are the file's own: MADV_DONTNEED drops a private
    // mapping's copies for good, so a mapping holding any is skipped.
    if (!m.private_read_only_file || m.anonymous_kb != 0 || m.locked ||
        m.rss_kb == 0) {
      continue;
    }
    if (::madvise(reinterpret_cast<void*>(m.start), m.end - m.start,
                  MADV_DONTNEED) == 0) {
      released_kb += m.rss_kb;
    }
  }
  return released_kb * 1024;
}

void ReleaseStartupPagesAfter(absl::Duration delay) {
  try {
    std::thread([delay] {
      absl::SleepFor(delay);
      ReleaseStartupPages().IgnoreError();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the pages stay, which costs memory, not function.
  }
}

}  // namespace monitor::platform
