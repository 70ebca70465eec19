// monitor-client: the tool that installs and controls the agent's service,
// and the service itself.
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "agent/startup.h"
#include "base/base_dir.h"
#include "base/command_line.h"
#include "link/process.h"
#include "platform/fs.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "platform/service.h"

namespace {

constexpr char kVersion[] = "0.1.0";
constexpr absl::Duration kStartupPagesKept = absl::Seconds(30);

// A plain line on standard output (on Windows as UTF-16 to a console, byte
// for byte to a file or pipe). Nothing is left to do when it cannot be
// written.
void WriteLine(const std::string& line) {
  monitor::platform::WriteAll(1, line + "\n", "stdout").IgnoreError();
}

// The service callbacks. Carries the base directory only.
class Program : public monitor::platform::ServiceProgram {
 public:
  explicit Program(std::string base_dir) : base_dir_(std::move(base_dir)) {}

  absl::Status Start() override {
    WriteLine("Service started");
    std::thread(monitor::DoMain, base_dir_).detach();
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

 private:
  const std::string base_dir_;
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
  monitor::platform::PrepareProcess();
  // Before gRPC starts: its own engine would wake a thread every second.
  monitor::link::UseQuietEventEngine();
  const std::string program_path = argc > 0 ? argv[0] : "monitor-client";
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  const absl::StatusOr<monitor::CommandLine> command_line =
      monitor::ParseCommandLine(program_path, args);
  if (!command_line.ok()) {
    monitor::platform::WriteAll(2, std::string(command_line.status().message()),
                                "stderr")
        .IgnoreError();
    return 2;
  }
  if (command_line->help) {
    monitor::platform::WriteAll(2, monitor::UsageText(program_path), "stderr")
        .IgnoreError();
    return 0;
  }
  if (command_line->version) {
    WriteLine(std::string("版本号：") + kVersion);
    return 0;
  }

  absl::StatusOr<std::string> base_dir = monitor::ResolveBaseDir();
  if (!base_dir.ok()) {
    WriteLine("Error getting current working directory: " +
              std::string(base_dir.status().message()));
    return 0;
  }

  monitor::platform::ServiceDefinition definition;
  definition.name = "monitor-client";
  definition.display_name = "监控客户端";
  definition.description = "这是一个监控客户端工具。";
  // The variable as this process had it, set or not: the service gets it.
  definition.environment = {
      {monitor::kBaseDirVariable,
       monitor::platform::EnvironmentVariable(monitor::kBaseDirVariable)
           .value_or("")}};

  definition.base_dir = *base_dir;

  Program program(*std::move(base_dir));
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
