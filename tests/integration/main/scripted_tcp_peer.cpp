/*
 * Binds a loopback listener in the constructor, then lets one thread accept and serve connections
 * until the destructor sets stop_ and joins it. Accepted sockets stay in a list local to that
 * thread; only stop_ and accepted_ change while both threads run. The listener is closed after the
 * join, when nothing polls it any more.
 */
#include "scripted_tcp_peer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace monitor::testing {

ScriptedTcpPeer::ScriptedTcpPeer(Mode mode) : mode_(mode) {
  // Non-blocking, so that the accept loop in Run ends once no connection is pending instead of
  // hanging there and missing stop_.
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener_ < 0 ||
      bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) !=
          0 ||
      listen(listener_, 64) != 0) {
    std::abort();
  }
  // Port 0 was bound, so the kernel's choice is read back here.
  socklen_t length = sizeof address;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Run(); });
}

ScriptedTcpPeer::~ScriptedTcpPeer() {
  stop_ = true;
  thread_.join();
  close(listener_);
}

void ScriptedTcpPeer::Run() {
  std::vector<int> open;
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
      "Content-Length: 100000000\r\n\r\n";
  auto next_byte = std::chrono::steady_clock::now();
  while (!stop_) {
    pollfd wait{listener_, POLLIN, 0};
    poll(&wait, 1, 100);
    for (;;) {
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;
      ++accepted_;
      if (mode_ == Mode::kReset) {
        linger hard{1, 0};  // close with RST, not FIN
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close(fd);
        continue;
      }
      if (mode_ == Mode::kTrickle) {
        send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      }
      open.push_back(fd);
    }
    if (mode_ == Mode::kTrickle &&
        std::chrono::steady_clock::now() >= next_byte) {
      next_byte += std::chrono::milliseconds(500);
      for (int& fd : open) {
        // A failed send, a full buffer included, drops the client; -1 keeps the slot from being
        // closed twice.
        if (fd >= 0 && send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
          close(fd);
          fd = -1;
        }
      }
    }
  }
  for (int fd : open) {
    if (fd >= 0) close(fd);
  }
}

}  // namespace monitor::testing
