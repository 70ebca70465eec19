#include "link/rpc_status.h"

#include <array>
#include <string>

#include "absl/strings/str_cat.h"

namespace monitor::link {
namespace {

// Indexed by the code's number, which gRPC and absl share.
constexpr std::array<std::string_view, 17> kCodeNames = {
    "OK",
    "Canceled",
    "Unknown",
    "InvalidArgument",
    "DeadlineExceeded",
    "NotFound",
    "AlreadyExists",
    "PermissionDenied",
    "ResourceExhausted",
    "FailedPrecondition",
    "Aborted",
    "OutOfRange",
    "Unimplemented",
    "Internal",
    "Unavailable",
    "DataLoss",
    "Unauthenticated",
};

}  // namespace

std::string RpcCodeName(int code) {
  if (code >= 0 && code < static_cast<int>(kCodeNames.size())) {
    return std::string(kCodeNames[code]);
  }
  return absl::StrCat("Code(", code, ")");
}

absl::Status RpcError(int code, std::string_view description) {
  // An out-of-range number still makes an error, never an OK status.
  const absl::StatusCode status_code =
      code > 0 && code < static_cast<int>(kCodeNames.size())
          ? static_cast<absl::StatusCode>(code)
          : absl::StatusCode::kUnknown;
  return absl::Status(status_code,
                      absl::StrCat("rpc error: code = ", RpcCodeName(code),
                                   " desc = ", std::string(description)));
}

}  // namespace monitor::link
