// Clean-up of log backups: removal of surplus and old backups and gzip
// compression of the rest, on one background thread. Private to the logger.
#ifndef MONITOR_LOG_CLEANUP_H_
#define MONITOR_LOG_CLEANUP_H_

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "absl/status/status.h"
#include "absl/time/time.h"

namespace monitor::log {

struct CleanupSettings {
  std::string dir;        // the log directory
  std::string file_name;  // the current file's bare name, e.g. "app.log"
  size_t max_backups = 90;
  absl::Duration max_age = absl::Hours(30 * 24);
};

// One clean-up run over the backups of settings.file_name in settings.dir
// (see PlanCleanup), judged at `now`. Only regular files count as backups:
// never touches the current file, other names, directories or links (what
// a link points at is neither read nor changed). Errors are dropped: a file
// that could not be removed or compressed is left for the next run.
void RunCleanup(const CleanupSettings& settings, absl::Time now);

// Compresses src into dst in gzip format at the default level, giving dst
// the permissions of src, then removes src. src must be a regular file (a
// link is not followed); dst is created anew, replacing only a regular file
// there (a link or anything else there makes it fail). On failure a partly
// written dst is removed and src is kept.
absl::Status GzipFile(const std::string& src, const std::string& dst);

// Runs a task on a thread of its own when asked. At most one request waits:
// a request while one is waiting is dropped, and a request while the task
// runs leads to one more run. The thread starts with the first request.
// Request never waits for a run. Thread-safe. The destructor waits for a
// run in progress and drops a waiting request.
class CleanupWorker {
 public:
  explicit CleanupWorker(std::function<void()> task);
  ~CleanupWorker();

  CleanupWorker(const CleanupWorker&) = delete;
  CleanupWorker& operator=(const CleanupWorker&) = delete;

  void Request();

  // Blocks until no run is waiting or in progress.
  void WaitIdle();

 private:
  void Loop();

  const std::function<void()> task_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool running_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace monitor::log

#endif  // MONITOR_LOG_CLEANUP_H_
