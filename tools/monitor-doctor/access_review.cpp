/*
 * Checks whether other users of the machine can change what the agent runs from or read its
 * secrets, and adds the findings to the doctor's report. A table pairs each path with the one kind
 * of access that matters for it and the reason to print. Each path is put to
 * platform::OthersAccess, and the answer becomes an error, a warning or nothing. A single
 * all-clear line closes the review if no finding or failed query came up.
 */
#include "access_review.h"

#include <vector>

#include "absl/strings/str_cat.h"
#include "base/base_dir.h"
#include "platform/fs.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>

#include <climits>
#endif

namespace monitor::doctor {
namespace {

// The agent's executable, beside this one as the packages install them.
std::string AgentExecutable() {
#ifdef _WIN32
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(),
                                       static_cast<DWORD>(path.size()));
    if (n == 0) return "";
    // A result equal to the buffer size means the path was cut off, so the buffer doubles, from
    // 260 to 520 and so on, until the length returned is smaller than the buffer.
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  // The +1 keeps the separator, so the new file name can be appended directly to the folder.
  path = path.substr(0, path.find_last_of(L"\\/") + 1) + L"monitor-client.exe";
  return platform::Utf8Path(std::filesystem::path(path));
#else
  char buffer[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return "";
  // readlink does not terminate what it writes, so the string is built from the returned length.
  const std::string self(buffer, static_cast<size_t>(n));
  return self.substr(0, self.rfind('/') + 1) + "monitor-client";
#endif
}

struct Item {
  std::string what;
  std::string path;
  bool secret;  // read by others matters; else write by others
  std::string why;
};

}  // namespace

void ReviewFileAccess(const Settings& settings, const std::string& base,
                      Report& report) {
  std::vector<Item> items = {
      {"the agent's executable", AgentExecutable(), false,
       "they could replace what runs as the service"},
      {"the base directory", base, false,
       "they could replace config.yaml and the certificates"},
      {"logs/", JoinPath(base, "logs"), false,
       "they could plant links the log is written through"},
      {"certs/", JoinPath(base, "certs"), false,
       "they could replace the link's certificates"},
      {kConfigFileName, JoinPath(base, kConfigFileName), true,
       "it may hold the mail password"},
  };
  // The key file is optional in the settings; without one there is no row for it.
  if (!settings.link_files.key_file.empty()) {
    items.push_back({"tls.key-file", settings.link_files.key_file, true,
                     "it is the link's private key"});
  }
  // Set by a finding or a failed query, and never cleared, so one bad item is enough to withhold
  // the closing all-clear.
  bool open = false;
  for (const Item& item : items) {
    if (item.path.empty()) continue;
    const absl::StatusOr<platform::AccessByOthers> access =
        platform::OthersAccess(item.path);
    if (absl::IsNotFound(access.status()))
      continue;  // the other reviews say so
    if (!access.ok()) {
      // Unknown is not closed: no all-clear over it.
      open = true;
      report.Warning("access", absl::StrCat("cannot tell who else may use ",
                                            item.what, " ", item.path, ": ",
                                            access.status().message()));
      continue;
    }
    // Reading is no finding for the executable and the folders. Write access there is an error,
    // while a readable secret is a warning.
    if (!item.secret && access->write) {
      open = true;
      report.Error("access",
                   absl::StrCat(item.what, " ", item.path,
                                " can be written by other users: ", item.why));
    } else if (item.secret && access->read) {
      open = true;
      report.Warning("access",
                     absl::StrCat(item.what, " ", item.path,
                                  " can be read by other users: ", item.why));
    }
  }
  if (!open) {
    report.Ok("access",
              "the secrets are not readable, and the executable and folders "
              "not writable, by other users");
  }
}

}  // namespace monitor::doctor
