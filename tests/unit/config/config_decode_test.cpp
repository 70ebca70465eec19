#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "config/config.h"

namespace monitor {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Every field of the record, one per line, so that a whole record can be
// compared and a mismatch shows where.
std::string Dump(const Config& c) {
  const MonitorConfig& m = c.Monitor;
  const MonitorPushConfig& p = m.Push;
  const MonitorPushEmailConfig& e = p.Email;
  const MonitorTaskConfig& t = m.Task;
  std::string out;
  auto add = [&out](const char* key, const std::string& value) {
    out += key;
    out += "=";
    out += value;
    out += "\n";
  };
  add("enabled", p.Enabled ? "true" : "false");
  add("server-addr", p.ServerAddr);
  add("type", p.Type);
  add("interval", std::to_string(p.Interval));
  add("cert-alarm-day", std::to_string(p.CertAlarmDay));
  add("from", e.From);
  add("from-name", e.FromName);
  add("password", e.Password);
  add("host", e.Host);
  add("port", std::to_string(e.Port));
  add("to", e.To);
  add("alarm-subject", e.AlarmSubject);
  add("alarm-content", e.AlarmContent);
  add("restore-subject", e.RestoreSubject);
  add("restore-content", e.RestoreContent);
  add("alarm-cert-subject", e.AlarmCertSubject);
  add("alarm-cert-content", e.AlarmCertContent);
  add("ca-file", p.Tls.CaFile);
  add("cert-file", p.Tls.CertFile);
  add("key-file", p.Tls.KeyFile);
  add("check-http-cron", t.CheckHttpCron);
  add("check-cert-cron", t.CheckCertCron);
  add("basic-cron", t.BasicCron);
  add("disk-cron", t.DiskCron);
  add("memory-cron", t.MemoryCron);
  add("network-cron", t.NetworkCron);
  add("os-cron", t.OsCron);
  add("os-check-enabled", m.OsCheckEnabled ? "true" : "false");
  add("sys-no", m.SysNo);
  for (const MonitorChecksConfig& check : m.Checks) {
    add("check", check.Name + "|" + check.Type + "|" +
                     std::to_string(check.Timeout) + "|" + check.No + "|" +
                     check.Uri + "|" + check.Response);
  }
  return out;
}

Config MustDecode(const std::string& text) {
  absl::StatusOr<Config> config = DecodeConfig(text);
  EXPECT_TRUE(config.ok()) << config.status() << "\nfor:\n" << text;
  return config.ok() ? *config : Config();
}

std::string DecodeError(const std::string& text) {
  absl::StatusOr<Config> config = DecodeConfig(text);
  EXPECT_FALSE(config.ok()) << "decoded without error:\n" << text;
  return config.ok() ? "" : std::string(config.status().message());
}

constexpr char kFullExample[] = R"(# every key the agent reads
monitor:
  sys-no: "SYS-01"
  os-check-enabled: true
  push:
    enabled: yes
    server-addr: monitor.example.test:9443
    type: server
    interval: 300.5
    cert-alarm-day: 14
    email:
      from: alarm@example.test
      from-name: 监控告警
      password: "p@ss: word"
      host: smtp.example.test
      port: 465
      to: a@example.test,b@example.test
      alarm-subject: 告警
      alarm-content: "[{time}] {name} {uri}：{alarmInfo}"
      restore-subject: 恢复
      restore-content: |-
        {name} 已恢复
        {time}
      alarm-cert-subject: 证书告警
      alarm-cert-content: '{name} 证书 {expireTime} 到期'
    tls:
      ca-file: certs/ca.pem
      cert-file: /etc/monitor/client.pem
      key-file: client-key.pem
  task:
    check-http-cron: "*/15 * * * * *"
    check-cert-cron: 0 0 8 * * *
    basic-cron: "@every 5s"
    disk-cron: "*/20 * * * * *"
    memory-cron: "*/6 * * * * *"
    network-cron: "*/7 * * * * *"
    os-cron: "TZ=Asia/Shanghai 0 0 * * * *"
  checks:
    - name: 首页
      type: http
      timeout: 5
      no: "001"
      uri: https://www.example.test/
      response: ok
    - name: cert
      type: cert
      no: 2
      uri: https://www.example.test:8443/
)";

TEST(DecodeConfigTest, FullExampleFillsEveryField) {
  const Config config = MustDecode(kFullExample);
  EXPECT_EQ(Dump(config), R"(enabled=true
server-addr=monitor.example.test:9443
type=server
interval=300.500000
cert-alarm-day=14
from=alarm@example.test
from-name=监控告警
password=p@ss: word
host=smtp.example.test
port=465
to=a@example.test,b@example.test
alarm-subject=告警
alarm-content=[{time}] {name} {uri}：{alarmInfo}
restore-subject=恢复
restore-content={name} 已恢复
{time}
alarm-cert-subject=证书告警
alarm-cert-content={name} 证书 {expireTime} 到期
ca-file=certs/ca.pem
cert-file=/etc/monitor/client.pem
key-file=client-key.pem
check-http-cron=*/15 * * * * *
check-cert-cron=0 0 8 * * *
basic-cron=@every 5s
disk-cron=*/20 * * * * *
memory-cron=*/6 * * * * *
network-cron=*/7 * * * * *
os-cron=TZ=Asia/Shanghai 0 0 * * * *
os-check-enabled=true
sys-no=SYS-01
check=首页|http|5|001|https://www.example.test/|ok
check=cert|cert|0|2|https://www.example.test:8443/|
)");
}

TEST(DecodeConfigTest, ByteOrderMarkAndCrlfLineEnds) {
  std::string text = "\xEF\xBB\xBF";
  for (char c : std::string(kFullExample)) {
    if (c == '\n') text += '\r';
    text += c;
  }
  EXPECT_EQ(Dump(MustDecode(text)), Dump(MustDecode(kFullExample)));
}

TEST(DecodeConfigTest, NoDocumentIsEof) {
  for (const char* text :
       {"", "\n\n", "# only a comment\n", "\xEF\xBB\xBF", "   \r\n"}) {
    EXPECT_EQ(DecodeError(text), "EOF") << '"' << text << '"';
  }
}

TEST(DecodeConfigTest, EmptyDocumentsAndSectionsGiveEmptyRecord) {
  const std::string empty = Dump(Config());
  for (const char* text : {
           "monitor:\n",
           "monitor: ~\n",
           "---\n",
           "null\n",
           "monitor:\n  push:\n  task:\n  checks:\n  sys-no:\n",
           "monitor:\n  push:\n    email: null\n    tls: {}\n    port: ~\n",
           "other: 1\n",
       }) {
    EXPECT_EQ(Dump(MustDecode(text)), empty) << text;
  }
}

TEST(DecodeConfigTest, UnknownKeysAreIgnoredAtEveryLevel) {
  const Config config = MustDecode(R"(
version: 3
monitor:
  os_check_enabled: true
  Os-Check-Enabled: true
  extra: [1, {a: b}]
  push:
    Enabled: true
    email:
      smtp: {x: [1, 2]}
    tls:
      pin: abc
  task:
    hourly: "0 0 * * * *"
  checks:
    - name: a
      retries: 3
)");
  EXPECT_FALSE(config.Monitor.OsCheckEnabled);
  EXPECT_FALSE(config.Monitor.Push.Enabled);
  ASSERT_EQ(config.Monitor.Checks.size(), 1u);
  EXPECT_EQ(config.Monitor.Checks[0].Name, "a");
}

// The keys it ignores are listed with their line and record, in document
// order; nothing under an ignored key is looked at.
TEST(DecodeConfigTest, IgnoredKeysAreListed) {
  const std::string text = R"(version: 3
monitor:
  os_check_enabled: true
  extra: [1, {a: b}]
  push:
    Enabled: true
    email:
      smtp: {x: [1, 2]}
  checks:
    - name: a
      retries: 3
    - <<: {merged: 1}
      name: b
)";
  std::vector<IgnoredKey> ignored;
  ASSERT_TRUE(DecodeConfig(text, &ignored).ok());
  std::vector<std::string> listed;
  for (const IgnoredKey& k : ignored) {
    listed.push_back(std::to_string(k.line) + " " + k.record + " " + k.key);
  }
  EXPECT_THAT(
      listed,
      ElementsAre("1  version", "3 monitor os_check_enabled", "4 monitor extra",
                  "6 monitor.push Enabled", "8 monitor.push.email smtp",
                  "11 monitor.checks[] retries", "12 monitor.checks[] merged"));
  // A text that does not decode lists nothing.
  ignored.clear();
  EXPECT_FALSE(DecodeConfig("monitor:\n  x: 1\n  push: 5\n", &ignored).ok());
  EXPECT_THAT(ignored, IsEmpty());
}

TEST(ConfigKeysTest, KeysOfEachRecord) {
  EXPECT_THAT(ConfigKeysAt(""), ElementsAre("monitor"));
  EXPECT_THAT(
      ConfigKeysAt("monitor"),
      ElementsAre("push", "task", "checks", "os-check-enabled", "sys-no"));
  EXPECT_THAT(ConfigKeysAt("monitor.push"),
              ElementsAre("enabled", "server-addr", "type", "interval",
                          "cert-alarm-day", "email", "tls"));
  EXPECT_THAT(ConfigKeysAt("monitor.checks[]"),
              ElementsAre("name", "type", "timeout", "no", "uri", "response"));
  EXPECT_THAT(ConfigKeysAt("monitor.push.enabled"), IsEmpty());
  EXPECT_THAT(ConfigKeysAt("nowhere"), IsEmpty());
}

TEST(DecodeConfigTest, BooleanWords) {
  struct Case {
    const char* value;
    bool want;
  } cases[] = {
      {"true", true},   {"True", true},   {"TRUE", true}, {"y", true},
      {"Y", true},      {"yes", true},    {"Yes", true},  {"YES", true},
      {"on", true},     {"On", true},     {"ON", true},   {"false", false},
      {"False", false}, {"FALSE", false}, {"n", false},   {"N", false},
      {"no", false},    {"No", false},    {"NO", false},  {"off", false},
      {"Off", false},   {"OFF", false},
  };
  for (const Case& c : cases) {
    // Start from the opposite value of the other key to see each one set.
    const Config config =
        MustDecode(std::string("monitor:\n  os-check-enabled: ") + c.value +
                   "\n  push:\n    enabled: " + c.value + "\n");
    EXPECT_EQ(config.Monitor.OsCheckEnabled, c.want) << c.value;
    EXPECT_EQ(config.Monitor.Push.Enabled, c.want) << c.value;
  }
}

TEST(DecodeConfigTest, BooleanRejects) {
  for (const char* value : {"1", "0", "tRUE", "yES", "\"true\"", "'yes'",
                            "enabled", "[true]", "{a: 1}", "2.0"}) {
    const std::string error = DecodeError(
        std::string("monitor:\n  push:\n    enabled: ") + value + "\n");
    EXPECT_THAT(error, StartsWith("line 3: ")) << value;
    EXPECT_THAT(error, HasSubstr("monitor.push.enabled")) << value;
  }
}

TEST(DecodeConfigTest, IntegerForms) {
  struct Case {
    const char* value;
    int64_t want;
  } cases[] = {
      {"465", 465},
      {"-3", -3},
      {"+7", 7},
      {"0", 0},
      {"0465", 465},
      {"0x1F", 31},
      {"-0x10", -16},
      {"0o17", 15},
      {"0b101", 5},
      {"1_000", 1000},
      {"1.9", 1},
      {"-1.9", -1},
      {"-0.5", 0},
      {"2.5e3", 2500},
      {"1e2", 100},
      {".5", 0},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"-9223372036854775808.5", std::numeric_limits<int64_t>::min()},
      {"~", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    const Config config =
        MustDecode(std::string("monitor:\n  push:\n    cert-alarm-day: ") +
                   c.value + "\n    email:\n      port: " + c.value +
                   "\n  checks:\n    - timeout: " + c.value + "\n");
    EXPECT_EQ(config.Monitor.Push.CertAlarmDay, c.want) << c.value;
    EXPECT_EQ(config.Monitor.Push.Email.Port, c.want) << c.value;
    ASSERT_EQ(config.Monitor.Checks.size(), 1u);
    EXPECT_EQ(config.Monitor.Checks[0].Timeout, c.want) << c.value;
  }
}

TEST(DecodeConfigTest, IntegerRejects) {
  struct Case {
    const char* value;
    const char* problem;
  } cases[] = {
      {"10s", R"(cannot decode "10s" as an integer)"},
      {"\"5\"", R"(cannot decode the quoted text "5" as an integer)"},
      {"'5'", R"(cannot decode the quoted text "5" as an integer)"},
      {"true", R"(cannot decode "true" as an integer)"},
      {"0x", R"(cannot decode "0x" as an integer)"},
      {"0xG1", R"(cannot decode "0xG1" as an integer)"},
      {"1:30", R"(cannot decode "1:30" as an integer)"},
      {"_1", R"(cannot decode "_1" as an integer)"},
      {"+-1", R"(cannot decode "+-1" as an integer)"},
      {".inf", R"(".inf" is out of the integer range)"},
      {".nan", R"(cannot decode ".nan" as an integer)"},
      {"9223372036854775808",
       R"("9223372036854775808" is out of the integer range)"},
      {"-9223372036854775809",
       R"("-9223372036854775809" is out of the integer range)"},
      {"0xFFFFFFFFFFFFFFFFF",
       R"("0xFFFFFFFFFFFFFFFFF" is out of the integer range)"},
      {"1e19", R"("1e19" is out of the integer range)"},
      {"[5]", R"(cannot decode a list as an integer)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeError(std::string("monitor:\n  checks: [{timeout: ") +
                          c.value + "}]\n"),
              std::string("line 2: ") + c.problem +
                  " for key monitor.checks.timeout");
  }
}

TEST(DecodeConfigTest, IntervalNumbers) {
  struct Case {
    const char* value;
    double want;
  } cases[] = {
      {"0", 0},
      {"30", 30},
      {"1.5", 1.5},
      {"-2", -2},
      {"0.25", 0.25},
      {"1_000.5", 1000.5},
      {"1e3", 1000},
      {"0x10", 16},
      {"~", 0},
      {"", 0},
      {"+.5", 0.5},
      {"1.", 1},
      {".inf", std::numeric_limits<double>::infinity()},
      {"-.Inf", -std::numeric_limits<double>::infinity()},
      {"100000000000000000000", 1e20},
  };
  for (const Case& c : cases) {
    const Config config = MustDecode(
        std::string("monitor:\n  push:\n    interval: ") + c.value + "\n");
    EXPECT_EQ(config.Monitor.Push.Interval, c.want) << c.value;
  }
  EXPECT_EQ(MustDecode("monitor:\n  push: {}\n").Monitor.Push.Interval, 0);
}

TEST(DecodeConfigTest, IntervalRejects) {
  for (const char* value :
       {"10s", "\"30\"", ".nan", "soon", "1e999", "yes", "{a: 1}", "1..2"}) {
    const std::string error = DecodeError(
        std::string("monitor:\n  push:\n    interval: ") + value + "\n");
    EXPECT_THAT(error, StartsWith("line 3: ")) << value;
    EXPECT_THAT(error, HasSubstr("for key monitor.push.interval")) << value;
  }
}

TEST(DecodeConfigTest, TextsKeepTheLiteralScalar) {
  struct Case {
    const char* value;
    const char* want;
  } cases[] = {
      {"007", "007"},
      {"1.50", "1.50"},
      {"yes", "yes"},
      {"0x1F", "0x1F"},
      {"'007'", "007"},
      {"\"a: b\"", "a: b"},
      {"中文 名称", "中文 名称"},
      {"~", ""},
      {"null", ""},
      {"''", ""},
      {"\"\\u4e2d\\t\"", "中\t"},
      {"|\n        a\n        b", "a\nb\n"},
      {">-\n        a\n        b", "a b"},
  };
  for (const Case& c : cases) {
    const Config config =
        MustDecode(std::string("monitor:\n  sys-no: ") + c.value +
                   "\n  checks:\n  - no: " + c.value + "\n");
    EXPECT_EQ(config.Monitor.SysNo, c.want) << c.value;
    ASSERT_EQ(config.Monitor.Checks.size(), 1u);
    EXPECT_EQ(config.Monitor.Checks[0].No, c.want) << c.value;
  }
}

TEST(DecodeConfigTest, TextRejectsMappingsAndLists) {
  EXPECT_EQ(DecodeError("monitor:\n  sys-no: [1, 2]\n"),
            "line 2: expected a text for key monitor.sys-no, found a list");
  EXPECT_EQ(DecodeError("monitor:\n  push:\n    email:\n      password:\n"
                        "        secret: x\n"),
            "line 5: expected a text for key monitor.push.email.password, "
            "found a mapping");
}

TEST(DecodeConfigTest, ScheduleWithoutValueIsEmpty) {
  const Config config = MustDecode(
      "monitor:\n  task:\n    check-http-cron:\n    check-cert-cron: bad\n");
  EXPECT_EQ(config.Monitor.Task.CheckHttpCron, "");
  EXPECT_EQ(config.Monitor.Task.CheckCertCron, "bad");
}

TEST(DecodeConfigTest, DuplicateKeyIsAnError) {
  EXPECT_EQ(
      DecodeError(R"(monitor:
  push:
    enabled: true
    type: server
    enabled: false
)"),
      R"(line 5: key "enabled" is given twice in one mapping (first at line 3))");
  // Also in a flow mapping, under an unknown key, and for quoted spellings.
  EXPECT_THAT(DecodeError("monitor: {sys-no: a, \"sys-no\": b}\n"),
              StartsWith("line 1: key \"sys-no\" is given twice"));
  EXPECT_THAT(DecodeError("extra:\n  a: 1\n  a: 2\nmonitor:\n"),
              StartsWith("line 3: key \"a\" is given twice"));
  EXPECT_THAT(DecodeError("monitor:\n  checks:\n    - uri: a\n      uri: b\n"),
              StartsWith("line 4: key \"uri\" is given twice"));
}

TEST(DecodeConfigTest, TypeErrorsAreCollectedWithTheirLines) {
  EXPECT_EQ(DecodeError(R"(monitor:
  push:
    enabled: 1
    interval: soon
    email:
      port: "465"
  checks:
    - name: a
      timeout: 10s
    - name: b
      timeout: 1.5
    - [c]
  os-check-enabled: maybe
  sys-no: {a: 1}
)"),
            "line 3: cannot decode \"1\" as a boolean for key "
            "monitor.push.enabled; "
            "line 4: cannot decode \"soon\" as a number for key "
            "monitor.push.interval; "
            "line 6: cannot decode the quoted text \"465\" as an integer for "
            "key monitor.push.email.port; "
            "line 9: cannot decode \"10s\" as an integer for key "
            "monitor.checks.timeout; "
            "line 12: expected a mapping for an entry of key monitor.checks, "
            "found a list; "
            "line 13: cannot decode \"maybe\" as a boolean for key "
            "monitor.os-check-enabled; "
            "line 14: expected a text for key monitor.sys-no, found a "
            "mapping");
}

TEST(DecodeConfigTest, WrongStructure) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"- monitor\n",
       "line 1: expected a mapping at the top level, found a list"},
      {"hello\n",
       "line 1: expected a mapping at the top level, found \"hello\""},
      {"monitor: on\n",
       "line 1: expected a mapping for key monitor, found \"on\""},
      {"monitor:\n  - push\n",
       "line 2: expected a mapping for key monitor, found a list"},
      {"monitor:\n  push: [1]\n",
       "line 2: expected a mapping for key monitor.push, found a list"},
      {"monitor:\n  push:\n    email: x\n",
       "line 3: expected a mapping for key monitor.push.email, found \"x\""},
      {"monitor:\n  push:\n    tls: ''\n",
       "line 3: expected a mapping for key monitor.push.tls, found the quoted "
       "text \"\""},
      {"monitor:\n  task: 5\n",
       "line 2: expected a mapping for key monitor.task, found \"5\""},
      {"monitor:\n  checks:\n    name: a\n",
       "line 3: expected a list for key monitor.checks, found a mapping"},
      {"monitor:\n  checks: a\n",
       "line 2: expected a list for key monitor.checks, found \"a\""},
      {"monitor:\n  checks:\n    - a\n    - name: b\n",
       "line 3: expected a mapping for an entry of key monitor.checks, found "
       "\"a\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeError(c.text), c.want) << c.text;
  }
}

TEST(DecodeConfigTest, SyntaxErrorsStopWithTheirLine) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"monitor:\n  sys-no: 'abc\n  push:\n    enabled: 1\n",
       "line 5: found unexpected end of stream (while scanning a quoted "
       "scalar from line 2)"},
      {"monitor:\n  push:\n    enabled: true\n   type: server\n",
       "line 4: did not find expected key (while parsing a block mapping from "
       "line 2)"},
      {"monitor:\n\tpush:\n",
       "line 2: found character that cannot start any "
       "token (while scanning for the next token from "
       "line 2)"},
      {"monitor: *missing\n", "line 1: found undefined alias"},
      {"monitor:\n  sys-no: a\n  sys-no: [\n",
       "line 4: did not find expected node content (while parsing a flow node "
       "from line 4)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeError(c.text), c.want) << c.text;
  }
}

TEST(DecodeConfigTest, InvalidUtf8NamesItsLine) {
  EXPECT_EQ(DecodeError("monitor:\n  sys-no: ok\n  push:\n    type: \xff\n"),
            "line 4: invalid leading UTF-8 octet");
  EXPECT_EQ(DecodeError(std::string("monitor:\n  sys-no: a\0b\n", 22)),
            "line 2: control characters are not allowed");
}

TEST(DecodeConfigTest, OnlyTheFirstDocumentIsRead) {
  for (const char* rest : {"---\nmonitor: {sys-no: 'unclosed\n", "--- ]]]\n",
                           "...\n\t{{\n", "---\nmonitor:\n  sys-no: b\n"}) {
    const Config config =
        MustDecode(std::string("monitor:\n  sys-no: a\n") + rest);
    EXPECT_EQ(config.Monitor.SysNo, "a") << rest;
  }
}

TEST(DecodeConfigTest, AliasesShareValues) {
  const Config config = MustDecode(R"(
defaults:
  web: &web
    type: http
    timeout: 5
    response: ok
  no: &no "007"
monitor:
  sys-no: *no
  checks:
    - <<: *web
      name: a
      uri: http://a.example.test/
    - <<: *web
      name: b
      type: cert
      uri: https://b.example.test/
    - *web
)");
  EXPECT_EQ(config.Monitor.SysNo, "007");
  ASSERT_EQ(config.Monitor.Checks.size(), 3u);
  EXPECT_EQ(config.Monitor.Checks[0].Name, "a");
  EXPECT_EQ(config.Monitor.Checks[0].Type, "http");
  EXPECT_EQ(config.Monitor.Checks[0].Timeout, 5);
  EXPECT_EQ(config.Monitor.Checks[0].Response, "ok");
  EXPECT_EQ(config.Monitor.Checks[1].Type, "cert");  // its own key wins
  EXPECT_EQ(config.Monitor.Checks[1].Response, "ok");
  EXPECT_EQ(config.Monitor.Checks[2].Type, "http");
  EXPECT_EQ(config.Monitor.Checks[2].Name, "");
}

TEST(DecodeConfigTest, MergeOfListsAndErrors) {
  const Config config = MustDecode(R"(
a: &a {name: from-a, no: "1"}
b: &b {name: from-b, uri: u}
monitor:
  checks:
    - <<: [*a, *b]
)");
  ASSERT_EQ(config.Monitor.Checks.size(), 1u);
  EXPECT_EQ(config.Monitor.Checks[0].Name, "from-a");  // earlier wins
  EXPECT_EQ(config.Monitor.Checks[0].No, "1");
  EXPECT_EQ(config.Monitor.Checks[0].Uri, "u");

  EXPECT_EQ(DecodeError("monitor:\n  push:\n    <<: 5\n"),
            "line 3: expected a mapping or a list of mappings to merge, "
            "found \"5\"");
  // A bad value brought in by a merge names the line where it is written.
  EXPECT_EQ(DecodeError("x: &x {port: abc}\nmonitor:\n  push:\n    email:\n"
                        "      <<: *x\n"),
            "line 1: cannot decode \"abc\" as an integer for key "
            "monitor.push.email.port");
}

TEST(DecodeConfigTest, RecursiveStructuresEnd) {
  // A mapping that contains or merges itself must neither hang nor crash.
  EXPECT_EQ(MustDecode("extra: &x {a: *x, b: [*x]}\nmonitor: {sys-no: s}\n")
                .Monitor.SysNo,
            "s");
  EXPECT_EQ(MustDecode("monitor:\n  push: &p\n    type: email\n    <<: *p\n")
                .Monitor.Push.Type,
            "email");
  EXPECT_EQ(
      MustDecode("monitor: &m\n  sys-no: s\n  <<: [*m, *m]\n").Monitor.SysNo,
      "s");
  EXPECT_EQ(MustDecode("monitor: &m\n  sys-no: s\n  push: *m\n").Monitor.SysNo,
            "s");
  EXPECT_EQ(MustDecode("monitor:\n  push: &p\n    host: h\n    email: *p\n")
                .Monitor.Push.Email.Host,
            "h");
  EXPECT_THAT(DecodeError("monitor:\n  checks: &c\n    - *c\n"),
              HasSubstr("expected a mapping for an entry of key "
                        "monitor.checks, found a list"));
}

TEST(DecodeConfigTest, DeepNestingIsHandled) {
  // Skipped under an unknown key, one error under a known one. (libyaml's
  // scanner takes time quadratic in the flow depth, hence not deeper.)
  constexpr int kDepth = 5000;
  const std::string deep =
      std::string(kDepth, '[') + std::string(kDepth, ']') + "\n";
  EXPECT_EQ(
      MustDecode("extra: " + deep + "monitor: {sys-no: s}\n").Monitor.SysNo,
      "s");
  EXPECT_EQ(DecodeError("monitor:\n  push: " + deep),
            "line 2: expected a mapping for key monitor.push, found a list");
}

TEST(DecodeConfigTest, NullCheckEntryIsEmpty) {
  const Config config =
      MustDecode("monitor:\n  checks:\n    -\n    - name: b\n");
  ASSERT_EQ(config.Monitor.Checks.size(), 2u);
  EXPECT_EQ(config.Monitor.Checks[0].Name, "");
  EXPECT_EQ(config.Monitor.Checks[1].Name, "b");
}

TEST(DecodeConfigTest, LongValuesAreShortenedInErrors) {
  const std::string error = DecodeError(
      "monitor:\n  push:\n    enabled: " + std::string(500, 'x') + "\n");
  EXPECT_EQ(error, "line 3: cannot decode \"" + std::string(60, 'x') +
                       "...\" as a boolean for key monitor.push.enabled");
  // Line breaks of a block text stay off the single error line.
  EXPECT_EQ(
      DecodeError("monitor:\n  push:\n    enabled: |\n      a\n      b\n"),
      "line 3: cannot decode the block text \"a\\nb\\n\" as a boolean "
      "for key monitor.push.enabled");
}

}  // namespace
}  // namespace monitor
