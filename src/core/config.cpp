// Loading config.yaml into the process-wide configuration record.
#include "core/config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include "core/base_dir.h"
#include "platform/console.h"
#include "platform/fs.h"

namespace monitor {
namespace {

Config& Record() {
  static Config config;
  return config;
}

// "open /x/config.yaml: no such file or directory".
std::string IoError(const char* op, const std::string& path, int error) {
  std::string text = std::generic_category().message(error);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return std::string(op) + " " + path + ": " + text;
}

// Writes one line to standard output and ends the process at once. Other
// threads may exist already, so no static destructors are run.
[[noreturn]] void Fail(const std::string& prefix, const std::string& error) {
  platform::WriteAll(1, prefix + error + "\n").IgnoreError();
  std::_Exit(1);
}

}  // namespace

LoadResult LoadConfigFile(const std::string& path) {
  LoadResult result;
  std::FILE* file = platform::OpenFile(path, "rb");
  if (file == nullptr) {
    result.failure = LoadResult::Failure::kOpen;
    result.error = IoError("open", path, errno);
    return result;
  }
  std::string text;
  char buffer[8192];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    text.append(buffer, n);
  }
  const bool read_failed = std::ferror(file) != 0;
  const int read_error = errno;
  std::fclose(file);
  if (read_failed) {
    // A directory opens but cannot be read; it counts as unreadable.
    result.failure = LoadResult::Failure::kOpen;
    result.error = IoError("read", path, read_error);
    return result;
  }
  absl::StatusOr<Config> config = DecodeConfig(text);
  if (!config.ok()) {
    result.failure = LoadResult::Failure::kDecode;
    result.error = std::string(config.status().message());
    return result;
  }
  result.config = *std::move(config);
  return result;
}

void ReadConfig() {
  LoadResult result = LoadConfigFile(JoinPath(BaseDir(), "config.yaml"));
  switch (result.failure) {
    case LoadResult::Failure::kOpen:
      Fail("Error opening file: ", result.error);
    case LoadResult::Failure::kDecode:
      Fail("Error decoding YAML: ", result.error);
    case LoadResult::Failure::kNone:
      break;
  }
  Record() = std::move(result.config);
}

const Config& GetConfig() { return Record(); }

void SetConfigForTesting(Config config) { Record() = std::move(config); }

}  // namespace monitor
