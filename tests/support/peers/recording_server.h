// A real MonitorService server over TLS on 127.0.0.1 for the tests of what
// reports through the server link.
// It records each request's method, raw bytes and the client certificate's
// common name, and answers with a chosen raw reply, or not at all.
#ifndef MONITOR_TESTS_SUPPORT_PEERS_RECORDING_SERVER_H_
#define MONITOR_TESTS_SUPPORT_PEERS_RECORDING_SERVER_H_

#include <memory>
#include <string>
#include <vector>

#include "absl/time/time.h"

namespace monitor::link::testing {

class RecordingServer {
 public:
  struct Options {
    std::string cert_pem;
    std::string key_pem;
    std::string client_ca_pem;        // roots for client certificates
    bool require_client_cert = true;  // else none is asked for
    int port = 0;                     // 0: any free port
  };

  struct Request {
    std::string method;     // full path, "/service.MonitorService/..."
    std::string bytes;      // the request message as sent
    std::string peer_name;  // client certificate common name, if any
  };

  // Starts listening; null (with a test failure) when the port is taken.
  static std::unique_ptr<RecordingServer> Start(const Options& options);
  // Cancels calls held unanswered, then shuts the server down.
  ~RecordingServer();

  int port() const;
  std::string address() const;  // "127.0.0.1:<port>"

  // The reply sent for every later call, as raw bytes (default: empty,
  // a ResultResponse with code 0).
  void SetReply(std::string bytes);
  // When set, later calls are never answered (until the server stops).
  void SetSilent(bool silent);

  // Waits until at least `count` requests arrived; false after `timeout`.
  bool WaitForRequests(size_t count, absl::Duration timeout);
  std::vector<Request> Requests() const;
  // The requests so far of `method`, a MonitorService method's bare name
  // ("AddAlarmInfoMonitor").
  size_t Count(const std::string& method) const;

 private:
  struct State;
  explicit RecordingServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace monitor::link::testing

#endif  // MONITOR_TESTS_SUPPORT_PEERS_RECORDING_SERVER_H_
