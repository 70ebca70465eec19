#include "base/base_dir.h"

#include <string_view>
#include <vector>

#include "absl/strings/ascii.h"
#include "platform/fs.h"

namespace monitor {
namespace {

using platform::IsPathSeparator;
using platform::kPathSeparator;

// The start of a path that cleaning keeps as written, separators made the
// platform's, and whether a separator follows it. On Windows: a verbatim or
// device prefix with its volume ("\\?\C:", "\\?\UNC\server\share"), a
// share ("\\server\share"), a drive ("C:"); anywhere a leading separator.
struct Root {
  std::string text;
  bool separator = false;
};

#ifdef _WIN32
// The first `count` separated parts of `path`, from `from`: where they end.
size_t SkipParts(std::string_view path, size_t from, int count) {
  size_t i = from;
  for (int k = 0; k < count && i < path.size(); ++k) {
    while (i < path.size() && !IsPathSeparator(path[i])) ++i;
    if (k + 1 < count && i < path.size()) ++i;
  }
  return i;
}
#endif

Root RootOf(std::string_view path, size_t* rest) {
  Root root;
  size_t end = 0;
#ifdef _WIN32
  const bool two =
      path.size() >= 2 && IsPathSeparator(path[0]) && IsPathSeparator(path[1]);
  if (two && path.size() >= 4 && (path[2] == '?' || path[2] == '.') &&
      IsPathSeparator(path[3])) {
    const std::string_view after = path.substr(4);
    const bool unc = after.size() >= 3 &&
                     (after[0] == 'U' || after[0] == 'u') &&
                     (after[1] == 'N' || after[1] == 'n') &&
                     (after[2] == 'C' || after[2] == 'c') &&
                     (after.size() == 3 || IsPathSeparator(after[3]));
    end = SkipParts(path, 4, unc ? 3 : 1);
  } else if (two) {
    end = SkipParts(path, 2, 2);
  } else if (path.size() >= 2 && path[1] == ':' &&
             absl::ascii_isalpha(static_cast<unsigned char>(path[0]))) {
    end = 2;
  }
#endif
  for (size_t i = 0; i < end; ++i) {
    root.text += IsPathSeparator(path[i]) ? kPathSeparator : path[i];
  }
  if (end < path.size() && IsPathSeparator(path[end])) {
    root.separator = true;
    ++end;
  } else if (end > 2 && end == path.size()) {
    root.separator = true;  // a share or volume: its root
  }
  *rest = end;
  return root;
}

// Lexical clean-up of a path: no file system access.
std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  size_t start = 0;
  const Root root = RootOf(path, &start);
  std::vector<std::string_view> parts;
  std::string_view rest = std::string_view(path).substr(start);
  while (!rest.empty()) {
    size_t n = 0;
    while (n < rest.size() && !IsPathSeparator(rest[n])) ++n;
    std::string_view part = rest.substr(0, n);
    rest.remove_prefix(n < rest.size() ? n + 1 : n);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (root.separator) continue;  // ".." at the root stays at the root
    }
    parts.push_back(part);
  }
  std::string out = root.text;
  if (root.separator) out += kPathSeparator;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += kPathSeparator;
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
  return CleanPath(dir + kPathSeparator + name);
}

}  // namespace monitor
