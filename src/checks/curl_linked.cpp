// libcurl linked into the executable (the Windows build's static one): it is
// always there.
#include "checks/curl_easy.h"

namespace monitor::curl {

absl::Status LibraryStatus() { return absl::OkStatus(); }

}  // namespace monitor::curl
