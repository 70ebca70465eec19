// Service control on the Windows service control manager. The executable,
// extra arguments and the key of the stop time-out are parameters so that
// tests can install the test program itself as a service under a name of
// their own.
#ifndef MONITOR_PLATFORM_WINDOWS_SERVICE_SCM_H_
#define MONITOR_PLATFORM_WINDOWS_SERVICE_SCM_H_

#include <memory>
#include <string>
#include <vector>

#include "platform/service.h"

namespace monitor::platform {

struct ScmOptions {
  // The program the service runs; empty: the running executable.
  std::string executable;
  // Arguments after the program on the service's command line.
  std::vector<std::string> arguments;
  // Key under HKEY_LOCAL_MACHINE whose "WaitToKillServiceTimeout" bounds the
  // stop verb's wait.
  std::string stop_timeout_key = "SYSTEM\\CurrentControlSet\\Control";
};

std::unique_ptr<Service> NewScmService(const ServiceDefinition& definition,
                                       ServiceProgram* program,
                                       const ScmOptions& options);

}  // namespace monitor::platform

#endif  // MONITOR_PLATFORM_WINDOWS_SERVICE_SCM_H_
