// Giving back the pages of read-only file mappings: the file's own pages go
// and come back intact; pages the process wrote stay.
#include "platform/memory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "temp_dir.h"

namespace monitor::platform {
namespace {

using ::monitor::testing::TempDir;

constexpr size_t kSize = 64 * 1024;

// Resident kB of the mapping that starts at `at`, -1 when there is none.
long RssKb(const void* at) {
  std::FILE* smaps = std::fopen("/proc/self/smaps", "re");
  if (smaps == nullptr) return -1;
  char line[4096];
  bool in_mapping = false;
  long rss = -1;
  while (std::fgets(line, sizeof line, smaps) != nullptr) {
    uintptr_t start = 0, end = 0;
    if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " ", &start, &end) == 2) {
      in_mapping = start == reinterpret_cast<uintptr_t>(at);
      continue;
    }
    long kb = 0;
    if (in_mapping && std::sscanf(line, "Rss: %ld kB", &kb) == 1) {
      rss = kb;
      break;
    }
  }
  std::fclose(smaps);
  return rss;
}

// A file of kSize bytes, each its offset's low byte.
std::string PatternFile(const TempDir& dir) {
  std::string text(kSize, '\0');
  for (size_t i = 0; i < kSize; ++i) text[i] = static_cast<char>(i);
  return dir.Write("pattern", text);
}

bool HasPattern(const unsigned char* p) {
  for (size_t i = 0; i < kSize; ++i) {
    if (p[i] != static_cast<unsigned char>(i)) return false;
  }
  return true;
}

TEST(ReleaseStartupPagesTest, AReadOnlyFileMappingGoesAndComesBackIntact) {
  TempDir dir;
  int fd = ::open(PatternFile(dir).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* map = ::mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  ASSERT_NE(map, MAP_FAILED);
  const auto* bytes = static_cast<const unsigned char*>(map);
  ASSERT_TRUE(HasPattern(bytes));  // touches every page
  ASSERT_EQ(RssKb(map), static_cast<long>(kSize / 1024));

  absl::StatusOr<uint64_t> released = ReleaseStartupPages();
  ASSERT_TRUE(released.ok()) << released.status();
  EXPECT_GE(*released, kSize);
  EXPECT_EQ(RssKb(map), 0);
  EXPECT_TRUE(HasPattern(bytes));  // read back from the file
  EXPECT_GT(RssKb(map), 0);
  ::munmap(map, kSize);
}

TEST(ReleaseStartupPagesTest, PagesTheProcessWroteStay) {
  TempDir dir;
  const std::string path = PatternFile(dir);
  // Maps `path` (or anonymous memory when empty) private and writable,
  // writes every byte, and makes it read-only when asked.
  auto written = [](const std::string& path, bool then_read_only) -> void* {
    int fd = -1;
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
    if (!path.empty()) {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      flags = MAP_PRIVATE;
    }
    void* m = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, flags, fd, 0);
    if (fd >= 0) ::close(fd);
    if (m == MAP_FAILED) return m;
    std::memset(m, 0xAB, kSize);
    if (then_read_only) ::mprotect(m, kSize, PROT_READ);
    return m;
  };
  struct Case {
    const char* what;
    std::string path;
    bool then_read_only;
  } cases[] = {
      // The dynamic loader's relocated data: written, then made read-only.
      {"file copy made read-only", path, true},
      {"writable file copy", path, false},
      {"anonymous made read-only", "", true},
  };
  for (const Case& c : cases) {
    void* map = written(c.path, c.then_read_only);
    ASSERT_NE(map, MAP_FAILED) << c.what;
    const long rss = RssKb(map);
    ASSERT_EQ(rss, static_cast<long>(kSize / 1024)) << c.what;
    ASSERT_TRUE(ReleaseStartupPages().ok()) << c.what;
    EXPECT_EQ(RssKb(map), rss) << c.what;
    const auto* bytes = static_cast<const unsigned char*>(map);
    size_t kept = 0;
    while (kept < kSize && bytes[kept] == 0xAB) ++kept;
    EXPECT_EQ(kept, kSize) << c.what;
    ::munmap(map, kSize);
  }
}

}  // namespace
}  // namespace monitor::platform
