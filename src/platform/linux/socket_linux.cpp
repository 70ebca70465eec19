/*
 * Resolves host names and drives non-blocking TCP connections with poll. An address travels from
 * the resolver to connect as raw sockaddr bytes, so IPv4 and IPv6 take the same path. Send and
 * Receive do not wait: they report a full or empty socket buffer as a result, and the caller then
 * uses WaitWritable or WaitReadable and tries again. Those two and Connect share one wait loop,
 * which takes an absolute deadline, so that its retries do not extend the time allowed.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <system_error>

#include "absl/time/clock.h"
#include "platform/socket.h"

namespace monitor::platform {
namespace {

std::string ErrorText(int code) { return std::system_category().message(code); }

bool WouldBlock(int e) {
  return e == EAGAIN || e == EWOULDBLOCK || e == EINPROGRESS;
}

// Waits for `events` on `fd` until `deadline`. Readiness includes errors and
// hang-ups.
absl::Status Wait(int fd, short events, absl::Time deadline) {
  for (;;) {
    const absl::Duration left = deadline - absl::Now();
    if (left <= absl::ZeroDuration()) {
      return absl::DeadlineExceededError("timed out");
    }
    // Rounded up, since 0.4 ms cut to 0 would make poll return at once and the loop spin until the
    // deadline. An infinite deadline is clamped to INT_MAX ms; a timeout or a signal leads back to
    // the deadline check above.
    const double ms = std::ceil(absl::ToDoubleMilliseconds(left));
    pollfd p{};
    p.fd = fd;
    p.events = events;
    const int r = poll(&p, 1, static_cast<int>(std::min<double>(ms, INT_MAX)));
    if (r > 0) return absl::OkStatus();
    if (r < 0 && errno != EINTR) {
      return absl::UnavailableError("poll: " + ErrorText(errno));
    }
  }
}

}  // namespace

absl::StatusOr<std::vector<SocketAddress>> ResolveTcp(const std::string& host,
                                                      const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port must be digits; a service name such as "smtp" fails instead of being looked up.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
      rc != 0) {
    return absl::UnavailableError(rc == EAI_SYSTEM ? ErrorText(errno)
                                                   : gai_strerror(rc));
  }
  std::vector<SocketAddress> addresses;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    addresses.push_back(SocketAddress{std::string(
        reinterpret_cast<const char*>(ai->ai_addr), ai->ai_addrlen)});
  }
  freeaddrinfo(list);
  return addresses;
}

SocketAddress LoopbackAddress(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return SocketAddress{
      std::string(reinterpret_cast<const char*>(&addr), sizeof(addr))};
}

absl::StatusOr<TcpSocket> TcpSocket::Connect(const SocketAddress& address,
                                             absl::Time deadline) {
  sockaddr_storage addr{};
  // The bytes must fit the copy below and reach at least through the family, which the socket call
  // reads from it.
  if (address.bytes.size() > sizeof(addr) ||
      address.bytes.size() < sizeof(sa_family_t)) {
    return absl::InvalidArgumentError("not a socket address");
  }
  std::memcpy(&addr, address.bytes.data(), address.bytes.size());
  const int fd =
      socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return absl::UnavailableError(ErrorText(errno));
  // From here s owns fd, so each early return below closes it.
  TcpSocket s(fd);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr),
              static_cast<socklen_t>(address.bytes.size())) == 0) {
    return s;
  }
  int error = errno;
  if (WouldBlock(error)) {
    if (absl::Status ready = Wait(fd, POLLOUT, deadline); !ready.ok()) {
      return ready;
    }
    // poll also reports a refused connection as ready, so readiness alone proves nothing. SO_ERROR
    // replaces EINPROGRESS in error with the outcome: 0 when connected, ECONNREFUSED when refused.
    socklen_t size = sizeof(error);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  }
  if (error != 0) return absl::UnavailableError(ErrorText(error));
  return s;
}

absl::StatusOr<size_t> TcpSocket::Send(std::string_view data) {
  for (;;) {
    // A peer that has gone must give an error, not SIGPIPE.
    const ssize_t n =
        send(static_cast<int>(handle_), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (WouldBlock(errno)) return 0;
    return absl::UnavailableError("send: " + ErrorText(errno));
  }
}

absl::StatusOr<std::optional<size_t>> TcpSocket::Receive(char* buffer,
                                                         size_t size) {
  for (;;) {
    const ssize_t n = recv(static_cast<int>(handle_), buffer, size, 0);
    if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
    if (errno == EINTR) continue;
    if (WouldBlock(errno)) return std::optional<size_t>();
    return absl::UnavailableError("recv: " + ErrorText(errno));
  }
}

absl::Status TcpSocket::WaitWritable(absl::Time deadline) {
  return Wait(static_cast<int>(handle_), POLLOUT, deadline);
}

absl::Status TcpSocket::WaitReadable(absl::Time deadline) {
  return Wait(static_cast<int>(handle_), POLLIN, deadline);
}

void TcpSocket::Close() {
  if (handle_ >= 0) close(static_cast<int>(handle_));
  // The -1 makes a second Close, such as the destructor's, a no-op; otherwise it could close a
  // descriptor number the system has since reused.
  handle_ = -1;
}

}  // namespace monitor::platform
