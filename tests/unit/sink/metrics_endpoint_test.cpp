// What /metrics decides without the network: whether a request accepts
// gzip, and that TLS material OpenSSL refuses stops the endpoint before it
// serves.
#include "metrics_endpoint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/registry.h>

#include <memory>

namespace monitor::sink {
namespace {

TEST(MetricsEndpointTest, GzipOnlyWhereTheRequestAcceptsIt) {
  const struct {
    const char* accept_encoding;
    bool gzip;
  } cases[] = {
      {"gzip", true},  // as Prometheus asks
      {"", false},
      {"identity", false},
      {"br", false},
      {"deflate, gzip;q=1.0, *;q=0.5", true},
      {"br, GZip", true},
      {"x-gzip", true},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"gzip;q=0.2", true},
      {"gzipped", false},
      {"gzip;q=zero", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AcceptsGzip(c.accept_encoding), c.gzip) << c.accept_encoding;
  }
}

TEST(MetricsEndpointTest, TlsMaterialThatCannotBeUsedStopsItAtOnce) {
  WebConfig web;
  web.tls_server.cert_file = "/nonexistent/server.pem";
  web.tls_server.key_file = "/nonexistent/server-key.pem";
  absl::StatusOr<std::unique_ptr<MetricsEndpoint>> endpoint =
      MetricsEndpoint::Create(web, std::make_shared<prometheus::Registry>());
  ASSERT_FALSE(endpoint.ok());
  EXPECT_EQ(endpoint.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(endpoint.status().message(),
              ::testing::HasSubstr("tls_server_config.cert_file: "
                                   "/nonexistent/server.pem"));
}

}  // namespace
}  // namespace monitor::sink
