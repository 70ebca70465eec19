#include <unistd.h>

#include "platform/console.h"

namespace monitor::platform {

// Standard streams carry bytes unchanged here already.
void PrepareStandardStreams() {}

int DuplicateFd(int fd) { return ::dup(fd); }

bool RedirectFd(int from, int to) { return ::dup2(from, to) >= 0; }

bool IsColourTerminal(int fd) { return ::isatty(fd) == 1; }

}  // namespace monitor::platform
