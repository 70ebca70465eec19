/*
 * Connects to a host by name within one overall time limit. DialTcp turns the limit into a
 * deadline, has TimedResolver look up the addresses, then tries them one after another in the
 * order given until one connects. AttemptDeadline shares out the time left, so an address that
 * does not answer cannot use up the time of those behind it.
 */
#include "smtp/tcp_dial.h"

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"

namespace monitor {
namespace {

// The shortest attempt while time is left; Go's dialer uses the same.
constexpr absl::Duration kMinimumAttempt = absl::Seconds(2);

using Addresses = std::vector<platform::SocketAddress>;

}  // namespace

TimedResolver::TimedResolver(Lookup lookup)
    : lookup_(std::move(lookup)),
      lookups_(platform::BoundedReads::Joining::kWithinOwnLimit) {}

TimedResolver& TimedResolver::System() {
  // Never destroyed: lookups may outlive every caller.
  static TimedResolver* const resolver =
      new TimedResolver(&platform::ResolveTcp);
  return *resolver;
}

absl::StatusOr<Addresses> TimedResolver::Resolve(const std::string& host,
                                                 const std::string& port,
                                                 absl::Time deadline) {
  // The helper holds its own copies, so it may outlive this resolver.
  absl::StatusOr<Addresses> addresses = lookups_.Read(
      HostPort(host, port), deadline - absl::Now(),
      [lookup = lookup_, host, port] { return lookup(host, port); });
  // Only the code matters to DialTcp, which words its own timeout message; other errors pass
  // through unchanged.
  if (absl::IsDeadlineExceeded(addresses.status())) {
    return absl::DeadlineExceededError("timed out");
  }
  return addresses;
}

// With 30 s left and 3 addresses the attempt gets 10 s; if it fails at once, the next gets about
// 15 s. With 3 s left for 3 addresses the share of 1 s is raised to 2 s, and with 1 s left it
// stays 1 s, so the result never passes the deadline. A count of 0 is taken as 1 to avoid dividing
// by zero.
absl::Time AttemptDeadline(absl::Time now, absl::Time deadline,
                           size_t addresses_left) {
  const absl::Duration left = deadline - now;
  absl::Duration share =
      left / static_cast<int64_t>(std::max<size_t>(addresses_left, 1));
  if (share < kMinimumAttempt) share = std::min(left, kMinimumAttempt);
  return now + share;
}

// A colon marks an IPv6 address, whose brackets keep the port apart: "::1" and "465" give
// "[::1]:465". The host must come without brackets.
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
  // Stays as it is when the lookup succeeds with an empty list.
  std::string last_error = "no address";
  for (size_t i = 0; i < addresses->size(); ++i) {
    const absl::Time now = absl::Now();
    if (now >= deadline) return timed_out(where);
    const absl::Time attempt =
        AttemptDeadline(now, deadline, addresses->size() - i);
    absl::StatusOr<platform::TcpSocket> socket =
        platform::TcpSocket::Connect((*addresses)[i], attempt);
    if (socket.ok()) return socket;
    // An attempt that only used up its own share moves on to the next address. The last address
    // gets all the time left, so its timeout is reported as that of the whole dial.
    if (absl::IsDeadlineExceeded(socket.status()) && attempt >= deadline) {
      return timed_out(where);
    }
    last_error = std::string(socket.status().message());
  }
  return absl::UnavailableError(absl::StrCat(where, ": ", last_error));
}

}  // namespace monitor
