#include <pthread.h>

#include <string>

#include "platform/thread.h"

namespace monitor::platform {

void SetCurrentThreadName(const char* name) {
  // Longer names are refused, not cut.
  const std::string cut = std::string(name).substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace monitor::platform
