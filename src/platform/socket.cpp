// The parts of TcpSocket that are the same on every OS; Close is the OS's.
#include "platform/socket.h"

#include <utility>

namespace monitor::platform {

TcpSocket::TcpSocket(TcpSocket&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)) {}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

TcpSocket::~TcpSocket() { Close(); }

}  // namespace monitor::platform
