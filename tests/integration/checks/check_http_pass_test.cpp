// The HTTP check pass with the real probe against a loopback server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "check_entry.h"
#include "checks/check_http.h"
#include "checks/http_probe.h"
#include "loopback_server.h"

namespace monitor {
namespace {

using ::monitor::testing::Check;
using ::monitor::testing::CheckNames;
using ::testing::ElementsAre;

TEST(CheckHttpPassTest, RealProbeDrivesTheAlarmState) {
  // libcurl reads this variable. Without it, a proxy configured in the environment could receive
  // the loopback requests, so it is set before the first probe.
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  // Atomic because the test writes it while the server's handler reads it. Declared before the
  // server, it also outlives the handler that refers to it.
  std::atomic<bool> healthy{false};
  auto server = std::make_unique<httplib::Server>();
  server->Get("/health", [&](const httplib::Request&, httplib::Response& res) {
    if (healthy.load()) {
      res.set_content("ok", "text/plain");
    } else {
      res.status = 503;
    }
  });
  server->Get("/body", [](const httplib::Request&, httplib::Response& res) {
    // The trailing newline makes this differ from the expected "ok", so the "body" check fails in
    // every pass.
    res.set_content("ok\n", "text/plain");
  });
  testing::LoopbackServer loopback(std::move(server), false);

  Config config;
  config.Monitor.Push.Type = "email";
  // An empty type is checked like "http", while "HTTP" in capitals is left out: "skipped" points
  // at the failing /health and still raises no alarm. "any-body" sets no expected response, so the
  // same body that fails "body" passes there.
  config.Monitor.Checks = {
      Check("health", {.type = "http",
                       .no = "health",
                       .uri = loopback.Url("/health"),
                       .response = "ok"}),
      Check("body", {.type = "",
                     .no = "body",
                     .uri = loopback.Url("/body"),
                     .response = "ok"}),
      Check("any-body",
            {.type = "", .no = "any-body", .uri = loopback.Url("/body")}),
      Check("skipped",
            {.type = "HTTP", .no = "skipped", .uri = loopback.Url("/health")}),
  };
  const Settings settings = ResolveSettings(config, "");
  // Shared by all three passes. The second can report a restore only because the first recorded
  // the alarm here.
  HttpAlarmTables tables;

  PassBatch down =
      RunCheckHttpPass(settings, &Get, SystemClock(), tables).batch;
  EXPECT_EQ(down.push.Type, "email");
  EXPECT_THAT(CheckNames(down.alarms), ElementsAre("health", "body"));
  EXPECT_TRUE(down.restores.empty());

  healthy.store(true);
  PassBatch up = RunCheckHttpPass(settings, &Get, SystemClock(), tables).batch;
  // "body" still fails, but its alarm was raised a moment ago and is not repeated.
  EXPECT_TRUE(up.alarms.empty());
  EXPECT_THAT(CheckNames(up.restores), ElementsAre("health"));

  // The scheduled entry point: a pass, then its dispatch (to no mail
  // server: the push type is email, with no mail sender).
  healthy.store(false);
  const HttpProbe probe = &Get;
  const Delivery delivery;
  CheckHttp(HttpCheckContext{settings, tables, probe, SystemClock(), delivery});
  // "health" failed again after its restore, so it is back in both tables. The other two never
  // raised an alarm and have no restore to wait for.
  EXPECT_TRUE(tables.alarmRaisedAt.Contains("health"));
  EXPECT_TRUE(tables.restorePending.Contains("health"));
  EXPECT_FALSE(tables.restorePending.Contains("any-body"));
  EXPECT_FALSE(tables.restorePending.Contains("skipped"));
}

}  // namespace
}  // namespace monitor
