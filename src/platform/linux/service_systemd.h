// The systemd implementation of service control. The unit directory and the
// systemctl runner are parameters so that tests can use a temporary
// directory and a recording fake.
#ifndef MONITOR_PLATFORM_LINUX_SERVICE_SYSTEMD_H_
#define MONITOR_PLATFORM_LINUX_SERVICE_SYSTEMD_H_

#include <memory>
#include <string>
#include <vector>

#include "platform/service.h"

namespace monitor::platform {

// Runs systemctl with the given arguments. Fails with systemctl's own
// message when it exits with a non-zero status.
class SystemctlRunner {
 public:
  virtual ~SystemctlRunner() = default;
  virtual absl::Status Run(const std::vector<std::string>& args) = 0;
};

// Runs the real /usr/bin/systemctl (looked up on PATH).
std::unique_ptr<SystemctlRunner> NewSystemctlRunner();

// Whom the service runs as, and what it may write: everything else of the
// file system is read-only to it.
struct SystemdSandbox {
  std::string user;  // empty: root
  std::vector<std::string> writable;
};

// The sandbox of a service installed by hand in `base_dir`: it runs as the
// folder's owner (root's folder: as root) and may write the folder, and the
// folder its logs/ link leads to when that lies elsewhere.
SystemdSandbox HandInstallSandbox(const std::string& base_dir);

struct SystemdOptions {
  std::string unit_dir = "/etc/systemd/system";
  std::string executable;                // absolute path of the program to run
  SystemctlRunner* systemctl = nullptr;  // not owned
  SystemdSandbox sandbox;
};

// The memory limit of the unit (MemoryMax=).
inline constexpr char kSystemdMemoryMax[] = "256M";

// The unit file text for `definition`, running `executable` in `sandbox`:
// started once the network is up, restarted 5 s after a crash (a stop's
// status 1 is a success), and confined as the agent needs (it reads /proc
// and the mounted file systems, connects out, writes its logs): no
// capabilities, no new privileges, a private /tmp, the system read-only and
// /home too, the kernel's settings out of reach, and the system calls of an
// ordinary service.
std::string SystemdUnitText(const ServiceDefinition& definition,
                            const std::string& executable,
                            const SystemdSandbox& sandbox = {});

std::unique_ptr<Service> NewSystemdService(const ServiceDefinition& definition,
                                           ServiceProgram* program,
                                           const SystemdOptions& options);

}  // namespace monitor::platform

#endif  // MONITOR_PLATFORM_LINUX_SERVICE_SYSTEMD_H_
