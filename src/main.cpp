// monitor-client: the tool that installs and controls the agent's service,
// and the service itself.
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "agent/startup.h"
#include "core/base_dir.h"
#include "core/command_line.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/local_time.h"
#include "platform/memory.h"
#include "platform/service.h"

namespace {

constexpr char kVersion[] = "0.1.0";
constexpr char kPathVariable[] = "TOLMIR_MONITOR_CLIENT_PATH";
constexpr absl::Duration kStartupPagesKept = absl::Seconds(30);

// A plain line on standard output (on Windows as UTF-16 to a console, byte
// for byte to a file or pipe). Nothing is left to do when it cannot be
// written.
void WriteLine(const std::string& line) {
  monitor::platform::WriteAll(1, line + "\n").IgnoreError();
}

// The service callbacks. Carries no state.
class Program : public monitor::platform::ServiceProgram {
 public:
  absl::Status Start() override {
    WriteLine("Service started");
    std::thread(monitor::DoMain).detach();
    // By then start-up is over and every job has run once: what its code
    // touched only once is given back.
    monitor::platform::ReleaseStartupPagesAfter(kStartupPagesKept);
    return absl::OkStatus();
  }

  [[noreturn]] void Stop() override {
    WriteLine("Service stopped");
    // Work in progress is dropped: no destructors, nothing awaited.
    std::_Exit(1);
  }
};

struct Verb {
  const char* name;
  absl::Status (monitor::platform::Service::*operation)();
  const char* success;
  const char* failure;
};

constexpr Verb kVerbs[] = {
    {"install", &monitor::platform::Service::Install, "安装服务成功",
     "安装服务失败: "},
    {"uninstall", &monitor::platform::Service::Uninstall, "卸载服务成功",
     "卸载服务失败: "},
    {"start", &monitor::platform::Service::Start, "运行服务成功",
     "运行服务失败: "},
    {"stop", &monitor::platform::Service::Stop, "停止服务成功",
     "停止服务失败: "},
};

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts.
  monitor::platform::UseOneMallocArena();
  // Debian's Abseil is built with its debug checks, under which every lock
  // taken (gRPC takes many per call) walks a process-wide graph of lock
  // order. The tests keep the check; the agent does without it.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  monitor::platform::UseSystemTimeZone();

  monitor::platform::PrepareStandardStreams();
  const std::string program_path = argc > 0 ? argv[0] : "monitor-client";
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  const monitor::CommandLine command_line =
      monitor::ParseCommandLine(program_path, args);
  switch (command_line.outcome) {
    case monitor::CommandLine::Outcome::kHelp:
      monitor::platform::WriteAll(2, command_line.error_output).IgnoreError();
      return 0;
    case monitor::CommandLine::Outcome::kError:
      monitor::platform::WriteAll(2, command_line.error_output).IgnoreError();
      return 2;
    case monitor::CommandLine::Outcome::kParsed:
      break;
  }
  if (command_line.version) {
    WriteLine(std::string("版本号：") + kVersion);
    return 0;
  }

  const std::string path_value =
      monitor::platform::EnvironmentVariable(kPathVariable).value_or("");
  if (!path_value.empty()) {
    monitor::SetBaseDir(path_value);
  } else {
    absl::StatusOr<std::string> dir = monitor::platform::WorkingDirectory();
    if (!dir.ok()) {
      WriteLine("Error getting current working directory: " +
                std::string(dir.status().message()));
      return 0;
    }
    monitor::SetBaseDir(*std::move(dir));
  }

  monitor::platform::ServiceDefinition definition;
  definition.name = "monitor-client";
  definition.display_name = "监控客户端";
  definition.description = "这是一个监控客户端工具。";
  definition.environment = {{kPathVariable, path_value}};

  Program program;
  auto service = monitor::platform::NewService(definition, &program);
  if (!service.ok()) {
    WriteLine("service New failed, err: " +
              std::string(service.status().message()));
    return 1;
  }

  if (!args.empty()) {
    for (const Verb& verb : kVerbs) {
      if (args[0] != verb.name) continue;
      absl::Status status = ((**service).*verb.operation)();
      if (status.ok()) {
        WriteLine(verb.success);
      } else {
        WriteLine(std::string(verb.failure) + " " +
                  std::string(status.message()));
      }
      return 0;
    }
  }

  if (absl::Status status = (*service)->Run(); !status.ok()) {
    WriteLine("service Control 222 failed, err: " +
              std::string(status.message()));
    return 1;
  }
  return 0;
}
