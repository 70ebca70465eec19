/*
 * Turns a host and port into a connected TCP socket, measuring every wait against one deadline
 * fixed when DialTcp begins. DialTcp first asks the resolver for addresses, then tries them in the
 * order given, with AttemptDeadline setting how long each may take. The resolver and its detached
 * helper threads share one mutex-guarded table of running lookups, held by shared_ptr so that
 * either side may go away first.
 */
#include "smtp/tcp_dial.h"

#include <algorithm>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"

namespace monitor {
namespace {

// The shortest attempt while time is left; Go's dialer uses the same.
constexpr absl::Duration kMinimumAttempt = absl::Seconds(2);

using Addresses = std::vector<platform::SocketAddress>;

}  // namespace

struct TimedResolver::Shared {
  struct Pending {
    bool done = false;
    absl::StatusOr<Addresses> result = absl::UnknownError("no answer");
  };

  explicit Shared(Lookup l) : lookup(std::move(l)) {}

  const Lookup lookup;
  absl::Mutex mu;
  // Lookups running now, by host and port.
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Pending>>
      running ABSL_GUARDED_BY(mu);
};

TimedResolver::TimedResolver(Lookup lookup)
    : shared_(std::make_shared<Shared>(std::move(lookup))) {}

TimedResolver::~TimedResolver() = default;

TimedResolver& TimedResolver::System() {
  // Never destroyed: lookups may outlive every caller.
  static TimedResolver* const resolver =
      new TimedResolver(&platform::ResolveTcp);
  return *resolver;
}

absl::StatusOr<Addresses> TimedResolver::Resolve(const std::string& host,
                                                 const std::string& port,
                                                 absl::Time deadline) {
  absl::MutexLock lock(&shared_->mu);
  const auto key = std::make_pair(host, port);
  // operator[] inserts a null entry for an unknown key, so null here means that no lookup for this
  // host and port is running.
  std::shared_ptr<Shared::Pending>& slot = shared_->running[key];
  if (slot == nullptr) {
    slot = std::make_shared<Shared::Pending>();
    try {
      // The thread holds what it needs, so it may outlive this resolver.
      std::thread([shared = shared_, pending = slot, key] {
        // The lookup runs without the mutex, so a slow name does not block callers asking for
        // other names.
        absl::StatusOr<Addresses> result =
            shared->lookup(key.first, key.second);
        absl::MutexLock lock(&shared->mu);
        pending->result = std::move(result);
        pending->done = true;
        // Removing the entry makes the next caller start a fresh lookup; current waiters still
        // reach the answer through their own pointer.
        shared->running.erase(key);
      }).detach();
    } catch (const std::system_error& e) {
      // Without this, later callers would find an entry that no thread will ever complete and wait
      // until their deadlines.
      shared_->running.erase(key);
      return absl::ResourceExhaustedError(
          absl::StrCat("cannot start a lookup: ", e.what()));
    }
  }
  // A copy is needed because the wait releases the mutex, and the helper may then erase the map
  // entry that `slot` refers to.
  const std::shared_ptr<Shared::Pending> pending = slot;
  shared_->mu.AwaitWithDeadline(absl::Condition(&pending->done), deadline);
  if (!pending->done) return absl::DeadlineExceededError("timed out");
  return pending->result;
}

absl::Time AttemptDeadline(absl::Time now, absl::Time deadline,
                           size_t addresses_left) {
  const absl::Duration left = deadline - now;
  absl::Duration share =
      left / static_cast<int64_t>(std::max<size_t>(addresses_left, 1));
  if (share < kMinimumAttempt) share = std::min(left, kMinimumAttempt);
  return now + share;
}

std::string HostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) {
    return absl::StrCat("[", host, "]:", port);
  }
  return absl::StrCat(host, ":", port);
}

absl::StatusOr<platform::TcpSocket> DialTcp(const std::string& host,
                                            const std::string& port,
                                            absl::Duration limit,
                                            TimedResolver& resolver) {
  const absl::Time deadline = absl::Now() + limit;
  const auto timed_out = [&](const std::string& what) {
    return absl::DeadlineExceededError(
        absl::StrCat(what, ": timed out after ", absl::FormatDuration(limit)));
  };
  const std::string lookup = "lookup " + host;
  absl::StatusOr<Addresses> addresses = resolver.Resolve(host, port, deadline);
  if (absl::IsDeadlineExceeded(addresses.status())) return timed_out(lookup);
  if (!addresses.ok()) {
    return absl::UnavailableError(
        absl::StrCat(lookup, ": ", addresses.status().message()));
  }

  const std::string where = "connect to " + HostPort(host, port);
  std::string last_error = "no address";
  for (size_t i = 0; i < addresses->size(); ++i) {
    const absl::Time now = absl::Now();
    if (now >= deadline) return timed_out(where);
    const absl::Time attempt =
        AttemptDeadline(now, deadline, addresses->size() - i);
    absl::StatusOr<platform::TcpSocket> socket =
        platform::TcpSocket::Connect((*addresses)[i], attempt);
    if (socket.ok()) return socket;
    // Only an attempt that had all the remaining time ends the dial here. One that used up just
    // its share is recorded as the last error, and the next address gets its turn.
    if (absl::IsDeadlineExceeded(socket.status()) && attempt >= deadline) {
      return timed_out(where);
    }
    last_error = std::string(socket.status().message());
  }
  return absl::UnavailableError(absl::StrCat(where, ": ", last_error));
}

}  // namespace monitor
