// A real HTTP(S) server on 127.0.0.1 for the duration of a test.
#ifndef MONITOR_TESTS_SUPPORT_PEERS_LOOPBACK_SERVER_H_
#define MONITOR_TESTS_SUPPORT_PEERS_LOOPBACK_SERVER_H_

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

namespace monitor::testing {

// Serves `server` (routes already set) on a free loopback port from a thread
// of its own, until destroyed. Aborts the test process when it cannot bind.
class LoopbackServer {
 public:
  LoopbackServer(std::unique_ptr<httplib::Server> server, bool tls);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" + path, or https for a TLS server.
  std::string Url(const std::string& path) const;

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace monitor::testing

#endif  // MONITOR_TESTS_SUPPORT_PEERS_LOOPBACK_SERVER_H_
