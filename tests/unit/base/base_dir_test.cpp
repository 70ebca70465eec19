// Paths under the base directory, as the platform at hand writes them (the
// Windows build runs this under wine too).
#include "base/base_dir.h"

#include <gtest/gtest.h>

namespace monitor {
namespace {

// One join: `want` is the whole expected path, with the separators of the platform the test is
// built for.
struct Case {
  const char* dir;
  const char* name;
  const char* want;
};

// Surplus ".." steps stop at the root: "/" with "../config.yaml" gives "/config.yaml". A relative
// directory has no root to stop at, so "agent" with "../../x" gives "../x". On Windows the server
// and share belong to the root, so two steps up from a directory directly below the share still
// end inside it. Only one of the two tables is compiled, so a change to the rules needs a run on
// both platforms.
TEST(JoinPathTest, CleansBelowTheRootAndKeepsTheRootAsWritten) {
  const Case cases[] = {
#ifdef _WIN32
      {"C:\\Program Files\\monitor-client", "config.yaml",
       "C:\\Program Files\\monitor-client\\config.yaml"},
      {"C:/agent/", "certs/ca.pem", "C:\\agent\\certs\\ca.pem"},
      {"C:\\", "..\\config.yaml", "C:\\config.yaml"},
      {"C:\\agent", "..\\..\\x", "C:\\x"},
      {"agent", "logs/app.log", "agent\\logs\\app.log"},
      {"\\\\server\\share\\agent", "config.yaml",
       "\\\\server\\share\\agent\\config.yaml"},
      {"\\\\server\\share", "config.yaml", "\\\\server\\share\\config.yaml"},
      {"\\\\server\\share\\agent", "..\\..\\x", "\\\\server\\share\\x"},
      {"//server/share/agent", "logs/app.log",
       "\\\\server\\share\\agent\\logs\\app.log"},
      {"\\\\?\\C:\\agent", "certs/ca.pem", "\\\\?\\C:\\agent\\certs\\ca.pem"},
      {"\\\\?\\C:\\", "..\\x", "\\\\?\\C:\\x"},
      {"\\\\?\\UNC\\server\\share\\agent", "config.yaml",
       "\\\\?\\UNC\\server\\share\\agent\\config.yaml"},
      {"\\\\?\\UNC\\server\\share", "..\\x", "\\\\?\\UNC\\server\\share\\x"},
      {"\\\\.\\C:\\agent", "config.yaml", "\\\\.\\C:\\agent\\config.yaml"},
#else
      {"/opt/agent", "config.yaml", "/opt/agent/config.yaml"},
      {"/opt/agent/", "certs//ca.pem", "/opt/agent/certs/ca.pem"},
      {"/opt/agent", "./certs/../certs/ca.pem", "/opt/agent/certs/ca.pem"},
      {"/", "../config.yaml", "/config.yaml"},
      {"//srv/agent", "config.yaml", "/srv/agent/config.yaml"},
      {"agent", "../../x", "../x"},
      {"", "logs/app.log", "logs/app.log"},
      {"agent\\x", "y", "agent\\x/y"},  // a backslash is a name's own here
#endif
  };
  // Both inputs go into the failure message because the rows have no names.
  for (const Case& c : cases) {
    EXPECT_EQ(JoinPath(c.dir, c.name), c.want) << c.dir << " + " << c.name;
  }
}

}  // namespace
}  // namespace monitor
