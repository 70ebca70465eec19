// monitor-sink's /metrics: the fleet's metric families in the Prometheus
// text format (content type text/plain; version=0.0.4), gzip-compressed
// when the request accepts gzip, over plain HTTP/1.1 or TLS (metrics_tls.h)
// as the web configuration says, behind its logins (HTTP basic
// authentication: 401 with a WWW-Authenticate realm without a right one).
// Beside the fleet it serves its own series, under the names prometheus-cpp's
// exposer gave them: exposer_scrapes_total, exposer_transferred_bytes_total
// (as sent, so compressed when gzip) and exposer_request_latencies (a
// summary, in microseconds, from the request to its last byte written).
//
// Requests are served by a few threads of its own, one connection each at a
// time and one request per connection; further connections wait in a short
// queue and then in the kernel's. A scrape builds and frees tens of
// megabytes at a thousand agents, in those threads, whose malloc arenas
// would keep it all: it is handed back after each one.
#ifndef MONITOR_TOOLS_MONITOR_SINK_METRICS_ENDPOINT_H_
#define MONITOR_TOOLS_MONITOR_SINK_METRICS_ENDPOINT_H_

#include <prometheus/collectable.h>

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "web_config.h"

namespace httplib {
class Server;
}

namespace prometheus {
class Registry;
}

namespace monitor::sink {

class MetricsEndpoint {
 public:
  // An endpoint serving `collectable` as `web` says. Fails with
  // InvalidArgument, naming the key, on TLS material that OpenSSL refuses.
  static absl::StatusOr<std::unique_ptr<MetricsEndpoint>> Create(
      WebConfig web, std::shared_ptr<prometheus::Collectable> collectable);

  // Stops serving, after the requests in progress.
  ~MetricsEndpoint();
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // Binds `host` (an IP address) and `port` (0: a free one) and serves from
  // then on; Unavailable when that address cannot be served.
  absl::Status Start(const std::string& host, int port);

  int port() const { return port_; }
  bool tls() const { return web_.tls(); }

 private:
  struct Series;

  MetricsEndpoint(WebConfig web,
                  std::shared_ptr<prometheus::Collectable> collectable);
  bool Authorized(const std::string& authorization) const;

  const WebConfig web_;  // before server_: its TLS reads web_.tls_server
  std::shared_ptr<prometheus::Collectable> collectable_;
  std::shared_ptr<prometheus::Registry> registry_;  // the exposer_* series
  std::unique_ptr<Series> series_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// Whether an Accept-Encoding header accepts gzip (listed, and not with
// q=0).
bool AcceptsGzip(std::string_view accept_encoding);

}  // namespace monitor::sink

#endif  // MONITOR_TOOLS_MONITOR_SINK_METRICS_ENDPOINT_H_
