/*
 * Checks that RpcError turns a numeric gRPC code and a description into an absl::Status whose
 * message reads "rpc error: code = NAME desc = TEXT".
 */
#include "link/rpc_status.h"

#include <gtest/gtest.h>

namespace monitor::link {
namespace {

struct CodeCase {
  int code;
  const char* name;
  absl::StatusCode status_code;
};

TEST(RpcErrorTest, NamesTheCodeAndCarriesTheDescription) {
  // The name in the message and the absl code are checked apart. A number without a name, such as
  // 42, is written as Code(42) and becomes kUnknown.
  const CodeCase cases[] = {
      {1, "Canceled", absl::StatusCode::kCancelled},
      {2, "Unknown", absl::StatusCode::kUnknown},
      {4, "DeadlineExceeded", absl::StatusCode::kDeadlineExceeded},
      {7, "PermissionDenied", absl::StatusCode::kPermissionDenied},
      {8, "ResourceExhausted", absl::StatusCode::kResourceExhausted},
      {12, "Unimplemented", absl::StatusCode::kUnimplemented},
      {13, "Internal", absl::StatusCode::kInternal},
      {14, "Unavailable", absl::StatusCode::kUnavailable},
      {16, "Unauthenticated", absl::StatusCode::kUnauthenticated},
      {42, "Code(42)", absl::StatusCode::kUnknown},
      {-1, "Code(-1)", absl::StatusCode::kUnknown},
  };
  for (const CodeCase& c : cases) {
    SCOPED_TRACE(c.code);
    absl::Status status = RpcError(c.code, "connection refused");
    EXPECT_EQ(status.code(), c.status_code);
    EXPECT_EQ(status.message(), std::string("rpc error: code = ") + c.name +
                                    " desc = connection refused");
  }
}

// An absl::Status with code OK drops its message, so code zero has to map to another code for the
// text to survive.
TEST(RpcErrorTest, IsAnErrorEvenForCodeZero) {
  absl::Status status = RpcError(0, "odd");
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(status.message(), "rpc error: code = OK desc = odd");
}

TEST(RpcErrorTest, KeepsAnEmptyDescription) {
  EXPECT_EQ(RpcError(14, "").message(),
            "rpc error: code = Unavailable desc = ");
}

}  // namespace
}  // namespace monitor::link
