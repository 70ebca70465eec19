// Shared libraries loaded at run time, for a dependency the agent should
// only pay for once it is used (libcurl on Linux, see checks/curl_lazy.cpp).
// POSIX only (linux/dynamic_library_linux.cpp): the Windows build links
// everything statically and loads nothing.
#ifndef MONITOR_PLATFORM_DYNAMIC_LIBRARY_H_
#define MONITOR_PLATFORM_DYNAMIC_LIBRARY_H_

#include <string>

#include "absl/status/statusor.h"

namespace monitor::platform {

// A library loaded with its own symbols kept local, never unloaded.
class DynamicLibrary {
 public:
  // Loads `name` (searched as the system's loader does). Fails with the
  // loader's text.
  static absl::StatusOr<DynamicLibrary> Open(const std::string& name);

  // The address of `symbol`, or the loader's text.
  absl::StatusOr<void*> Symbol(const char* symbol) const;

 private:
  explicit DynamicLibrary(void* handle) : handle_(handle) {}
  void* handle_;
};

}  // namespace monitor::platform

#endif  // MONITOR_PLATFORM_DYNAMIC_LIBRARY_H_
