/*
 * Creates a uniquely named directory, resolves names under it and deletes the tree on destruction.
 * Write goes through Sub, so an absolute name is refused before anything is created. File content
 * passes in binary mode both ways, which keeps line ends unchanged on every platform.
 */
#include "temp_dir.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <random>
#else
#include <stdlib.h>
#endif

namespace monitor::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
#ifdef _WIN32
  // No mkdtemp here: random names until one is new.
  std::random_device random;
  for (;;) {
    fs::path dir =
        fs::temp_directory_path() /
        ("monitor-test-" + std::to_string(random()) + std::to_string(random()));
    // Returns false when the directory already exists, which sends the loop on to another name;
    // other failures throw.
    if (fs::create_directory(dir)) {
      path_ = dir.string();
      return;
    }
  }
#else
  std::string pattern =
      (fs::temp_directory_path() / "monitor-test-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so pattern holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a temporary directory from " +
                             pattern);
  }
  path_ = pattern;
#endif
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The overload with an error code reports failure without throwing out of the destructor.
  fs::remove_all(path_, ignored);
}

std::string TempDir::Sub(const std::string& name) const {
  if (fs::path(name).is_absolute()) {
    // Joining would drop the directory and reach outside it.
    throw std::invalid_argument("not a relative path: " + name);
  }
  return (fs::path(path_) / name).string();
}

std::string TempDir::Write(const std::string& name,
                           const std::string& text) const {
  const fs::path file = Sub(name);
  std::error_code error;
  // A parent that could not be made shows up below, as a stream that failed to open.
  fs::create_directories(file.parent_path(), error);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so a late failure such as a full disk is seen by the next check.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + file.string());
  return file.string();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace monitor::testing
