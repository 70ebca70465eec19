/*
 * Makes one pass over the rows, with a map from name to output position so that a later hardware
 * row can overwrite an earlier entry in place.
 */
#include "platform/windows/net_interfaces.h"

#include <map>
#include <utility>

namespace monitor::platform::win {

std::vector<host::NetIoCounters> ReportedInterfaces(
    const std::vector<InterfaceRow>& rows) {
  std::vector<host::NetIoCounters> reported;
  struct Taken {
    // An index stays good when push_back reallocates the vector; a pointer would not.
    size_t index;   // in `reported`
    bool hardware;  // whether a hardware row gave it
  };
  std::map<std::string, Taken> by_name;
  for (const InterfaceRow& row : rows) {
    if (row.filter) continue;
    const std::string& name = row.alias.empty() ? row.description : row.alias;
    if (name.empty()) continue;
    host::NetIoCounters counters;
    counters.name = name;
    counters.bytes_recv = row.in_octets;
    counters.bytes_sent = row.out_octets;
    counters.packets_recv = row.in_unicast_packets;
    counters.packets_sent = row.out_unicast_packets;
    // Must run before the push_back, while size() is still the new entry's index.
    auto [taken, fresh] =
        by_name.try_emplace(name, Taken{reported.size(), row.hardware});
    if (fresh) {
      reported.push_back(std::move(counters));
    } else if (row.hardware && !taken->second.hardware) {
      reported[taken->second.index] = std::move(counters);
      // Keeps a second hardware row of that name from replacing the first.
      taken->second.hardware = true;
    }
  }
  return reported;
}

}  // namespace monitor::platform::win
