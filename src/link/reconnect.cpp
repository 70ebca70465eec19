#include "link/reconnect.h"

#include <chrono>
#include <utility>

#include "grpcpp/channel.h"
#include "platform/thread.h"

namespace monitor::link {
namespace {

// How long one wait on the channel state may last, which bounds how soon the
// driver notices a stop. State changes end a wait at once.
constexpr std::chrono::milliseconds kPollSlice{500};

}  // namespace

ReconnectDriver::ReconnectDriver(std::shared_ptr<grpc::Channel> channel)
    : channel_(std::move(channel)), thread_([this] { Run(); }) {}

ReconnectDriver::~ReconnectDriver() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void ReconnectDriver::Kick() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (kicked_) return;
    kicked_ = true;
  }
  wake_.notify_one();
}

bool ReconnectDriver::Stopping() {
  std::lock_guard<std::mutex> lock(mu_);
  return stop_;
}

void ReconnectDriver::Run() {
  // Named so that its wake-ups can be told apart (tests, ps -L).
  platform::SetCurrentThreadName("link-reconnect");
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      wake_.wait(lock, [this] { return kicked_ || stop_; });
      if (stop_) return;
      kicked_ = false;
    }
    // Waiting on the state polls the channel's sockets, which is what moves
    // the connect and the handshake along; the back-off between attempts
    // runs on gRPC's own timers.
    while (!Stopping()) {
      const grpc_connectivity_state state =
          channel_->GetState(/*try_to_connect=*/true);
      if (state == GRPC_CHANNEL_READY || state == GRPC_CHANNEL_SHUTDOWN) break;
      channel_->WaitForStateChange(
          state, std::chrono::system_clock::now() + kPollSlice);
    }
  }
}

}  // namespace monitor::link
