// The error values of failed calls to the monitoring server.
#ifndef MONITOR_LINK_RPC_STATUS_H_
#define MONITOR_LINK_RPC_STATUS_H_

#include <string_view>

#include "absl/status/status.h"

namespace monitor::link {

// The name of a gRPC status code in its CamelCase form ("Unavailable",
// "DeadlineExceeded"); "Code(<n>)" for a number outside the known codes.
std::string RpcCodeName(int code);

// The error of a failed call: an absl status whose code is the gRPC code (the
// two share their numbering) and whose message is
// "rpc error: code = <name> desc = <description>".
absl::Status RpcError(int code, std::string_view description);

}  // namespace monitor::link

#endif  // MONITOR_LINK_RPC_STATUS_H_
