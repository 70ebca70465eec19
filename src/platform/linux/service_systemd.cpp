/*
 * Installs, removes, starts, stops and runs a program as a systemd service. Installing turns the
 * definition and sandbox into a unit text, writes it to the unit folder, and then has systemctl
 * load and enable it; removal goes the other way, disabling before the file is deleted. The
 * systemctl calls go through one runner interface, whose real form spawns the command and turns
 * its error output into a status. Run is the service process's own side: it starts the program,
 * waits for SIGINT or SIGTERM, and then stops it.
 */
#include "platform/linux/service_systemd.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>

#include "absl/strings/str_cat.h"
#include "absl/strings/strip.h"

extern char** environ;

namespace monitor::platform {
namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

// systemd expands %-specifiers in most settings; a literal % is written %%.
std::string EscapeSpecifiers(std::string_view text) {
  // "50% full" becomes "50%% full", which systemd reads back as the original text.
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// One double-quoted word as systemd reads it: backslash escapes, and %
// doubled. $ stays as it is: systemd expands variables only in the arguments
// of a command, never in the executable's path, the one word we write there.
std::string QuoteWord(std::string_view text) {
  // The quotes keep a value with spaces as one word, and an escaped line break cannot end the
  // setting's line: /opt/a b%c becomes "/opt/a b%%c" with its quotes.
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

// Used for the unit's description, where a line break would start a new setting, and for
// systemctl's messages. Each break becomes one space, so a CR LF pair leaves two; breaks at either
// end are trimmed away.
std::string OneLine(std::string_view text) {
  std::string out;
  for (char c : text) out += (c == '\n' || c == '\r') ? ' ' : c;
  return std::string(absl::StripAsciiWhitespace(out));
}

// Runs the systemctl found on PATH directly, with no shell, so arguments need no quoting. Standard
// output is discarded, and standard error is kept for the message of a failed run.
class RealSystemctl : public SystemctlRunner {
 public:
  absl::Status Run(const std::vector<std::string>& args) override {
    std::vector<std::string> argv_text = {"systemctl"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of argv_text, so that vector must not change or go away
    // before the spawn. The array has to end with a null pointer.
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    int err_pipe[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy made by dup2 as its standard
    // error does not carry the flag and stays open.
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
      return absl::InternalError("pipe: " + ErrnoText(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null",
                                     O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    pid_t pid;
    int rc = posix_spawnp(&pid, "systemctl", &actions, nullptr, argv.data(),
                          environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end has to go before the reading loop, or read would wait for an end of
    // file that never comes.
    close(err_pipe[1]);
    // posix_spawnp returns the error number itself, so rc is used here and not errno. No child
    // exists then, and there is nothing to wait for.
    if (rc != 0) {
      close(err_pipe[0]);
      return absl::NotFoundError("exec systemctl: " + ErrnoText(rc));
    }
    std::string output;
    char buf[4096];
    // Drained to the end before waitpid: a child with more to say than the pipe holds would block
    // in its write while the parent waited for it to exit.
    for (;;) {
      ssize_t n = read(err_pipe[0], buf, sizeof buf);
      if (n > 0) {
        output.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    close(err_pipe[0]);
    int status = 0;
    // Collects the child so that it does not remain a zombie; a wait interrupted by a signal is
    // repeated.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return absl::OkStatus();
    std::string message = OneLine(output);
    // A silent failure still needs a text, so the exit status or the signal stands in for it.
    if (message.empty()) {
      message = WIFEXITED(status)
                    ? absl::StrCat("systemctl exited with status ",
                                   WEXITSTATUS(status))
                    : "systemctl was killed by a signal";
    }
    return absl::UnknownError(message);
  }
};

// Holds copies of the definition and options, but only borrows the program and the systemctl
// runner, which must both outlive it. A definition named "agent" gives the unit agent.service in
// options.unit_dir.
class SystemdService : public Service {
 public:
  SystemdService(const ServiceDefinition& definition, ServiceProgram* program,
                 const SystemdOptions& options)
      : definition_(definition),
        program_(program),
        options_(options),
        unit_name_(definition.name + ".service"),
        unit_path_(options.unit_dir + "/" + unit_name_) {}

  // Enables the service for the next boot but does not start it; Start is a separate step. An
  // existing unit file is an error and is left as it was.
  absl::Status Install() override {
    struct stat st;
    if (stat(unit_path_.c_str(), &st) == 0) {
      return absl::AlreadyExistsError(
          absl::StrCat("service ", definition_.name, " already exists"));
    }
    if (options_.executable.empty()) {
      return absl::FailedPreconditionError(
          "cannot find the path of the running executable");
    }
    // O_EXCL: never overwrite a unit that appeared meanwhile.
    int fd =
        open(unit_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) {
        return absl::AlreadyExistsError(
            absl::StrCat("service ", definition_.name, " already exists"));
      }
      return absl::UnknownError(
          absl::StrCat("open ", unit_path_, ": ", ErrnoText(errno)));
    }
    const std::string text =
        SystemdUnitText(definition_, options_.executable, options_.sandbox);
    // A short count is treated as a failure, since a truncated unit could still load with settings
    // missing.
    bool written = write(fd, text.data(), text.size()) ==
                   static_cast<ssize_t>(text.size());
    // Saved now because close may overwrite errno. A failing close also counts, as some file
    // systems report write errors only then, but it does not replace an earlier error.
    int write_errno = errno;
    if (close(fd) != 0 && written) {
      written = false;
      write_errno = errno;
    }
    if (!written) {
      unlink(unit_path_.c_str());
      return absl::UnknownError(
          absl::StrCat("write ", unit_path_, ": ", ErrnoText(write_errno)));
    }
    // systemd must load the new file before it can enable the unit by name.
    absl::Status status = options_.systemctl->Run({"daemon-reload"});
    if (status.ok()) status = options_.systemctl->Run({"enable", unit_name_});
    if (!status.ok()) {
      // Leave nothing half-installed, so that the next install can succeed.
      unlink(unit_path_.c_str());
      // Makes systemd forget the removed unit. Its own result is ignored so that the caller gets
      // the error that caused the undoing.
      options_.systemctl->Run({"daemon-reload"}).IgnoreError();
    }
    return status;
  }

  absl::Status Uninstall() override {
    struct stat st;
    if (stat(unit_path_.c_str(), &st) != 0) {
      return absl::NotFoundError(
          absl::StrCat("service ", definition_.name, " is not installed"));
    }
    // Comes before the unlink because systemctl needs the unit's [Install] section to find the
    // links to remove. If it fails, the file stays and Uninstall can be repeated.
    if (absl::Status s = options_.systemctl->Run({"disable", unit_name_});
        !s.ok()) {
      return s;
    }
    if (unlink(unit_path_.c_str()) != 0) {
      return absl::UnknownError(
          absl::StrCat("remove ", unit_path_, ": ", ErrnoText(errno)));
    }
    return options_.systemctl->Run({"daemon-reload"});
  }

  absl::Status Start() override {
    // Returns once the job is queued, so an OK status does not yet mean that the service is
    // running.
    return options_.systemctl->Run({"start", "--no-block", unit_name_});
  }

  absl::Status Stop() override {
    return options_.systemctl->Run({"stop", unit_name_});
  }

  // Blocks the calling thread for the service's whole life. Each way out returns an error: a
  // normal stop is expected to end the process inside program_->Stop().
  absl::Status Run() override {
    // Blocked before any thread starts, so every thread inherits the mask and
    // the signals reach only the sigwait below.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
      return absl::InternalError("pthread_sigmask: " + ErrnoText(rc));
    }
    if (absl::Status s = program_->Start(); !s.ok()) return s;
    int signal_number = 0;
    for (;;) {
      // Takes whichever of the two signals is pending; both lead to the same stop, so the number
      // is not looked at.
      int rc = sigwait(&set, &signal_number);
      if (rc == 0) break;
      if (rc != EINTR) return absl::InternalError("sigwait: " + ErrnoText(rc));
    }
    program_->Stop();
    return absl::InternalError("the stop callback returned");
  }

 private:
  // unit_path_ is built from unit_name_, so the name must stay declared before it.
  const ServiceDefinition definition_;
  ServiceProgram* const program_;
  const SystemdOptions options_;
  const std::string unit_name_;
  const std::string unit_path_;
};

std::string ExecutablePath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  // readlink adds no terminating NUL, so the length has to be passed. The empty string returned on
  // failure makes Install refuse before it creates a file.
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

// Builds the text from its arguments alone and touches no file. Values from outside pass through
// OneLine, EscapeSpecifiers or QuoteWord, so each stays within its own setting.
std::string SystemdUnitText(const ServiceDefinition& definition,
                            const std::string& executable,
                            const SystemdSandbox& sandbox) {
  std::string text = "[Unit]\n";
  absl::StrAppend(&text, "Description=",
                  EscapeSpecifiers(OneLine(definition.description)), "\n");
  // The first checks at boot need the network, or their alarms could not be
  // delivered.
  absl::StrAppend(&text,
                  "Wants=network-online.target\n"
                  "After=network-online.target\n");
  absl::StrAppend(&text, "\n[Service]\nType=simple\n");
  absl::StrAppend(&text, "ExecStart=", QuoteWord(executable), "\n");
  // One line for each variable, with name and value quoted together: A with the value x y gives
  // Environment="A=x y".
  for (const auto& [name, value] : definition.environment) {
    absl::StrAppend(&text, "Environment=",
                    QuoteWord(absl::StrCat(name, "=", value)), "\n");
  }
  // The agent ends every stop with status 1; that is a normal stop, so only a
  // crash or a kill restarts it.
  absl::StrAppend(&text,
                  "SuccessExitStatus=1\n"
                  "Restart=on-failure\n"
                  "RestartSec=5\n");
  if (!sandbox.user.empty()) {
    absl::StrAppend(&text, "User=", EscapeSpecifiers(sandbox.user), "\n");
  }
  // New files lose group write and all access for others: mode 0666 becomes 0640, and 0777 becomes
  // 0750.
  absl::StrAppend(&text, "UMask=0027\n");
  absl::StrAppend(&text, "MemoryMax=", kSystemdMemoryMax, "\n");
  // The mounts under /home are still measured: read-only, not hidden.
  absl::StrAppend(&text,
                  "ProtectSystem=strict\n"
                  "ProtectHome=read-only\n");
  // ProtectSystem=strict makes nearly the whole file tree read-only, so a folder the program
  // writes to must be listed here. Repeated lines add to one another.
  for (const std::string& path : sandbox.writable) {
    absl::StrAppend(&text, "ReadWritePaths=", QuoteWord(path), "\n");
  }
  // The empty capability lines drop every capability. The second SystemCallFilter line, with its
  // ~, takes calls away from the set the first allows, so their order matters; a refused call
  // fails with EPERM instead of killing the process.
  absl::StrAppend(&text,
                  "PrivateTmp=yes\n"
                  "PrivateDevices=yes\n"
                  "NoNewPrivileges=yes\n"
                  "CapabilityBoundingSet=\n"
                  "AmbientCapabilities=\n"
                  "ProtectKernelTunables=yes\n"
                  "ProtectKernelModules=yes\n"
                  "ProtectKernelLogs=yes\n"
                  "ProtectControlGroups=yes\n"
                  "ProtectClock=yes\n"
                  "ProtectHostname=yes\n"
                  "ProtectProc=invisible\n"
                  "RestrictNamespaces=yes\n"
                  "RestrictRealtime=yes\n"
                  "RestrictSUIDSGID=yes\n"
                  "LockPersonality=yes\n"
                  "MemoryDenyWriteExecute=yes\n"
                  "RemoveIPC=yes\n"
                  "DevicePolicy=closed\n"
                  "KeyringMode=private\n"
                  // Netlink: the interfaces' addresses for the host report.
                  "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK\n"
                  "SystemCallArchitectures=native\n"
                  "SystemCallFilter=@system-service\n"
                  "SystemCallFilter=~@privileged\n"
                  "SystemCallErrorNumber=EPERM\n");
  // This is what "systemctl enable" acts on: it links the unit into multi-user.target, which
  // starts it at boot.
  absl::StrAppend(&text, "\n[Install]\nWantedBy=multi-user.target\n");
  return text;
}

// Derives the sandbox from the folder as it is on disk: the service runs as the folder's owner and
// may write there. With no folder the result keeps its defaults; a folder owned by root sets no
// user.
SystemdSandbox HandInstallSandbox(const std::string& base_dir) {
  SystemdSandbox sandbox;
  if (base_dir.empty()) return sandbox;
  struct stat st {};
  if (stat(base_dir.c_str(), &st) == 0 && st.st_uid != 0) {
    if (const passwd* owner = getpwuid(st.st_uid)) sandbox.user = owner->pw_name;
  }
  sandbox.writable.push_back(base_dir);
  // The Debian layout links logs/ to /var/log: that folder is written too.
  char resolved[PATH_MAX];
  const std::string logs = base_dir + "/logs";
  char base_resolved[PATH_MAX];
  if (realpath(logs.c_str(), resolved) != nullptr &&
      realpath(base_dir.c_str(), base_resolved) != nullptr) {
    // The closing slash stops a sibling from passing as inside: /opt/ab/logs does not begin with
    // /opt/a/. With base /opt/a and logs linked to /var/log/a, the prefix differs and /var/log/a
    // is added. If logs does not exist, realpath fails and only the base folder is listed.
    const std::string inside = std::string(base_resolved) + "/";
    if (std::string(resolved).rfind(inside, 0) != 0) {
      sandbox.writable.push_back(resolved);
    }
  }
  return sandbox;
}

std::unique_ptr<SystemctlRunner> NewSystemctlRunner() {
  return std::make_unique<RealSystemctl>();
}

std::unique_ptr<Service> NewSystemdService(const ServiceDefinition& definition,
                                           ServiceProgram* program,
                                           const SystemdOptions& options) {
  return std::make_unique<SystemdService>(definition, program, options);
}

absl::StatusOr<std::unique_ptr<Service>> NewService(
    const ServiceDefinition& definition, ServiceProgram* program) {
  if (definition.name.empty()) {
    return absl::InvalidArgumentError("service name is empty");
  }
  if (program == nullptr) {
    return absl::InvalidArgumentError("no service program");
  }
  // Made once and deliberately never freed: the services hold a bare pointer to it, so it has to
  // outlive them all.
  static SystemctlRunner* const systemctl = NewSystemctlRunner().release();
  SystemdOptions options;
  options.executable = ExecutablePath();
  options.sandbox = HandInstallSandbox(definition.base_dir);
  options.systemctl = systemctl;
  return NewSystemdService(definition, program, options);
}

}  // namespace monitor::platform
