/*
 * Names the calling thread and changes its timer slack for the life of a scope.
 */
#include <pthread.h>
#include <sys/prctl.h>

#include <string>

#include "platform/thread.h"

namespace monitor::platform {

void SetCurrentThreadName(const char* name) {
  // Longer names are refused, not cut.
  const std::string cut = std::string(name).substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

ScopedTimerSlack::ScopedTimerSlack(absl::Duration slack) {
  const int previous = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  const long ns = static_cast<long>(absl::ToInt64Nanoseconds(slack));
  // previous_ns_ is set only once the slack has changed, so otherwise the destructor restores
  // nothing. 0 is left out because prctl takes it as a reset to the default.
  if (previous > 0 && ns > 0 && prctl(PR_SET_TIMERSLACK, ns, 0, 0, 0) == 0) {
    previous_ns_ = previous;
  }
}

ScopedTimerSlack::~ScopedTimerSlack() {
  if (previous_ns_ > 0) prctl(PR_SET_TIMERSLACK, previous_ns_, 0, 0, 0);
}

}  // namespace monitor::platform
