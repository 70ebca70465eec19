/*
 * Resolves names and runs TCP connections over Winsock with non-blocking sockets. Addresses travel
 * as the raw bytes of a sockaddr, so what ResolveTcp or LoopbackAddress fills in, Connect copies
 * back out. Send and Receive on a connected socket return at once; a caller told that nothing
 * moved waits with WaitWritable or WaitReadable before it tries again. Connecting and both waits
 * share one select loop that is bound by an absolute deadline.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "absl/time/clock.h"
#include "platform/socket.h"
#include "platform/windows/win_api.h"

namespace monitor::platform {
namespace {

using win::ErrorText;

// The static local makes the first caller run WSAStartup and later ones reuse its result. The
// result is dropped because, after a failed start, the next Winsock call reports an error itself.
void StartWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

SOCKET Raw(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

// kConnect waits for writability like kWrite, but watches the exception set too.
enum class Want { kRead, kWrite, kConnect };

// Waits with select, not WSAPoll: before Windows 10 2004 WSAPoll does not
// report a connect that failed, and the wait would run to the deadline. A
// failed connect is reported in the exception set.
absl::Status Wait(SOCKET s, Want want, absl::Time deadline) {
  for (;;) {
    // Recomputed each round, so an interrupted or capped select waits only for what is left. A
    // deadline already past returns here without looking at the socket.
    const absl::Duration left = deadline - absl::Now();
    if (left <= absl::ZeroDuration()) {
      return absl::DeadlineExceededError("timed out");
    }
    // Whole milliseconds, rounded up so that a wait never ends early.
    const int64_t us =
        static_cast<int64_t>(std::ceil(
            absl::ToDoubleMilliseconds(std::min(left, absl::Hours(1))))) *
        1000;
    // With 1500.2 ms left, us is 1501000, which gives 1 s and 501000 us. The cap of one hour keeps
    // an infinite deadline convertible; the loop simply goes round again.
    timeval tv{};
    tv.tv_sec = static_cast<long>(us / 1000000);
    tv.tv_usec = static_cast<long>(us % 1000000);
    // select overwrites its sets, so both are rebuilt in each round.
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    fd_set errors;
    FD_ZERO(&errors);
    FD_SET(s, &errors);
    const int r = select(0, want == Want::kRead ? &set : nullptr,
                         want == Want::kRead ? nullptr : &set,
                         want == Want::kConnect ? &errors : nullptr, &tv);
    // Ready does not mean connected: a failed connect ends here too, and Connect tells them apart.
    // A result of 0 falls through to the deadline check at the top.
    if (r > 0) return absl::OkStatus();
    if (r == SOCKET_ERROR && WSAGetLastError() != WSAEINTR) {
      return absl::UnavailableError("select: " + ErrorText(WSAGetLastError()));
    }
  }
}

}  // namespace

absl::StatusOr<std::vector<SocketAddress>> ResolveTcp(const std::string& host,
                                                      const std::string& port) {
  StartWinsock();
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port must be a number; a service name such as "http" is refused.
  hints.ai_flags = AI_NUMERICSERV;
  ADDRINFOW* list = nullptr;
  // The wide call: a name is UTF-8 here, and the narrow one reads the ANSI
  // code page. Its errors are Winsock codes, with system texts.
  if (const int rc = GetAddrInfoW(win::Wide(host).c_str(),
                                  win::Wide(port).c_str(), &hints, &list);
      rc != 0) {
    return absl::UnavailableError(ErrorText(static_cast<DWORD>(rc)));
  }
  std::vector<SocketAddress> addresses;
  for (const ADDRINFOW* ai = list; ai != nullptr; ai = ai->ai_next) {
    // The bytes are copied out because the list is freed below.
    addresses.push_back(SocketAddress{std::string(
        reinterpret_cast<const char*>(ai->ai_addr), ai->ai_addrlen)});
  }
  FreeAddrInfoW(list);
  return addresses;
}

SocketAddress LoopbackAddress(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<u_short>(port));
  return SocketAddress{
      std::string(reinterpret_cast<const char*>(&addr), sizeof(addr))};
}

absl::StatusOr<TcpSocket> TcpSocket::Connect(const SocketAddress& address,
                                             absl::Time deadline) {
  StartWinsock();
  sockaddr_storage addr{};
  // The upper bound protects the memcpy; the lower one makes sure that the family field was really
  // given.
  if (address.bytes.size() > sizeof(addr) ||
      address.bytes.size() < sizeof(ADDRESS_FAMILY)) {
    return absl::InvalidArgumentError("not a socket address");
  }
  std::memcpy(&addr, address.bytes.data(), address.bytes.size());
  // Not inherited by the processes the agent starts.
  const SOCKET raw = WSASocketW(addr.ss_family, SOCK_STREAM, IPPROTO_TCP,
                                nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (raw == INVALID_SOCKET) {
    return absl::UnavailableError(ErrorText(WSAGetLastError()));
  }
  TcpSocket s(static_cast<std::intptr_t>(raw));
  // Set before connect, which would otherwise block for as long as the system likes, whatever the
  // deadline.
  u_long on = 1;
  if (ioctlsocket(raw, FIONBIO, &on) != 0) {
    return absl::UnavailableError(ErrorText(WSAGetLastError()));
  }
  if (connect(raw, reinterpret_cast<const sockaddr*>(&addr),
              static_cast<int>(address.bytes.size())) == 0) {
    return s;
  }
  int error = WSAGetLastError();
  if (error == WSAEWOULDBLOCK || error == WSAEINPROGRESS) {
    if (absl::Status ready = Wait(raw, Want::kConnect, deadline); !ready.ok()) {
      return ready;
    }
    // SO_ERROR replaces the "would block" code in error: 0 once connected, else the reason the
    // connect failed.
    int size = sizeof(error);
    if (getsockopt(raw, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                   &size) != 0) {
      error = WSAGetLastError();
    }
  }
  if (error != 0) return absl::UnavailableError(ErrorText(error));
  return s;
}

// May take only part of the data, so the caller must go on from the returned count. For non-empty
// data, 0 means that the send buffer is full. The length is capped because Winsock takes an int.
absl::StatusOr<size_t> TcpSocket::Send(std::string_view data) {
  const int n =
      send(Raw(handle_), data.data(),
           static_cast<int>(std::min<size_t>(data.size(), INT_MAX)), 0);
  if (n >= 0) return static_cast<size_t>(n);
  const int e = WSAGetLastError();
  if (e == WSAEWOULDBLOCK) return 0;
  return absl::UnavailableError("send: " + ErrorText(e));
}

// An empty optional means no data yet, while 0 for a non-zero size means that the peer has ended
// its side of the stream.
absl::StatusOr<std::optional<size_t>> TcpSocket::Receive(char* buffer,
                                                         size_t size) {
  const int n = recv(Raw(handle_), buffer,
                     static_cast<int>(std::min<size_t>(size, INT_MAX)), 0);
  if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
  const int e = WSAGetLastError();
  if (e == WSAEWOULDBLOCK) return std::optional<size_t>();
  return absl::UnavailableError("recv: " + ErrorText(e));
}

absl::Status TcpSocket::WaitWritable(absl::Time deadline) {
  return Wait(Raw(handle_), Want::kWrite, deadline);
}

absl::Status TcpSocket::WaitReadable(absl::Time deadline) {
  return Wait(Raw(handle_), Want::kRead, deadline);
}

// Resetting the handle to -1 makes a second call do nothing, so a handle value the system has
// since reused is not closed by mistake.
void TcpSocket::Close() {
  if (handle_ != -1) closesocket(Raw(handle_));
  handle_ = -1;
}

}  // namespace monitor::platform
