#include <dlfcn.h>

#include "platform/dynamic_library.h"

namespace monitor::platform {

absl::StatusOr<DynamicLibrary> DynamicLibrary::Open(const std::string& name) {
  // Never closed: what it hands out (handles, callbacks) lives as long as
  // the process.
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return absl::NotFoundError(dlerror());
  return DynamicLibrary(handle);
}

absl::StatusOr<void*> DynamicLibrary::Symbol(const char* symbol) const {
  dlerror();  // clears an earlier error
  void* address = dlsym(handle_, symbol);
  if (address == nullptr) {
    const char* error = dlerror();
    return absl::NotFoundError(error != nullptr ? error : symbol);
  }
  return address;
}

}  // namespace monitor::platform
