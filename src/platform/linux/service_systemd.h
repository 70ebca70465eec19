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

struct SystemdOptions {
  std::string unit_dir = "/etc/systemd/system";
  std::string executable;                // absolute path of the program to run
  SystemctlRunner* systemctl = nullptr;  // not owned
};

// The unit file text for `definition`, running `executable`.
std::string SystemdUnitText(const ServiceDefinition& definition,
                            const std::string& executable);

std::unique_ptr<Service> NewSystemdService(const ServiceDefinition& definition,
                                           ServiceProgram* program,
                                           const SystemdOptions& options);

}  // namespace monitor::platform

#endif  // MONITOR_PLATFORM_LINUX_SERVICE_SYSTEMD_H_
