#include "checks/check_http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "check_entry.h"
#include "log/capture.h"
#include "manual_clock.h"

namespace monitor {
namespace {

using ::monitor::testing::Check;
using ::monitor::testing::CheckNames;
using ::monitor::testing::ManualClock;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// A scripted world: what each URI answers, alarm tables of the test's own,
// and a clock that moves only when told (a probe may advance it to stand for
// its own duration).
class CheckHttpTest : public ::testing::Test {
 protected:
  void Answer(const MonitorChecksConfig& check,
              absl::StatusOr<std::string> outcome) {
    answers_[check.Uri] = std::move(outcome);
  }
  void Up(const MonitorChecksConfig& check) { Answer(check, "ok"); }
  void Down(const MonitorChecksConfig& check) {
    Answer(check, absl::UnavailableError("请求失败，状态码：503"));
  }

  // What a new agent starts with.
  void Forget() {
    tables_.alarmRaisedAt.Clear();
    tables_.restorePending.Clear();
  }
  std::optional<SteadyTime> AlarmRaisedAt(const std::string& no) {
    return tables_.alarmRaisedAt.Load(no);
  }
  bool RestorePending(const std::string& no) {
    return tables_.restorePending.Contains(no);
  }

  // Moves the clock to `at` (in seconds, or to the nanosecond) after its
  // origin.
  void SetTime(absl::Duration at) { clock_.Set(ManualClock::kWallOrigin + at); }
  void SetTime(double at) { SetTime(absl::Seconds(at)); }

  // Runs one pass with `probe` at the clock's present time.
  HttpPassResult Pass(const HttpProbe& probe) {
    return RunCheckHttpPass(ResolveSettings(config_, ""), probe, clock_,
                            tables_);
  }

  // Runs one pass at `at` (seconds after the clock's origin).
  PassBatch PassAt(double at) { return PassAt(absl::Seconds(at)); }
  PassBatch PassAt(absl::Duration at) {
    SetTime(at);
    return Pass([this](const std::string& uri) -> absl::StatusOr<std::string> {
             probed_.push_back(uri);
             clock_.Advance(probe_duration_);
             auto it = answers_.find(uri);
             if (it == answers_.end()) return absl::NotFoundError("no answer");
             return it->second;
           })
        .batch;
  }

  static SteadyTime Origin() { return ManualClock::kSteadyOrigin; }
  static SteadyTime At(double s) {
    return Origin() + std::chrono::duration_cast<SteadyTime::duration>(
                          std::chrono::duration<double>(s));
  }

  Config config_;
  HttpAlarmTables tables_;
  ManualClock clock_;
  std::map<std::string, absl::StatusOr<std::string>> answers_;
  std::vector<std::string> probed_;
  absl::Duration probe_duration_;
};

TEST_F(CheckHttpTest, ProbesOnlyHttpOrUntypedChecksInOrder) {
  config_.Monitor.Checks = {
      Check("plain", {.type = "http", .no = "1"}),
      Check("caps", {.type = "HTTP", .no = "2"}),
      Check("untyped", {.type = "", .no = "3"}),
      Check("tls", {.type = "https", .no = "4"}),
      Check("cert", {.type = "cert", .no = "5"}),
      Check("last", {.type = "http", .no = "6"}),
  };
  for (const auto& c : config_.Monitor.Checks) Up(c);
  PassBatch batch = PassAt(0);
  EXPECT_THAT(probed_, ElementsAre("http://plain.test/", "http://untyped.test/",
                                   "http://last.test/"));
  // Every endpoint up on the first pass: nothing to say.
  EXPECT_TRUE(batch.empty());
}

TEST_F(CheckHttpTest, ClassifiesBodiesAgainstTheExpectedResponse) {
  struct Case {
    const char* response;
    absl::StatusOr<std::string> outcome;
    bool fails;
  } cases[] = {
      {"", "anything at all", false},
      {"", "", false},
      {"ok", "ok", false},
      {"ok", "ok\n", true},
      {"ok", "OK", true},
      {"ok", " ok", true},
      {"ok", "", true},
      {"", absl::UnavailableError("Timeout was reached"), true},
  };
  int i = 0;
  for (const Case& c : cases) {
    const MonitorChecksConfig check =
        Check("c" + std::to_string(i),
              {.type = "", .no = std::to_string(i), .response = c.response});
    ++i;
    config_.Monitor.Checks = {check};
    Answer(check, c.outcome);
    PassBatch batch = PassAt(0);
    EXPECT_EQ(batch.alarms.size(), c.fails ? 1u : 0u)
        << "response \"" << c.response << "\" outcome " << c.outcome.status();
  }
}

TEST_F(CheckHttpTest, GivesTheOutcomeOfEachProbedCheckInOrder) {
  const MonitorChecksConfig up = Check("up", {.no = "1"});
  const MonitorChecksConfig down = Check("down", {.no = "2"});
  const MonitorChecksConfig cert = Check("cert", {.type = "cert", .no = "3"});
  const MonitorChecksConfig wrong =
      Check("wrong", {.type = "", .no = "4", .response = "ok"});
  config_.Monitor.Checks = {up, down, cert, wrong};
  Up(up);
  Down(down);
  Answer(wrong, "not ok");
  const HttpPassResult result =
      Pass([this](const std::string& uri) { return answers_.at(uri); });
  ASSERT_EQ(result.outcomes.size(), 3u);
  EXPECT_EQ(result.outcomes[0].check.Name, "up");
  EXPECT_EQ(result.outcomes[0].failure, std::nullopt);
  EXPECT_EQ(result.outcomes[1].check.Name, "down");
  EXPECT_EQ(result.outcomes[1].failure, "请求失败，状态码：503");
  EXPECT_EQ(result.outcomes[2].check.Name, "wrong");
  EXPECT_EQ(result.outcomes[2].failure, "not ok");
  EXPECT_THAT(CheckNames(result.batch.alarms), ElementsAre("down", "wrong"));
}

TEST_F(CheckHttpTest, LogsEachTurnWithItsReason) {
  const MonitorChecksConfig bad_body =
      Check("a", {.no = "1", .response = "ok"});
  const MonitorChecksConfig down = Check("b", {.no = "2"});
  const MonitorChecksConfig up = Check("c", {.no = "3"});
  config_.Monitor.Checks = {bad_body, down, up};
  Answer(bad_body, "ok\n");
  Down(down);
  Answer(up, "fine");
  log::LogCapture capture;
  PassAt(0);
  const std::string out = capture.text();
  const std::string lines[] = {
      "开始请求[a]：http://a.test/", "验证失败[a]：ok\n",
      "开始请求[b]：http://b.test/", "验证失败[b]：请求失败，状态码：503",
      "开始请求[c]：http://c.test/", "验证成功[c]：fine",
  };
  size_t from = 0;
  for (const std::string& line : lines) {
    const size_t at = out.find(line, from);
    ASSERT_NE(at, std::string::npos)
        << "missing or out of order: " << line << "\nin:\n"
        << out;
    from = at + line.size();
  }
}

// Every row of the state table for one key, from a prepared state: Quiet,
// Alarmed at 0, or Lapsed (Alarmed at 0 and the turn starting after the
// interval). The probe lasts 7 s, so "time = now" is the end of the probe.
TEST_F(CheckHttpTest, StateTransitions) {
  enum State { kQuiet, kAlarmed, kLapsed };
  struct Case {
    State from;
    bool fails;
    State to;
    int alarms;
    int restores;
    double held;  // alarm time afterwards, when Alarmed
  } cases[] = {
      {kQuiet, true, kAlarmed, 1, 0, 100 + 7},
      {kQuiet, false, kQuiet, 0, 0, 0},
      {kAlarmed, true, kAlarmed, 0, 0, 0},
      {kAlarmed, false, kQuiet, 0, 1, 0},
      {kLapsed, true, kAlarmed, 1, 0, 700 + 7},
      {kLapsed, false, kQuiet, 0, 1, 0},
  };
  const MonitorChecksConfig check = Check("svc", {.no = "42"});
  config_.Monitor.Checks = {check};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "from " << c.from << (c.fails ? " failure" : " success"));
    Forget();
    probe_duration_ = absl::ZeroDuration();
    if (c.from != kQuiet) {
      Down(check);
      ASSERT_EQ(PassAt(0).alarms.size(), 1u);
      ASSERT_EQ(AlarmRaisedAt("42"), At(0));
    }
    // The lapse is seen at the start of the turn, before the probe.
    bool alarm_present_during_probe = false;
    bool restore_present_during_probe = false;
    const double turn = c.from == kLapsed ? 700 : 100;
    probe_duration_ = absl::Seconds(7);
    c.fails ? Down(check) : Up(check);
    SetTime(turn);
    PassBatch batch =
        Pass([&](const std::string&) -> absl::StatusOr<std::string> {
          alarm_present_during_probe = AlarmRaisedAt("42").has_value();
          restore_present_during_probe = RestorePending("42");
          clock_.Advance(probe_duration_);
          return answers_[check.Uri];
        }).batch;

    EXPECT_EQ(alarm_present_during_probe, c.from == kAlarmed);
    EXPECT_EQ(restore_present_during_probe, c.from != kQuiet);
    EXPECT_EQ(static_cast<int>(batch.alarms.size()), c.alarms);
    EXPECT_EQ(static_cast<int>(batch.restores.size()), c.restores);
    EXPECT_EQ(RestorePending("42"), c.to == kAlarmed);
    if (c.to == kAlarmed) {
      const double held = c.from == kAlarmed ? 0 : c.held;
      EXPECT_EQ(AlarmRaisedAt("42"), At(held));
    } else {
      EXPECT_EQ(AlarmRaisedAt("42"), std::nullopt);
    }
  }
}

// The endpoint down throughout: it alarms again only strictly after the
// re-alarm interval, to the nanosecond, whatever the interval; once it is
// back, one restore, then silence.
TEST_F(CheckHttpTest, LastingFailureRealarmsOnlyStrictlyAfterTheInterval) {
  using absl::Seconds;
  std::vector<absl::Duration> every_30s;
  for (int t = 0; t <= 1290; t += 30) every_30s.push_back(Seconds(t));
  const absl::Duration just_past = Seconds(90.5) + absl::Nanoseconds(1);
  struct Case {
    const char* name;
    double interval;                     // 0: not set, the default 600 s
    std::vector<absl::Duration> passes;  // after the clock's origin
    std::vector<absl::Duration> alarms;  // one entry per alarm raised
  } cases[] = {
      // 600 itself is not past the interval; 630 is, and 1260 after it.
      {"default", 0, every_30s, {Seconds(0), Seconds(630), Seconds(1260)}},
      // Exactly the interval does not alarm; a nanosecond later does.
      {"fraction",
       90.5,
       {Seconds(0), Seconds(90.5), just_past},
       {Seconds(0), just_past}},
      {"one second",
       1,
       {Seconds(0), Seconds(1), Seconds(2.5)},
       {Seconds(0), Seconds(2.5)}},
  };
  const MonitorChecksConfig check = Check("svc", {.no = "1"});
  config_.Monitor.Checks = {check};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Forget();
    config_.Monitor.Push.Interval = c.interval;
    Down(check);
    std::vector<absl::Duration> alarms;
    for (const absl::Duration at : c.passes) {
      alarms.insert(alarms.end(), PassAt(at).alarms.size(), at);
    }
    EXPECT_THAT(alarms, ElementsAreArray(c.alarms));

    // Recovery after the alarms: one restore, then silence.
    Up(check);
    const absl::Duration last = c.passes.back();
    PassBatch recovered = PassAt(last + Seconds(30));
    EXPECT_THAT(CheckNames(recovered.restores), ElementsAre("svc"));
    EXPECT_TRUE(recovered.alarms.empty());
    EXPECT_TRUE(PassAt(last + Seconds(60)).empty());
  }
}

TEST_F(CheckHttpTest, RecoveryAfterALapsedAlarmStillRestores) {
  const MonitorChecksConfig check = Check("svc", {.no = "1"});
  config_.Monitor.Checks = {check};
  Down(check);
  ASSERT_EQ(PassAt(0).alarms.size(), 1u);
  Up(check);
  PassBatch batch = PassAt(700);
  EXPECT_THAT(CheckNames(batch.restores), ElementsAre("svc"));
  EXPECT_FALSE(RestorePending("1"));
}

TEST_F(CheckHttpTest, ChecksSharingANoShareOneState) {
  for (const char* no : {"7", ""}) {
    SCOPED_TRACE(std::string("no \"") + no + "\"");
    Forget();
    const MonitorChecksConfig first = Check("first", {.no = no});
    const MonitorChecksConfig second = Check("second", {.no = no});
    config_.Monitor.Checks = {first, second};
    Down(first);
    Down(second);
    PassBatch both_down = PassAt(0);
    EXPECT_THAT(CheckNames(both_down.alarms), ElementsAre("first"));

    // The second one recovers: its success clears the shared state and the
    // restore names it; the first one's failure then raises a new alarm.
    Up(second);
    PassBatch mixed = PassAt(30);
    EXPECT_TRUE(mixed.alarms.empty());
    EXPECT_THAT(CheckNames(mixed.restores), ElementsAre("second"));

    config_.Monitor.Checks = {second, first};
    PassBatch reordered = PassAt(60);
    EXPECT_THAT(CheckNames(reordered.alarms), ElementsAre("first"));
    EXPECT_TRUE(reordered.restores.empty());
  }
}

TEST_F(CheckHttpTest, ARestartForgetsAlarms) {
  const MonitorChecksConfig still_down = Check("down", {.no = "1"});
  const MonitorChecksConfig came_back = Check("back", {.no = "2"});
  config_.Monitor.Checks = {still_down, came_back};
  Down(still_down);
  Down(came_back);
  ASSERT_EQ(PassAt(0).alarms.size(), 2u);

  Forget();  // what a new process starts with
  Up(came_back);
  PassBatch batch = PassAt(30);
  EXPECT_THAT(CheckNames(batch.alarms), ElementsAre("down"));
  EXPECT_TRUE(batch.restores.empty());
}

TEST_F(CheckHttpTest, APassOnTablesOfItsOwnLeavesOthersAlone) {
  const MonitorChecksConfig down = Check("down", {.no = "1"});
  const MonitorChecksConfig back = Check("back", {.no = "2"});
  config_.Monitor.Checks = {down, back};
  Down(down);
  Down(back);
  ASSERT_EQ(PassAt(0).alarms.size(), 2u);  // the agent's state: two alarms

  // A dry run starts from empty tables: both alarm afresh, none restores,
  // and the agent's alarms and restore markers stay as they were.
  Up(back);
  HttpAlarmTables own;
  SetTime(1);
  const PassBatch dry =
      RunCheckHttpPass(
          ResolveSettings(config_, ""),
          [this](const std::string& uri) { return answers_.at(uri); }, clock_,
          own)
          .batch;
  EXPECT_THAT(CheckNames(dry.alarms), ElementsAre("down"));
  EXPECT_TRUE(dry.restores.empty());
  EXPECT_TRUE(own.alarmRaisedAt.Contains("1"));
  EXPECT_FALSE(own.alarmRaisedAt.Contains("2"));
  EXPECT_EQ(AlarmRaisedAt("1"), At(0));
  EXPECT_EQ(AlarmRaisedAt("2"), At(0));
  EXPECT_TRUE(RestorePending("2"));

  // The agent's next pass still owes the restore.
  EXPECT_THAT(CheckNames(PassAt(30).restores), ElementsAre("back"));
}

TEST_F(CheckHttpTest, BatchKeepsOrderAndThePushTypeOfItsPass) {
  config_.Monitor.Push.Enabled = true;
  config_.Monitor.Push.Type = "server";
  config_.Monitor.Push.Email.AlarmContent = "{name} down";
  config_.Monitor.Push.Email.RestoreContent = "{name} up";
  std::vector<MonitorChecksConfig> checks;
  for (const char* name : {"c1", "c2", "c3", "c4"}) {
    checks.push_back(Check(name, {.no = name}));
  }
  config_.Monitor.Checks = checks;
  for (const auto& c : checks) Down(c);
  PassBatch first = PassAt(0);
  EXPECT_EQ(first.push.Type, "server");
  EXPECT_THAT(CheckNames(first.alarms), ElementsAre("c1", "c2", "c3", "c4"));
  EXPECT_EQ(first.alarmText, "c1 down<br>c2 down<br>c3 down<br>c4 down<br>");
  ASSERT_EQ(first.alarmItems.size(), 4u);
  EXPECT_EQ(first.alarmItems[2].uri(), "http://c3.test/");
  EXPECT_EQ(first.alarmItems[2].businessno(), "c3");
  EXPECT_TRUE(first.restoreText.empty());

  Up(checks[3]);
  Up(checks[1]);
  PassBatch second = PassAt(30);
  EXPECT_THAT(CheckNames(second.restores), ElementsAre("c2", "c4"));
  EXPECT_EQ(second.restoreText, "c2 up<br>c4 up<br>");
  ASSERT_EQ(second.restoreItems.size(), 2u);
  EXPECT_EQ(second.restoreItems[1].businessname(), "c4");
}

// Two passes probe the same failing check at the same moment, then the same
// recovered check: across both, one alarm and one restore.
TEST_F(CheckHttpTest, OverlappingPassesRaiseOneAlarmAndOneRestore) {
  const MonitorChecksConfig check = Check("shared", {.no = "s"});
  config_.Monitor.Checks = {check};
  const Settings settings = ResolveSettings(config_, "");
  for (int round = 0; round < 200; ++round) {
    Forget();
    for (bool fails : {true, false}) {
      std::barrier both_probing(2);
      PassBatch batches[2];
      auto run = [&](int i) {
        batches[i] =
            RunCheckHttpPass(
                settings,
                [&](const std::string&) -> absl::StatusOr<std::string> {
                  both_probing.arrive_and_wait();
                  if (fails) return absl::UnavailableError("down");
                  return std::string("ok");
                },
                clock_, tables_)
                .batch;
      };
      std::thread a(run, 0);
      std::thread b(run, 1);
      a.join();
      b.join();
      const size_t alarms = batches[0].alarms.size() + batches[1].alarms.size();
      const size_t restores =
          batches[0].restores.size() + batches[1].restores.size();
      ASSERT_EQ(alarms, fails ? 1u : 0u) << "round " << round;
      ASSERT_EQ(restores, fails ? 0u : 1u) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace monitor
