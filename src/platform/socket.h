// TCP client sockets for the one client the agent drives by hand (the mail
// client): name resolution, a non-blocking connection and bounded waits.
// One implementation per OS: linux/socket_linux.cpp (poll),
// windows/socket_win32.cpp (Winsock, waiting with select: WSAPoll before
// Windows 10 2004 never reports a failed connect).
#ifndef MONITOR_PLATFORM_SOCKET_H_
#define MONITOR_PLATFORM_SOCKET_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace monitor::platform {

// One address of a host as the system's resolver gave it: the bytes of the
// system's socket address (family, address and port).
struct SocketAddress {
  std::string bytes;
};

// The addresses of `host` (a name or an IP address, without brackets) for a
// TCP connection to the numeric `port`, in the resolver's order. Blocks for
// as long as the system's resolver takes. Fails with the resolver's text.
absl::StatusOr<std::vector<SocketAddress>> ResolveTcp(const std::string& host,
                                                      const std::string& port);

// A loopback address (127.0.0.1) with `port`, for tests.
SocketAddress LoopbackAddress(int port);

// A connected TCP socket in non-blocking mode, not inherited by child
// processes; a send to a peer that has gone fails instead of raising a
// signal. Closed by its destructor. Not safe for concurrent use.
class TcpSocket {
 public:
  // Connects to `address`. Fails with DeadlineExceeded ("timed out") when
  // `deadline` passes first, else with the system's text ("Connection
  // refused").
  static absl::StatusOr<TcpSocket> Connect(const SocketAddress& address,
                                           absl::Time deadline);

  TcpSocket(TcpSocket&& other) noexcept;
  TcpSocket& operator=(TcpSocket&& other) noexcept;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;
  ~TcpSocket();

  // Hands the socket what it takes now of `data`: the count, 0 when its
  // buffer is full. Fails with "send: <system text>".
  absl::StatusOr<size_t> Send(std::string_view data);

  // What has arrived, up to `size` bytes: the count, 0 when the peer has
  // closed the connection, nullopt when nothing has arrived yet. Fails with
  // "recv: <system text>".
  absl::StatusOr<std::optional<size_t>> Receive(char* buffer, size_t size);

  // Waits until Send can take data, or Receive has something (data, the
  // peer's close or an error: the next call reports it). Fails with
  // DeadlineExceeded ("timed out") when `deadline` passes first.
  absl::Status WaitWritable(absl::Time deadline);
  absl::Status WaitReadable(absl::Time deadline);

  // Closes the socket now; later calls fail.
  void Close();

 private:
  explicit TcpSocket(std::intptr_t handle) : handle_(handle) {}
  // The system's socket (a descriptor, or a Winsock SOCKET); -1 when closed.
  std::intptr_t handle_ = -1;
};

}  // namespace monitor::platform

#endif  // MONITOR_PLATFORM_SOCKET_H_
