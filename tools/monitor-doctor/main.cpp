// monitor-doctor: an operator's pre-flight check of the agent's base
// directory: the configuration as the agent reads it, the schedules, the
// server link's TLS material, and on request the peers and one pass.
//
//   monitor-doctor [--base DIR] [--connect] [--once] [--send-test-mail]
//                  [--json]
//
// Exit status: 0 when no finding is an error, 1 when one is (the checks of
// --once aside), 2 for bad options, 3 when only checks of --once failed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "config_review.h"
#include "connect.h"
#include "once.h"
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
  std::fprintf(stderr, "monitor-doctor: %s\n%s", why.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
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
      std::fputs(kUsage, stdout);
      std::fputs(kHelp, stdout);
      return 0;
    } else {
      return Usage("unknown argument " + arg);
    }
  }
  if (!base) {
    // As the agent: the variable, else the working directory.
    const char* raw = std::getenv("TOLMIR_MONITOR_CLIENT_PATH");
    if (raw != nullptr && *raw != '\0') {
      base = raw;
    } else {
      std::error_code ec;
      base = std::filesystem::current_path(ec).string();
      if (ec) return Usage("no working directory: " + ec.message());
    }
  }

  // The agent's code logs to standard output; the report owns it, so those
  // lines go to standard error instead.
  const int report_fd = dup(STDOUT_FILENO);
  std::FILE* out = report_fd >= 0 ? fdopen(report_fd, "w") : nullptr;
  if (out == nullptr || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::perror("monitor-doctor");
    return 1;
  }
  const bool colour = !json && isatty(report_fd) == 1;

  monitor::doctor::Report report;
  if (const std::optional<monitor::Config> config =
          monitor::doctor::LoadConfig(*base, report)) {
    monitor::doctor::ReviewConfig(*base, *config, report);
    monitor::doctor::ReviewTlsMaterial(*base, *config, report);
    if (connect || send_test_mail) {
      monitor::doctor::ConnectServer(*base, *config, report);
      monitor::doctor::ConnectSmtp(*config, send_test_mail, report);
    }
    if (once) {
      monitor::doctor::RunChecksOnce(*config, report);
      monitor::doctor::SampleMetricsOnce(*config, report);
    }
  }
  if (json) {
    report.PrintJson(out);
  } else {
    report.PrintText(out, colour);
  }
  std::fclose(out);
  // gRPC and libcurl keep threads of their own; nothing is left to wait for.
  std::_Exit(ExitStatus(report));
}
