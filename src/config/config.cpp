// Loading config.yaml into the configuration record.
#include "config/config.h"

#include <string>

#include "base/base_dir.h"
#include "platform/fs.h"

namespace monitor {
namespace {

// The system's text after "open <path>: " or "read <path>: " in lower case
// at its start: "open /x/config.yaml: no such file or directory".
std::string LowerReason(const absl::Status& status, const std::string& path) {
  std::string text(status.message());
  const size_t at = text.find(path + ": ");
  const size_t reason = at == std::string::npos ? 0 : at + path.size() + 2;
  if (reason < text.size() && text[reason] >= 'A' && text[reason] <= 'Z') {
    text[reason] = static_cast<char>(text[reason] - 'A' + 'a');
  }
  return text;
}

}  // namespace

absl::StatusOr<Config> LoadConfigFile(const std::string& path,
                                      std::vector<IgnoredKey>* ignored) {
  // The file holds the mail password: the text goes back wiped.
  absl::StatusOr<std::string> text =
      platform::ReadWholeFile(path, {.wipe = true});
  if (!text.ok()) {
    return absl::Status(
        text.status().code(),
        "Error opening file: " + LowerReason(text.status(), path));
  }
  absl::StatusOr<Config> config = DecodeConfig(*text, ignored);
  platform::WipeText(*text);
  if (!config.ok()) {
    return absl::Status(
        config.status().code(),
        "Error decoding YAML: " + std::string(config.status().message()));
  }
  return config;
}

absl::StatusOr<Config> ReadConfig(const std::string& base_dir) {
  return LoadConfigFile(JoinPath(base_dir, kConfigFileName));
}

}  // namespace monitor
