// A misbehaving TCP peer on 127.0.0.1 for the agent's fault tests: it accepts
// every connection and then holds it silent, resets it, or trickles an HTTP
// response that never ends. One thread; stopped and joined on destruction.
#ifndef MONITOR_TESTS_INTEGRATION_MAIN_SCRIPTED_TCP_PEER_H_
#define MONITOR_TESTS_INTEGRATION_MAIN_SCRIPTED_TCP_PEER_H_

#include <atomic>
#include <thread>

namespace monitor::testing {

class ScriptedTcpPeer {
 public:
  enum class Mode {
    kSilent,   // accepts and never sends a byte
    kReset,    // accepts and closes at once with a reset
    kTrickle,  // sends a 200 with a long body, one byte every 500 ms
  };
  explicit ScriptedTcpPeer(Mode mode);
  ~ScriptedTcpPeer();
  ScriptedTcpPeer(const ScriptedTcpPeer&) = delete;
  ScriptedTcpPeer& operator=(const ScriptedTcpPeer&) = delete;

  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  void Run();
  Mode mode_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace monitor::testing

#endif  // MONITOR_TESTS_INTEGRATION_MAIN_SCRIPTED_TCP_PEER_H_
