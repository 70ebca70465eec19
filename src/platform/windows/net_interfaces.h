// Which rows of the Windows interface table (GetIfTable2) the network
// counters report. Pure: no Win32 calls, so it builds and is tested on every
// platform.
#ifndef MONITOR_PLATFORM_WINDOWS_NET_INTERFACES_H_
#define MONITOR_PLATFORM_WINDOWS_NET_INTERFACES_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/host.h"

namespace monitor::platform::win {

// The fields of one MIB_IF_ROW2 that the selection and the counters use.
struct InterfaceRow {
  std::string alias;        // the interface's name: "Ethernet", "Wi-Fi"
  std::string description;  // the adapter's description
  bool filter = false;      // InterfaceAndOperStatusFlags.FilterInterface
  bool hardware = false;    // InterfaceAndOperStatusFlags.HardwareInterface
  uint64_t in_octets = 0;
  uint64_t out_octets = 0;
  uint64_t in_unicast_packets = 0;
  uint64_t out_unicast_packets = 0;
};

// The interfaces to report, in table order, each real interface once:
//  - Filter interfaces are left out. Windows lists every filter driver bound
//    to an adapter ("Ethernet-WFP Native MAC Layer LightWeight Filter-0000",
//    "Ethernet-QoS Packet Scheduler-0000") as an interface of its own with
//    the adapter's counters, which would count its traffic several times.
//  - An interface is named by its alias, or by its description when it has
//    no alias; a row with neither is left out. Rates are kept by name, so a
//    name is reported once: by its first hardware row, else its first row,
//    at the place of its first row.
// Everything else stays, the loopback pseudo-interface included (as "lo" on
// Linux): interfaces that have never received a byte are dropped later, by
// the network sample.
std::vector<host::NetIoCounters> ReportedInterfaces(
    const std::vector<InterfaceRow>& rows);

}  // namespace monitor::platform::win

#endif  // MONITOR_PLATFORM_WINDOWS_NET_INTERFACES_H_
