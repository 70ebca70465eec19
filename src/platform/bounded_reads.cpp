#include "platform/bounded_reads.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace monitor::platform {

// One reading of one key, shared by its helper thread and every caller
// waiting for it.
struct BoundedReads::Reading {
  std::string key;
  const void* type = nullptr;
  absl::Duration limit;                            // its starter's
  std::chrono::steady_clock::time_point deadline;  // of that limit
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;  // guarded by mu
  Erased result;      // guarded by mu
};

// The readings under way, by key. Shared with the helper threads, which may
// outlive the object.
struct BoundedReads::Shared {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Reading>> under_way;  // guarded by mu
};

BoundedReads::BoundedReads(Joining joining)
    : joining_(joining), shared_(std::make_shared<Shared>()) {}

absl::StatusOr<BoundedReads::Waiting> BoundedReads::StartErased(
    std::string key, absl::Duration limit, const void* type,
    std::function<Erased()> read) {
  const auto deadline =
      std::chrono::steady_clock::now() +
      absl::ToChronoNanoseconds(std::max(limit, absl::ZeroDuration()));
  std::lock_guard<std::mutex> lock(shared_->mu);
  auto [slot, fresh] = shared_->under_way.try_emplace(key);
  if (!fresh) {
    const std::shared_ptr<Reading>& reading = slot->second;
    if (reading->type != type) {
      return absl::InternalError(key + ": read as two different types");
    }
    if (joining_ == Joining::kWithinOwnLimit) {
      return Waiting{reading, deadline, limit};
    }
    return Waiting{reading, reading->deadline, reading->limit};
  }
  auto reading = std::make_shared<Reading>();
  reading->key = std::move(key);
  reading->limit = limit;
  reading->type = type;
  reading->deadline = deadline;
  slot->second = reading;
  try {
    std::thread([shared = shared_, reading, read = std::move(read)] {
      Erased result = read();
      {
        // Off the list first, so that whoever sees the result and asks
        // again gets a fresh reading.
        std::lock_guard<std::mutex> lock(shared->mu);
        auto it = shared->under_way.find(reading->key);
        if (it != shared->under_way.end() && it->second == reading) {
          shared->under_way.erase(it);
        }
      }
      std::lock_guard<std::mutex> lock(reading->mu);
      reading->result = std::move(result);
      reading->done = true;
      reading->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    shared_->under_way.erase(slot);
    return absl::ResourceExhaustedError(reading->key +
                                        ": no thread to read it: " + e.what());
  }
  return Waiting{reading, deadline, limit};
}

absl::StatusOr<BoundedReads::Erased> BoundedReads::WaitErased(
    const Waiting& waiting) {
  Reading& reading = *waiting.reading;
  std::unique_lock<std::mutex> lock(reading.mu);
  if (!reading.done_cv.wait_until(lock, waiting.deadline,
                                  [&] { return reading.done; })) {
    return absl::DeadlineExceededError(reading.key + ": no answer within " +
                                       absl::FormatDuration(waiting.limit));
  }
  return reading.result;
}

}  // namespace monitor::platform
