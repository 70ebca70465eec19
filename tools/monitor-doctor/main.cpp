// monitor-doctor: an operator's pre-flight check of the agent's base
// directory: the configuration as the agent reads it, the schedules, the
// server link's TLS material, and on request the peers and one pass.
//
//   monitor-doctor [--base DIR] [--connect] [--once] [--send-test-mail]
//                  [--json]
//
// Exit status: 0 when no finding is an error, 1 when one is (the checks of
// --once aside), 2 for bad options, 3 when only checks of --once failed.
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "access_review.h"
#include "base/base_dir.h"
#include "config/settings.h"
#include "config_review.h"
#include "connect.h"
#include "link/process.h"
#include "once.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "report.h"
#include "tls_review.h"

namespace {

constexpr char kUsage[] =
    "usage: monitor-doctor [--base DIR] [--connect] [--once] "
    "[--send-test-mail] [--json]\n";

constexpr char kHelp[] =
    "\n"
    "Checks a monitor-client base directory before the agent runs.\n"
    "\n"
    "  --base DIR        the base directory (default:\n"
    "                    TOLMIR_MONITOR_CLIENT_PATH, else the working\n"
    "                    directory)\n"
    "  --connect         also meet the monitoring server and the mail\n"
    "                    server\n"
    "  --send-test-mail  as --connect, and send one test mail\n"
    "  --once            run one HTTP pass and one certificate pass, and\n"
    "                    sample each metric once; nothing is delivered\n"
    "  --json            one JSON document instead of lines\n"
    "\n"
    "Exit status:\n"
    "  0  no finding is an error (with --once: every check passed too)\n"
    "  1  a finding about the base directory is an error: the\n"
    "     configuration, schedules, TLS files or, with --connect, the peers\n"
    "  2  a bad option\n"
    "  3  only checks run by --once failed (a site down, a certificate\n"
    "     that cannot be fetched or has expired); the base directory is\n"
    "     sound\n";

// 1 before 3: a broken configuration is the thing to fix first.
int ExitStatus(const monitor::doctor::Report& report) {
  if (report.HasError()) return 1;
  return report.HasFailedCheck() ? 3 : 0;
}

int Usage(const std::string& why) {
  monitor::platform::WriteAll(2, "monitor-doctor: " + why + "\n" + kUsage,
                              "stderr")
      .IgnoreError();
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The agent's own set-up, the quiet event engine for --connect included.
  monitor::platform::PrepareProcess();
  monitor::link::UseQuietEventEngine();
  std::optional<std::string> base;
  bool connect = false, once = false, send_test_mail = false, json = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--base") {
      if (i + 1 >= argc) return Usage("--base needs a directory");
      base = argv[++i];
    } else if (arg.starts_with("--base=")) {
      base = arg.substr(7);
    } else if (arg == "--connect") {
      connect = true;
    } else if (arg == "--once") {
      once = true;
    } else if (arg == "--send-test-mail") {
      send_test_mail = true;
    } else if (arg == "--json") {
      json = true;
    } else if (arg == "--help" || arg == "-h") {
      monitor::platform::WriteAll(1, std::string(kUsage) + kHelp, "stdout")
          .IgnoreError();
      return 0;
    } else {
      return Usage("unknown argument " + arg);
    }
  }
  if (!base) {
    // As the agent finds it.
    absl::StatusOr<std::string> dir = monitor::ResolveBaseDir();
    if (!dir.ok()) {
      return Usage("no working directory: " +
                   std::string(dir.status().message()));
    }
    base = *std::move(dir);
  }

  // The agent's code logs to standard output; the report owns it, so those
  // lines go to standard error instead.
  const int report_fd = monitor::platform::DuplicateFd(1);
  if (report_fd < 0 || !monitor::platform::RedirectFd(2, 1)) {
    monitor::platform::WriteAll(
        2, "monitor-doctor: " + std::generic_category().message(errno) + "\n",
        "stderr")
        .IgnoreError();
    return 1;
  }
  const bool colour = !json && monitor::platform::IsColourTerminal(report_fd);

  monitor::doctor::Report report;
  std::vector<monitor::IgnoredKey> ignored;
  if (std::optional<monitor::Config> config =
          monitor::doctor::LoadConfig(*base, report, ignored)) {
    const monitor::Settings settings =
        monitor::ResolveSettings(*std::move(config), *base);
    monitor::doctor::ReviewConfig(settings, ignored, report);
    monitor::doctor::ReviewTlsMaterial(settings, report);
    monitor::doctor::ReviewFileAccess(settings, *base, report);
    if (connect || send_test_mail) {
      monitor::doctor::ConnectServer(settings, report);
      monitor::doctor::ConnectSmtp(settings, send_test_mail, report);
    }
    if (once) {
      monitor::doctor::RunOnce(settings, report);
    }
  }
  monitor::platform::WriteAll(
      report_fd, json ? report.Json() : report.Text(colour), "report")
      .IgnoreError();
  // gRPC and libcurl keep threads of their own; nothing is left to wait for.
  std::_Exit(ExitStatus(report));
}
