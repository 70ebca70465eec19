// The TCP connect step of the mail client: name resolution and connection
// to one of the host's addresses, all within one time limit.
#ifndef MONITOR_SMTP_TCP_DIAL_H_
#define MONITOR_SMTP_TCP_DIAL_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "platform/bounded_reads.h"
#include "platform/socket.h"

namespace monitor {

// Name resolution with a deadline. The system's resolver cannot be
// cancelled, so each lookup is a bounded reading (platform/bounded_reads.h)
// that callers wait for until their own deadline. A lookup still running
// when its callers gave up goes on alone, and later callers for the same
// host and port wait for it instead of starting another: a resolver that
// hangs costs one thread per name, not one per mail. Results are not kept.
// Safe for concurrent use.
class TimedResolver {
 public:
  using Lookup =
      std::function<absl::StatusOr<std::vector<platform::SocketAddress>>(
          const std::string& host, const std::string& port)>;

  explicit TimedResolver(Lookup lookup);
  TimedResolver(const TimedResolver&) = delete;
  TimedResolver& operator=(const TimedResolver&) = delete;

  // The lookup's answer, or DeadlineExceeded ("timed out") when it has not
  // come by `deadline`.
  absl::StatusOr<std::vector<platform::SocketAddress>> Resolve(
      const std::string& host, const std::string& port, absl::Time deadline);

  // The process's resolver, on the system's (platform::ResolveTcp).
  static TimedResolver& System();

 private:
  const Lookup lookup_;
  platform::BoundedReads lookups_;
};

// Until when a connection attempt may last at `now`, with `addresses_left`
// addresses (this one included) to try before `deadline`: an equal share of
// the time left, but at least 2 seconds (or all that is left), so that a
// first address that drops packets leaves time for the others.
absl::Time AttemptDeadline(absl::Time now, absl::Time deadline,
                           size_t addresses_left);

// Resolves `host` (a name or an IP address, without brackets) and connects
// to the first of its addresses that accepts, on `port`, within `limit` in
// all. Errors are one line: "lookup <host>: <text>", "connect to
// <host>:<port>: <text of the last attempt>", or, when the time runs out,
// DeadlineExceeded "... timed out after <limit>".
absl::StatusOr<platform::TcpSocket> DialTcp(
    const std::string& host, const std::string& port, absl::Duration limit,
    TimedResolver& resolver = TimedResolver::System());

// "host:port", or "[host]:port" for an IPv6 address.
std::string HostPort(const std::string& host, const std::string& port);

}  // namespace monitor

#endif  // MONITOR_SMTP_TCP_DIAL_H_
