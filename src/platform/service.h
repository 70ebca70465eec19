// Service control: install, remove, start and stop the agent as a system
// service, and run it (interactively or under the service manager).
// One implementation per OS: linux/service_systemd.cpp,
// windows/service_scm.cpp.
#ifndef MONITOR_PLATFORM_SERVICE_H_
#define MONITOR_PLATFORM_SERVICE_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace monitor::platform {

// What the service manager is told about the service.
struct ServiceDefinition {
  std::string name;          // "monitor-client"
  std::string display_name;  // shown by service managers that have one
  std::string description;
  // Environment the installed service starts with: name, value.
  std::vector<std::pair<std::string, std::string>> environment;
  // The folder the agent works in (its configuration, certs/ and logs/).
  // On Linux an installed service runs as its owner and may write only it.
  std::string base_dir;
};

// The callbacks through which the agent's work begins and ends.
class ServiceProgram {
 public:
  virtual ~ServiceProgram() = default;
  // Starts the agent's work on a thread of its own and returns at once.
  virtual absl::Status Start() = 0;
  // Ends the process. Does not return.
  [[noreturn]] virtual void Stop() = 0;
};

// A handle on the service. Failed operations return an error whose message
// is the text shown to the user.
class Service {
 public:
  virtual ~Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Registers the service to start at boot, running the current executable.
  // Fails with "service <name> already exists" when it is registered already.
  virtual absl::Status Install() = 0;
  // Removes the registration; a running service process is not stopped.
  // Fails with "service <name> is not installed" when it is not registered.
  virtual absl::Status Uninstall() = 0;
  // Asks the service manager to start the service; does not wait for it.
  virtual absl::Status Start() = 0;
  // Asks the service manager to stop the service and waits for the stop.
  virtual absl::Status Stop() = 0;
  // Runs the program: calls its Start, then waits for an interrupt or a stop
  // request and calls its Stop. Returns only when running could not go on.
  virtual absl::Status Run() = 0;

 protected:
  Service() = default;
};

// Creates the handle for this OS's service manager. `program` must outlive
// the handle.
absl::StatusOr<std::unique_ptr<Service>> NewService(
    const ServiceDefinition& definition, ServiceProgram* program);

}  // namespace monitor::platform

#endif  // MONITOR_PLATFORM_SERVICE_H_
