// A private directory for one test's files, and the file reading and writing
// that tests do around it.
#ifndef MONITOR_TESTS_SUPPORT_TEMP_DIR_H_
#define MONITOR_TESTS_SUPPORT_TEMP_DIR_H_

#include <string>
#include <vector>

namespace monitor::testing {

// A new directory with a unique name under the system's temporary directory
// (mode 0700), removed with all its contents on destruction. Throws
// std::runtime_error when it cannot be made. Not thread-safe.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory's absolute path.
  const std::string& path() const { return path_; }
  // path() joined with `name`, a path relative to the directory; makes
  // nothing.
  std::string Sub(const std::string& name) const;
  // Writes `text` to `name` (relative, as for Sub), replacing what was
  // there and making the missing parent directories. Returns the full path;
  // throws std::runtime_error when the file cannot be written.
  std::string Write(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

// The whole content of the file at `path`, bytes as they are; empty when it
// cannot be read.
std::string ReadFile(const std::string& path);

// The bare names of the entries in `dir`, sorted. Throws
// std::filesystem::filesystem_error when `dir` cannot be listed.
std::vector<std::string> ListDir(const std::string& dir);

}  // namespace monitor::testing

#endif  // MONITOR_TESTS_SUPPORT_TEMP_DIR_H_
