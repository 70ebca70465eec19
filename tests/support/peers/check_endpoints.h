// A loopback HTTP server for the tests that run check passes (notices, the
// agent, the doctor): /up answers 200, /down 503, and /flap 503 until told
// to come up. Check() makes a check entry for one of its paths.
#ifndef MONITOR_TESTS_SUPPORT_PEERS_CHECK_ENDPOINTS_H_
#define MONITOR_TESTS_SUPPORT_PEERS_CHECK_ENDPOINTS_H_

#include <httplib.h>

#include <atomic>
#include <memory>
#include <string>

#include "check_entry.h"
#include "config/config.h"
#include "loopback_server.h"

namespace monitor::testing {

class CheckEndpoints {
 public:
  CheckEndpoints() {
    auto http = std::make_unique<httplib::Server>();
    http->Get(R"(/(\w+))",
              [this](const httplib::Request& req, httplib::Response& res) {
                const bool up = req.matches[1] == "up" ||
                                (req.matches[1] == "flap" && flap_up_.load());
                res.status = up ? 200 : 503;
                res.set_content(up ? "ok" : "down", "text/plain");
              });
    server_ = std::make_unique<LoopbackServer>(std::move(http), false);
  }

  // From now on /flap answers 200.
  void FlapUp() { flap_up_ = true; }

  std::string Url(const std::string& path) const {
    return server_->Url("/" + path);
  }

  // A check named `name`, numbered "N-<name>", of `type` for `path`.
  MonitorChecksConfig Check(const std::string& name, const std::string& path,
                            const std::string& type = "http") const {
    return ::monitor::testing::Check(name, {.type = type, .uri = Url(path)});
  }

 private:
  std::atomic<bool> flap_up_{false};
  std::unique_ptr<LoopbackServer> server_;
};

}  // namespace monitor::testing

#endif  // MONITOR_TESTS_SUPPORT_PEERS_CHECK_ENDPOINTS_H_
