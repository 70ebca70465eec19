// Who else may read the agent's secrets or change what it runs and writes.
#ifndef MONITOR_TOOLS_MONITOR_DOCTOR_ACCESS_REVIEW_H_
#define MONITOR_TOOLS_MONITOR_DOCTOR_ACCESS_REVIEW_H_

#include <string>

#include "config/settings.h"
#include "report.h"

namespace monitor::doctor {

// Under the area "access": an error for the agent's executable (beside this
// program), the base directory, logs/ or certs/ that other users can write
// (the agent runs as root or LocalSystem: such a user could make it run or
// write what they choose); a warning for config.yaml (the mail password) or
// the link's private key that other users can read; one ok line otherwise.
// What does not exist is left to the other reviews.
void ReviewFileAccess(const Settings& settings, const std::string& base,
                      Report& report);

}  // namespace monitor::doctor

#endif  // MONITOR_TOOLS_MONITOR_DOCTOR_ACCESS_REVIEW_H_
