/*
 * Takes the address listing from single interface names up to the finished rows. Fixed tables and
 * hand-built interface lists go through IsVirtual, Filter, LANOf and BuildClientURLs, so those
 * results are the same on every machine. What the real machine reports is checked by rules instead
 * of fixed addresses. ElementsAre compares position by position, so the sort order is tested along
 * with the contents.
 */
#include "netaddr/netaddr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace netaddr {

// gtest finds PrintTo by argument-dependent lookup, so both overloads must stand in netaddr
// itself. Inside the unnamed namespace below they would not be found, and a failed match would
// print raw bytes.
void PrintTo(const Addr& a, std::ostream* os) {
  *os << a.IP << " on " << a.Interface;
}
void PrintTo(const ClientURL& u, std::ostream* os) {
  *os << u.URL << " (" << u.Label << ")";
}

namespace {

using testing::ElementsAre;

// A wrong true hides a usable LAN address from the list, a wrong false offers one that other
// machines may not reach. That is why near misses such as "my-wg" stand beside the real names.
TEST(IsVirtual, InterfaceNames) {
  struct Case {
    const char* name;
    bool want;
  } cases[] = {
      // Linux
      {"docker0", true},
      {"br-3f2a9c1d", true},
      {"veth1a2b3c", true},
      {"virbr0", true},
      {"tailscale0", true},
      {"wg0", true},
      {"tun0", true},
      {"tap1", true},
      {"lxcbr0", true},
      {"zt5u4abc", true},
      {"eth0", false},
      {"enp3s0", false},
      {"wlp2s0", false},
      {"eno1", false},
      // other platforms' names
      {"vEthernet (Default Switch)", true},
      {"vEthernet (WSL)", true},
      {"VMware Network Adapter VMnet8", true},
      {"VirtualBox Host-Only Network", true},
      {"utun3", true},
      {"awdl0", true},
      {"Tailscale", true},
      {"Ethernet 2", false},
      {"WLAN", false},
      {"en0", false},
      // short markers count only at the start, long ones anywhere
      {"my-wg", false},
      {"eth-tun", false},
      {"mybridge", true},
      {"Npcap Loopback Adapter", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsVirtual(c.name), c.want) << c.name;
  }
}

TEST(Filter, KeepsPrivateIPv4OfRealInterfaces) {
  std::vector<Addr> in = {
      {"8.8.8.8", "eth0"},                                        // public
      {"100.64.0.5", "eth0"},                                     // carrier-grade NAT
      {"169.254.3.4", "eth0"},                                    // link-local
      {"fe80::1", "eth0"},                                        // IPv6
      {"fd00::5", "eth0"},                                        // IPv6, private too
      {"172.15.0.1", "eth0"},                                     // just below 172.16/12
      {"172.32.0.1", "eth0"},                                     // just above
      {"172.31.255.1", "eth0"},                                   // inside
      {"10.1.2.3", "eth0"},                                       //
      {"192.168.1.20", "eth0"},                                   //
      {"192.168.1.20", "wlp2s0"},                                 // the first interface keeps it
      {"172.17.0.1", "docker0"},                                  // virtual
      {"::ffff:192.168.5.5", "en0"},                              // IPv4-mapped counts as IPv4
      {"not an address", "eth0"},    {"192.168.2.1/24", "eth0"},  // with a prefix length: not an address text
  };
  EXPECT_THAT(Filter(in), ElementsAre(Addr{"192.168.1.20", "eth0"}, Addr{"192.168.5.5", "en0"},
                                      Addr{"10.1.2.3", "eth0"}, Addr{"172.31.255.1", "eth0"}));
}

// The defaults describe an interface that LANOf accepts, up and not loopback, so a test spells out
// only what should disqualify it.
platform::NetInterface iface(std::string name, std::vector<std::string> ips, bool up = true, bool loopback = false) {
  platform::NetInterface i;
  i.name = std::move(name);
  i.up = up;
  i.loopback = loopback;
  for (auto& ip : ips)
    i.addresses.push_back({ip, true});
  return i;
}

TEST(LAN, FromInterfaces) {
  {
    SCOPED_TRACE("virtual and tunnel interfaces left out");
    std::vector<platform::NetInterface> list = {
        iface("Ethernet", {"192.168.1.20", "fe80::1"}),
        iface("vEthernet (WSL)", {"172.20.0.1"}),
        iface("Tailscale", {"100.64.0.5"}),
        iface("WLAN", {"10.0.0.7"}),
    };
    EXPECT_THAT(LANOf(list), ElementsAre(Addr{"192.168.1.20", "Ethernet"}, Addr{"10.0.0.7", "WLAN"}));
  }
  {
    SCOPED_TRACE("192.168. first");
    std::vector<platform::NetInterface> list = {iface("WLAN", {"172.16.5.5"}), iface("Ethernet", {"192.168.0.2"})};
    EXPECT_THAT(LANOf(list), ElementsAre(Addr{"192.168.0.2", "Ethernet"}, Addr{"172.16.5.5", "WLAN"}));
  }
  {
    SCOPED_TRACE("down, loopback and addresses without a mask");
    auto maskless = iface("eth1", {"192.168.9.9"});
    maskless.addresses[0].hasMask = false;
    std::vector<platform::NetInterface> list = {
        iface("eth0", {"192.168.1.2"}, false),
        iface("lo", {"127.0.0.1"}, true, true),
        maskless,
        iface("enp3s0", {"10.0.0.2"}),
    };
    EXPECT_THAT(LANOf(list), ElementsAre(Addr{"10.0.0.2", "enp3s0"}));
  }
}

// The loop may run zero times, since a machine without a private address is valid.
TEST(LAN, OnThisMachine) {
  // Whatever the machine has, only private IPv4 of real interfaces come out.
  for (const Addr& a : LAN()) {
    EXPECT_FALSE(IsVirtual(a.Interface)) << a.Interface;
    // Filtering an address that already passed must keep it, so exactly one entry has to come
    // back.
    EXPECT_EQ(Filter({a}).size(), 1u) << a.IP;
  }
  // LAN turns a failed listing into an empty list, which the loop above would accept. The listing
  // is therefore also called directly, where a failure shows.
  auto list = platform::NetInterfaces();
  ASSERT_TRUE(list);
  bool loopback = false;
  for (auto& i : *list)
    loopback = loopback || (i.loopback && !i.addresses.empty());
  EXPECT_TRUE(loopback) << "the loopback interface and its address are listed";
}

TEST(ClientURLs, Rows) {
  std::vector<Addr> lan = {{"192.168.1.20", "eth0"}, {"10.0.0.7", "wlp2s0"}};
  // Port 0 becomes 18081, and without bindAll neither the given addresses nor the host name add a
  // row.
  EXPECT_THAT(BuildClientURLs(0, false, lan, "studio"),
              ElementsAre(ClientURL{"http://localhost:18081/v1", "localhost"}));
  // A negative port gets the default as well, and the host name keeps its row when there is no LAN
  // address.
  EXPECT_THAT(BuildClientURLs(-5, true, {}, "studio"),
              ElementsAre(ClientURL{"http://studio:18081/v1", "hostname"},
                          ClientURL{"http://localhost:18081/v1", "localhost"}));
  // An empty host name drops its row, while the LAN rows keep the order they were given in.
  EXPECT_THAT(BuildClientURLs(18090, true, lan, ""), ElementsAre(ClientURL{"http://192.168.1.20:18090/v1", "eth0"},
                                                                 ClientURL{"http://10.0.0.7:18090/v1", "wlp2s0"},
                                                                 ClientURL{"http://localhost:18090/v1", "localhost"}));
  EXPECT_THAT(ClientURLs(0, false), ElementsAre(ClientURL{"http://localhost:18081/v1", "localhost"}));
  auto all = ClientURLs(18081, true);
  // back() on an empty vector is undefined, so the test stops here if there are no rows. The rows
  // before the last depend on the machine and are not compared.
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), (ClientURL{"http://localhost:18081/v1", "localhost"}));
}

// The written text is compared, so the member order counts too.
TEST(ClientURLs, JSON) {
  EXPECT_EQ(base::WriteJSON(ToJSON(ClientURL{"http://10.0.0.7:18081/v1", "wlp2s0"})),
            R"({"url":"http://10.0.0.7:18081/v1","label":"wlp2s0"})");
  EXPECT_EQ(base::WriteJSON(ToJSON(Addr{"10.0.0.7", "wlp2s0"})), R"({"ip":"10.0.0.7","interface":"wlp2s0"})");
}

}  // namespace
}  // namespace netaddr
