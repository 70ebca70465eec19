// Keeps a channel's reconnection moving while the channel is not ready.
//
// Calls to the monitoring server fail at once while the channel is not ready,
// so nothing of ours waits on it; gRPC then steps the connect and the TLS
// handshake only from its slow background poll, and reports resumed many
// seconds after the server was back. This driver polls the channel while it
// is not ready and sleeps, without any wake-up, while it is.
#ifndef MONITOR_LINK_RECONNECT_H_
#define MONITOR_LINK_RECONNECT_H_

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace grpc {
class Channel;
}  // namespace grpc

namespace monitor::link {

// One thread per driver. It starts driving at once (the channel may be down
// at start) and again after each Kick, until the channel is ready.
// Safe for concurrent use. Not copyable.
class ReconnectDriver {
 public:
  explicit ReconnectDriver(std::shared_ptr<grpc::Channel> channel);
  // Stops the thread; returns within one poll slice (half a second).
  ~ReconnectDriver();

  ReconnectDriver(const ReconnectDriver&) = delete;
  ReconnectDriver& operator=(const ReconnectDriver&) = delete;

  // Called after a failed call: drive the channel until it is ready again.
  // Costs nothing when the driver is already at work.
  void Kick();

 private:
  void Run();
  bool Stopping();

  std::shared_ptr<grpc::Channel> channel_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool kicked_ = true;  // guarded by mu_
  bool stop_ = false;   // guarded by mu_
  std::thread thread_;
};

}  // namespace monitor::link

#endif  // MONITOR_LINK_RECONNECT_H_
