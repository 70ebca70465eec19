/*
 * Binds the port and starts the serving thread in the constructor, which returns only once the
 * server runs, so a test can use the port and URL straight away.
 */
#include "loopback_server.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace monitor::testing {

LoopbackServer::LoopbackServer(std::unique_ptr<httplib::Server> server,
                               bool tls)
    : server_(std::move(server)), tls_(tls) {
  if (!server_->is_valid()) {
    std::fprintf(stderr, "loopback server: invalid setup\n");
    std::abort();
  }
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    std::fprintf(stderr, "loopback server: cannot bind\n");
    std::abort();
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // The socket already listens; wait until stop() would reach the loop too.
  while (!server_->is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

LoopbackServer::~LoopbackServer() {
  // stop() makes listen_after_bind return, which lets the join finish; destroying a std::thread
  // that is still joinable would terminate the process.
  server_->stop();
  thread_.join();
}

std::string LoopbackServer::Url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace monitor::testing
