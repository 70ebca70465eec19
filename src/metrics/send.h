// The send step every metric sampler ends with.
#ifndef MONITOR_METRICS_SEND_H_
#define MONITOR_METRICS_SEND_H_

#include <functional>

#include "absl/status/statusor.h"
#include "api/service.pb.h"

namespace monitor {

// Takes the outcome of one server call. A reply is discarded, whatever its
// code and text. A failed call gives one error-level log entry whose message
// is the call's error text alone. Nothing is retried.
void SendStep(const absl::StatusOr<service::ResultResponse>& outcome);

// A server call for one kind of message.
template <typename Message>
using SendFunction =
    std::function<absl::StatusOr<service::ResultResponse>(const Message&)>;

// Sends a filled sample through `send` and does the send step. A sample that
// could not be filled is not sent: its error goes to the log at error level.
template <typename Message>
void SendSample(const absl::StatusOr<Message>& sample,
                const SendFunction<Message>& send);

// Logs the error of a sample that could not be filled.
void LogSkippedSample(const absl::Status& status);

template <typename Message>
void SendSample(const absl::StatusOr<Message>& sample,
                const SendFunction<Message>& send) {
  if (!sample.ok()) {
    LogSkippedSample(sample.status());
    return;
  }
  SendStep(send(*sample));
}

}  // namespace monitor

#endif  // MONITOR_METRICS_SEND_H_
