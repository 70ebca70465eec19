#include "core/base_dir.h"

#include <string_view>
#include <vector>

#include "platform/fs.h"

namespace monitor {
namespace {

#ifdef _WIN32
constexpr char kSeparator = '\\';
bool IsSeparator(char c) { return c == '\\' || c == '/'; }
#else
constexpr char kSeparator = '/';
bool IsSeparator(char c) { return c == '/'; }
#endif

// Lexical clean-up of a path: no file system access.
std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = IsSeparator(path[0]);
  std::vector<std::string_view> parts;
  std::string_view rest(path);
  while (!rest.empty()) {
    size_t n = 0;
    while (n < rest.size() && !IsSeparator(rest[n])) ++n;
    std::string_view part = rest.substr(0, n);
    rest.remove_prefix(n < rest.size() ? n + 1 : n);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;  // ".." at the root stays at the root
    }
    parts.push_back(part);
  }
  std::string out = rooted ? std::string(1, kSeparator) : std::string();
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += kSeparator;
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

}  // namespace

absl::StatusOr<std::string> ResolveBaseDir() {
  std::string dir =
      platform::EnvironmentVariable(kBaseDirVariable).value_or("");
  if (!dir.empty()) return dir;
  return platform::WorkingDirectory();
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return CleanPath(name);
  return CleanPath(dir + kSeparator + name);
}

}  // namespace monitor
