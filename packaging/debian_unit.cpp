// Writes the Debian package's systemd unit to standard output: the text the
// agent's install verb writes, for the package's layout. The agent runs as
// the package's user and may write its log folder only.
#include <cstdio>

#include "platform/linux/service_systemd.h"

int main() {
  monitor::platform::ServiceDefinition definition;
  definition.name = "monitor-client";
  definition.description = "这是一个监控客户端工具。";
  definition.environment = {{"TOLMIR_MONITOR_CLIENT_PATH", "/var/lib/monitor-client"}};
  const monitor::platform::SystemdSandbox sandbox{"monitor-client",
                                                  {"/var/log/monitor-client"}};
  const std::string text = monitor::platform::SystemdUnitText(
      definition, "/usr/bin/monitor-client", sandbox);
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : 1;
}
