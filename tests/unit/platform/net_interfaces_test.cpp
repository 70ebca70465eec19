// Which rows of the Windows interface table are reported; rows as a Windows
// host with one wired and one wireless adapter lists them.
#include "platform/windows/net_interfaces.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace monitor::platform::win {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Hands interface-table rows built in memory to ReportedInterfaces and checks which names come
// back, in what order and with which counters. Row derives the remaining counters from in_octets:
// 5'000'000 octets in give 2'500'000 out, 5'000 packets in and 2'500 out, four different values,
// so a swapped field shows. The first test runs a whole table through, the second takes the naming
// rules one small case at a time.
InterfaceRow Row(std::string alias, bool filter, bool hardware,
                 uint64_t in_octets, std::string description = "") {
  InterfaceRow r;
  r.alias = std::move(alias);
  r.description = std::move(description);
  r.filter = filter;
  r.hardware = hardware;
  r.in_octets = in_octets;
  r.out_octets = in_octets / 2;
  r.in_unicast_packets = in_octets / 1000;
  r.out_unicast_packets = in_octets / 2000;
  return r;
}

MATCHER_P(Named, name, "") { return arg.name == name; }

TEST(ReportedInterfacesTest, EachAdapterOnceWithoutItsFilters) {
  // The filter rows repeat the octets of the adapter they sit on, so four rows here carry
  // Ethernet's 5'000'000. Rows that are neither filter nor hardware still count as interfaces,
  // even with no traffic.
  const std::vector<InterfaceRow> rows = {
      Row("Loopback Pseudo-Interface 1", false, false, 0),
      Row("Ethernet", false, true, 5'000'000),
      Row("Ethernet-WFP Native MAC Layer LightWeight Filter-0000", true, false,
          5'000'000),
      Row("Ethernet-QoS Packet Scheduler-0000", true, false, 5'000'000),
      Row("Ethernet-WFP 802.3 MAC Layer LightWeight Filter-0000", true, false,
          5'000'000),
      Row("Wi-Fi", false, true, 800'000),
      Row("Wi-Fi-Native WiFi Filter Driver-0000", true, false, 800'000),
      Row("Local Area Connection* 1", false, false, 0),
      Row("vEthernet (Default Switch)", false, false, 12'000),
  };
  const std::vector<host::NetIoCounters> reported = ReportedInterfaces(rows);
  // ElementsAre also fixes the order, that of the input rows, which is what makes reported[1] the
  // Ethernet adapter.
  EXPECT_THAT(reported, ElementsAre(Named("Loopback Pseudo-Interface 1"),
                                    Named("Ethernet"), Named("Wi-Fi"),
                                    Named("Local Area Connection* 1"),
                                    Named("vEthernet (Default Switch)")));
  const host::NetIoCounters& ethernet = reported[1];
  EXPECT_EQ(ethernet.bytes_recv, 5'000'000u);
  EXPECT_EQ(ethernet.bytes_sent, 2'500'000u);
  EXPECT_EQ(ethernet.packets_recv, 5'000u);
  EXPECT_EQ(ethernet.packets_sent, 2'500u);
}

TEST(ReportedInterfacesTest, NamesAreUniqueAndNeverEmpty) {
  struct Case {
    const char* what;
    std::vector<InterfaceRow> rows;
    std::vector<std::pair<std::string, uint64_t>> want;  // name, bytes in
  };
  // In the hardware case the third row replaces the first one's value 1 with 2 but keeps its
  // position, so Ethernet still comes before Wi-Fi.
  const Case cases[] = {
      {"no alias: the description names it",
       {Row("", false, true, 10, "Intel(R) Ethernet Connection")},
       {{"Intel(R) Ethernet Connection", 10}}},
      {"neither alias nor description: left out",
       {Row("", false, true, 10, "")},
       {}},
      {"two rows of one name: the first",
       {Row("Tunnel", false, false, 1), Row("Tunnel", false, false, 2)},
       {{"Tunnel", 1}}},
      {"a hardware row wins over a software one, in the first one's place",
       {Row("Ethernet", false, false, 1), Row("Wi-Fi", false, true, 3),
        Row("Ethernet", false, true, 2)},
       {{"Ethernet", 2}, {"Wi-Fi", 3}}},
      {"a filter never takes a name",
       {Row("Ethernet", true, false, 9), Row("Ethernet", false, true, 2)},
       {{"Ethernet", 2}}},
      {"only filters",
       {Row("x-QoS Packet Scheduler-0000", true, false, 1)},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::pair<std::string, uint64_t>> got;
    for (const host::NetIoCounters& n : ReportedInterfaces(c.rows)) {
      got.emplace_back(n.name, n.bytes_recv);
    }
    // Vector equality compares order and length too, so a row too many fails as well as a wrong
    // one.
    EXPECT_EQ(got, c.want);
  }
  EXPECT_THAT(ReportedInterfaces({}), IsEmpty());
}

}  // namespace
}  // namespace monitor::platform::win
