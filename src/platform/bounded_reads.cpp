#include "platform/bounded_reads.h"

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
  absl::Duration limit;
  const void* type = nullptr;
  std::chrono::steady_clock::time_point deadline;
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

BoundedReads::BoundedReads() : shared_(std::make_shared<Shared>()) {}

absl::StatusOr<std::shared_ptr<BoundedReads::Reading>>
BoundedReads::StartErased(std::string key, absl::Duration limit,
                          const void* type, std::function<Erased()> read) {
  std::lock_guard<std::mutex> lock(shared_->mu);
  auto [slot, fresh] = shared_->under_way.try_emplace(key);
  if (!fresh) {
    if (slot->second->type != type) {
      return absl::InternalError(key + ": read as two different types");
    }
    return slot->second;
  }
  auto reading = std::make_shared<Reading>();
  reading->key = std::move(key);
  reading->limit = limit;
  reading->type = type;
  reading->deadline =
      std::chrono::steady_clock::now() + absl::ToChronoNanoseconds(limit);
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
  return reading;
}

absl::StatusOr<BoundedReads::Erased> BoundedReads::WaitErased(
    Reading& reading) {
  std::unique_lock<std::mutex> lock(reading.mu);
  if (!reading.done_cv.wait_until(lock, reading.deadline,
                                  [&] { return reading.done; })) {
    return absl::DeadlineExceededError(reading.key + ": no answer within " +
                                       absl::FormatDuration(reading.limit));
  }
  return reading.result;
}

}  // namespace monitor::platform
