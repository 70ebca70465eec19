// Readings of the host that may block without end (a volume whose server is
// gone, a system table that does not answer) made so that they cannot hold
// their caller: each runs on a helper thread of its own and the caller waits
// for it at most a time limit. Shared by the host readers of both OSes.
#ifndef MONITOR_PLATFORM_BOUNDED_READS_H_
#define MONITOR_PLATFORM_BOUNDED_READS_H_

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace monitor::platform {

// Keyed readings with a time limit. A reading is named by a text (its key,
// also the start of its errors: "usage of /mnt/nfs", "GetIfTable2"); while
// a reading of a key is under way, later callers for that key share it
// instead of starting another: within its time limit they wait for its
// result, after it they fail at once. So a reading that hangs costs one
// waiting caller and one blocked thread, however often it is asked for, and
// the key is read afresh as soon as the stuck reading returns. A caller that
// has waited out the limit gets a deadline error ("<key>: no answer within
// 2s"); the helper is left to finish alone.
//
// Safe for concurrent use; helper threads may outlive the object. A key must
// always be read with the same result type.
class BoundedReads {
  struct Reading;

 public:
  BoundedReads();
  BoundedReads(const BoundedReads&) = delete;
  BoundedReads& operator=(const BoundedReads&) = delete;

  // A reading that has been started (or joined); Wait gives its result.
  template <typename Result>
  class Pending {
   public:
    // Waits until the reading is done or its time limit has run out.
    Result Wait() const;

   private:
    friend class BoundedReads;
    explicit Pending(absl::StatusOr<std::shared_ptr<Reading>> reading)
        : reading_(std::move(reading)) {}
    absl::StatusOr<std::shared_ptr<Reading>> reading_;
  };

  // Starts `read` (a callable returning absl::StatusOr<T>) on a helper thread
  // as the reading `key` with the time limit `limit`, or joins the reading
  // of `key` under way. Starting several keys before waiting for any lets
  // them run side by side within one limit.
  template <typename Fn, typename Result = std::invoke_result_t<Fn&>>
  Pending<Result> Start(std::string key, absl::Duration limit, Fn read);

  // Start and Wait in one.
  template <typename Fn, typename Result = std::invoke_result_t<Fn&>>
  Result Read(std::string key, absl::Duration limit, Fn read) {
    return Start(std::move(key), limit, std::move(read)).Wait();
  }

 private:
  // The type-erased core: results travel as shared pointers to the caller's
  // absl::StatusOr<T>, tagged with the address of a variable of that type.
  using Erased = std::shared_ptr<const void>;
  struct Shared;
  template <typename Result>
  static constexpr char kTypeTag = 0;

  absl::StatusOr<std::shared_ptr<Reading>> StartErased(
      std::string key, absl::Duration limit, const void* type,
      std::function<Erased()> read);
  static absl::StatusOr<Erased> WaitErased(Reading& reading);

  const std::shared_ptr<Shared> shared_;
};

template <typename Fn, typename Result>
BoundedReads::Pending<Result> BoundedReads::Start(std::string key,
                                                  absl::Duration limit,
                                                  Fn read) {
  static_assert(std::is_convertible_v<absl::Status, Result>,
                "a reading returns an absl::StatusOr");
  absl::StatusOr<std::shared_ptr<Reading>> started =
      StartErased(std::move(key), limit, &kTypeTag<Result>,
                  [read = std::move(read)]() mutable -> Erased {
                    return std::make_shared<const Result>(read());
                  });
  return Pending<Result>(std::move(started));
}

template <typename Result>
Result BoundedReads::Pending<Result>::Wait() const {
  if (!reading_.ok()) return reading_.status();
  absl::StatusOr<Erased> result = WaitErased(**reading_);
  if (!result.ok()) return result.status();
  return *static_cast<const Result*>(result->get());
}

}  // namespace monitor::platform

#endif  // MONITOR_PLATFORM_BOUNDED_READS_H_
