// Readings that may block without end (a volume whose server is gone, a
// system table that does not answer, a name lookup) made so that they cannot
// hold their caller: each runs on a helper thread of its own and the caller
// waits for it at most a time limit. Shared by the host readers of both OSes
// and the mail client's name lookups.
#ifndef MONITOR_PLATFORM_BOUNDED_READS_H_
#define MONITOR_PLATFORM_BOUNDED_READS_H_

#include <chrono>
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
// instead of starting another, and wait for its result as `Joining` says.
// So a reading that hangs costs one blocked thread, however often it is
// asked for, and the key is read afresh as soon as the stuck reading
// returns. A caller that has waited out its limit gets a deadline error
// ("<key>: no answer within 2s"); the helper is left to finish alone.
//
// Safe for concurrent use; helper threads may outlive the object. A key must
// always be read with the same result type.
class BoundedReads {
  struct Reading;
  // A caller's hold on a reading: the reading, and until when and within
  // what limit it waits.
  struct Waiting {
    std::shared_ptr<Reading> reading;
    std::chrono::steady_clock::time_point deadline;
    absl::Duration limit;
  };

 public:
  // How long a caller that joins a reading under way waits for it.
  enum class Joining {
    // Within that reading's time limit, counted from its start, and after
    // it not at all: a reading that hangs costs one waiting caller. For
    // readings taken at every firing, which the next firing asks again.
    kWithinTheReadingsLimit,
    // Within the caller's own limit, counted from its call: each caller
    // waits as long as it was given. For a caller that has no second
    // chance, such as one delivery's name lookup.
    kWithinOwnLimit,
  };

  explicit BoundedReads(Joining joining = Joining::kWithinTheReadingsLimit);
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
    explicit Pending(absl::StatusOr<Waiting> waiting)
        : waiting_(std::move(waiting)) {}
    absl::StatusOr<Waiting> waiting_;
  };

  // Starts `read` (a callable returning absl::StatusOr<T>) on a helper thread
  // as the reading `key` with the time limit `limit`, or joins the reading
  // of `key` under way. Starting several keys before waiting for any lets
  // them run side by side within one limit. A limit of zero or less fails
  // at once, once the reading has started.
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

  absl::StatusOr<Waiting> StartErased(std::string key, absl::Duration limit,
                                      const void* type,
                                      std::function<Erased()> read);
  static absl::StatusOr<Erased> WaitErased(const Waiting& waiting);

  const Joining joining_;
  const std::shared_ptr<Shared> shared_;
};

template <typename Fn, typename Result>
BoundedReads::Pending<Result> BoundedReads::Start(std::string key,
                                                  absl::Duration limit,
                                                  Fn read) {
  static_assert(std::is_convertible_v<absl::Status, Result>,
                "a reading returns an absl::StatusOr");
  absl::StatusOr<Waiting> started =
      StartErased(std::move(key), limit, &kTypeTag<Result>,
                  [read = std::move(read)]() mutable -> Erased {
                    return std::make_shared<const Result>(read());
                  });
  return Pending<Result>(std::move(started));
}

template <typename Result>
Result BoundedReads::Pending<Result>::Wait() const {
  if (!waiting_.ok()) return waiting_.status();
  absl::StatusOr<Erased> result = WaitErased(*waiting_);
  if (!result.ok()) return result.status();
  return *static_cast<const Result*>(result->get());
}

}  // namespace monitor::platform

#endif  // MONITOR_PLATFORM_BOUNDED_READS_H_
