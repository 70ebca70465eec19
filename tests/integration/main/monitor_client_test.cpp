// The executable's command line, messages and exit statuses, end to end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "subprocess.h"
#include "temp_dir.h"

namespace monitor {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::ProcessResult;
using testing::RunProcess;
using ::testing::StartsWith;
using testing::Subprocess;
using testing::TempDir;

// The path comes from a compile definition. It is also the name the usage listing prints, since
// that shows the program as invoked.
const std::string kExe = MONITOR_CLIENT_PATH;
// What follows the program's name in the usage listing. The name is kept out because it varies
// with the call: kExe in OptionsTable, ./mc through the symlink.
constexpr char kUsageTail[] = ":\n  -v\t版本号\n";

// Each row is one run to completion, compared in full. The rows ending in install show that -v and
// -h are answered ahead of the verb: nothing but the version or the listing comes out.
TEST(MonitorClientTest, OptionsTable) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err;  // exact; "U" stands for the usage listing
  } cases[] = {
      {{"-v"}, 0, "版本号：0.1.0\n", ""},
      {{"--v"}, 0, "版本号：0.1.0\n", ""},
      {{"-v=true"}, 0, "版本号：0.1.0\n", ""},
      {{"-v", "install"}, 0, "版本号：0.1.0\n", ""},
      {{"-h"}, 0, "", "U"},
      {{"--help", "install"}, 0, "", "U"},
      {{"-x"}, 2, "", "flag provided but not defined: -x\nU"},
      {{"-v=maybe"},
       2,
       "",
       "invalid boolean value \"maybe\" for -v: parse error\nU"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {kExe};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProcessResult r = RunProcess(argv);
    std::string want_err = c.err;
    // Only the first capital U is replaced, so a row's message must not hold one before its
    // marker. For -x the wanted text becomes the "not defined" line, then "Usage of ", the path
    // and kUsageTail.
    if (auto u = want_err.find('U'); u != std::string::npos) {
      want_err.replace(u, 1, "Usage of " + kExe + kUsageTail);
    }
    EXPECT_EQ(r.exit_code, c.exit_code) << argv[1];
    EXPECT_EQ(r.out, c.out) << argv[1];
    EXPECT_EQ(r.err, want_err) << argv[1];
  }
}

TEST(MonitorClientTest, UsageNamesProgramAsInvoked) {
  TempDir dir;
  fs::create_symlink(kExe, dir.Sub("mc"));
  // Started through a link in the working directory: the listing must show ./mc as typed, not the
  // file the link leads to.
  ProcessResult r = RunProcess({"./mc", "-help"}, {}, dir.path());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, std::string("Usage of ./mc") + kUsageTail);
}

TEST(MonitorClientTest, MissingConfigEndsWithStatusOne) {
  TempDir dir;
  // The directory exists but is empty, so the run gets as far as opening config.yaml and fails
  // there. The message is expected on standard output, not standard error.
  ProcessResult r =
      RunProcess({kExe}, {{"TOLMIR_MONITOR_CLIENT_PATH", dir.path()}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.out, StartsWith("Service started\n"));
  EXPECT_THAT(r.out, HasSubstr("Error opening file: "));
  EXPECT_THAT(r.out, HasSubstr(dir.Sub("config.yaml")));
}

TEST(MonitorClientTest, UndecodableConfigEndsWithStatusOne) {
  TempDir dir;
  // An empty file opens, so the failure moves from opening to decoding; with no document in it the
  // decoder reports EOF.
  dir.Write("config.yaml", "");
  ProcessResult r =
      RunProcess({kExe}, {{"TOLMIR_MONITOR_CLIENT_PATH", dir.path()}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.out, HasSubstr("Error decoding YAML: EOF\n"));
}

TEST(MonitorClientTest, RelativeBaseDirIsTakenAgainstWorkingDir) {
  TempDir dir;
  dir.Write("sub/config.yaml", "monitor:\n");
  Subprocess p({kExe}, {{"TOLMIR_MONITOR_CLIENT_PATH", "sub"}}, dir.path());
  // Seeing this message first shows that sub/config.yaml was found and read, and that the signal
  // below meets a running agent rather than one still starting.
  ASSERT_TRUE(
      p.WaitForOutput("没有检测到需要检测的任务", std::chrono::seconds(20)))
      << p.out();
  p.Signal(SIGINT);
  EXPECT_EQ(p.Finish(std::chrono::seconds(20)).exit_code, 1);
  EXPECT_TRUE(fs::exists(dir.Sub("sub/logs/app.log")));
}

// Anything that is not a verb, in the first place, runs the agent; an
// interrupt stops it with "Service stopped" and status 1.
TEST(MonitorClientTest, NonVerbsRunTheAgentUntilInterrupted) {
  TempDir dir;
  dir.Write("config.yaml", "monitor:\n");
  // A verb counts only as the exact first argument: upper case, a leading space, or a flag or --
  // ahead of it all lead to the agent.
  const std::vector<std::vector<std::string>> arg_lists = {
      {}, {"INSTALL"}, {"--", "install"}, {" install"}, {"-v=false", "stop"}};
  for (const auto& args : arg_lists) {
    std::vector<std::string> argv = {kExe};
    argv.insert(argv.end(), args.begin(), args.end());
    Subprocess p(argv, {{"TOLMIR_MONITOR_CLIENT_PATH", dir.path()}});
    ASSERT_TRUE(
        p.WaitForOutput("没有检测到需要检测的任务", std::chrono::seconds(20)))
        << p.out();
    // The sizes 0, 1, 2, 1, 2 give SIGINT, SIGTERM, SIGINT, SIGTERM, SIGINT, so both signals are
    // covered.
    p.Signal(args.size() % 2 ? SIGTERM : SIGINT);
    ProcessResult r = p.Finish(std::chrono::seconds(20));
    EXPECT_EQ(r.exit_code, 1) << args.size();
    EXPECT_THAT(r.out, StartsWith("Service started\n"));
    EXPECT_THAT(r.out, ::testing::EndsWith("Service stopped\n"));
    EXPECT_THAT(r.out, HasSubstr("\tWARN\tagent/startup.cpp:"));
  }
}

// Standard output that nobody reads any more (the terminal or pipe gone)
// gives the agent write errors, not the end: it goes on logging to its file.
TEST(MonitorClientTest, AStandardOutputWithoutAReaderDoesNotEndTheAgent) {
  TempDir dir;
  dir.Write("config.yaml",
            "monitor:\n"
            "  task:\n"
            "    check-http-cron: \"* * * * * *\"\n"
            "  checks:\n"
            "    - name: closed\n"
            "      no: \"1\"\n"
            "      uri: http://127.0.0.1:1/\n");
  Subprocess p({kExe}, {{"TOLMIR_MONITOR_CLIENT_PATH", dir.path()}});
  ASSERT_TRUE(p.WaitForOutput("开始请求[closed]", std::chrono::seconds(20)))
      << p.out();
  p.CloseOutput();
  const auto turns = [&] {
    const std::string log = testing::ReadFile(dir.Sub("logs/app.log"));
    size_t n = 0;
    for (size_t at = log.find("开始请求[closed]"); at != std::string::npos;
         at = log.find("开始请求[closed]", at + 1)) {
      ++n;
    }
    return n;
  };
  const size_t before = turns();
  for (int i = 0; i < 200 && turns() < before + 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(turns(), before + 3);
  p.Signal(SIGTERM);
  const ProcessResult r = p.Finish(std::chrono::seconds(20));
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_code, 1);
}

// Push type server without an address: no link, so the first passes' notices
// fail at once, each with an error line, and the agent runs on.
TEST(MonitorClientTest, NoticesWithoutAServerLinkFailAndTheAgentGoesOn) {
  TempDir dir;
  dir.Write(
      "config.yaml",
      "monitor:\n"
      "  push: {enabled: true, type: server}\n"
      "  checks:\n"
      "    - {name: web, no: W1, uri: 'http://127.0.0.1:9/'}\n"
      "    - {name: tls, no: T1, type: cert, uri: 'https://127.0.0.1:9/'}\n");
  Subprocess p({kExe}, {{"TOLMIR_MONITOR_CLIENT_PATH", dir.path()}});
  const std::string no_link =
      "\trpc error: code = Unavailable desc = no channel to the monitoring "
      "server\n";
  ASSERT_TRUE(p.WaitForOutput("验证结束[tls]", std::chrono::seconds(20)));
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto count = [&] {
    size_t n = 0;
    for (size_t at = p.out().find(no_link); at != std::string::npos;
         at = p.out().find(no_link, at + 1)) {
      ++n;
    }
    return n;
  };
  // The text never comes, which makes each call a pause of 100 ms in which more output can arrive.
  // The loop ends at two notices, one for each check, or at the deadline, and the exact count is
  // then asserted.
  while (count() < 2 && std::chrono::steady_clock::now() < deadline) {
    p.WaitForOutput("never printed", std::chrono::milliseconds(100));
  }
  EXPECT_EQ(count(), 2u) << p.out();
  EXPECT_THAT(p.out(), HasSubstr("\tERROR\tchecks/check_http.cpp:"));
  p.Signal(SIGTERM);
  ProcessResult r = p.Finish(std::chrono::seconds(20));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.out, ::testing::EndsWith("Service stopped\n"));
}

// libcurl is loaded by the first check. When the library found is not one
// (a damaged install, here a file first on the search path), the log says so
// once, each check fails with that reason, and the agent runs on.
TEST(MonitorClientTest, UnloadableLibcurlFailsTheChecksAndTheAgentGoesOn) {
  TempDir dir;
  dir.Write("config.yaml",
            "monitor:\n"
            "  checks:\n"
            "    - {name: web, no: W1, uri: 'http://127.0.0.1:9/'}\n");
  dir.Write("lib/libcurl.so.4", "not a library\n");
  // LD_LIBRARY_PATH is searched before the system's directories, so the text file is found ahead
  // of a real libcurl.
  Subprocess p({kExe}, {{"TOLMIR_MONITOR_CLIENT_PATH", dir.path()},
                        {"LD_LIBRARY_PATH", dir.path() + "/lib"}});
  ASSERT_TRUE(p.WaitForOutput("验证失败[web]", std::chrono::seconds(20)))
      << p.out();
  EXPECT_THAT(p.out(), HasSubstr("\tERROR\tchecks/curl_lazy.cpp:"));
  EXPECT_THAT(p.out(), HasSubstr("\tlibcurl cannot be loaded, HTTP and "
                                 "certificate checks fail: "));
  EXPECT_THAT(p.out(), HasSubstr("验证失败[web]：libcurl cannot be loaded"));
  p.Signal(SIGTERM);
  ProcessResult r = p.Finish(std::chrono::seconds(20));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.out, ::testing::EndsWith("Service stopped\n"));
}

TEST(MonitorClientTest, WorkingDirectoryIsTheDefaultBaseDir) {
  TempDir dir;
  dir.Write("config.yaml", "monitor:\n  checks: [}\n");
  // The variable is given no value here, so the working directory must decide. The decoding error
  // proves that config.yaml was found there: a missing file would give "Error opening file"
  // instead.
  ProcessResult r = RunProcess(
      {kExe}, {{"TOLMIR_MONITOR_CLIENT_PATH", std::nullopt}}, dir.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.out, HasSubstr("Error decoding YAML: "));
}

}  // namespace
}  // namespace monitor
