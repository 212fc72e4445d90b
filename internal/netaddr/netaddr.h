// netaddr lists the local network addresses under which other machines can
// reach this one, and the API base addresses built from them that the
// control panel's Server view shows.
//
// App::GetClientURLs(port, bindAll) is netaddr::ClientURLs(port, bindAll),
// its rows written with ToJSON.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "platform/netif.h"

namespace netaddr {

struct Addr {
  std::string IP;         // dotted IPv4, no prefix length
  std::string Interface;  // the interface's name as the platform gives it
  bool operator==(const Addr&) const = default;
};

// One row of the client address list.
struct ClientURL {
  std::string URL;
  std::string Label;
  bool operator==(const ClientURL&) const = default;
};

// The management server's default API port.
inline constexpr int kDefaultPort = 18081;

// LAN gives the private IPv4 addresses of the interfaces that are up, not
// loopback and not virtual, the 192.168. ones first, then 10., then the
// rest. Never fails: when the interfaces cannot be listed the list is empty.
std::vector<Addr> LAN();
// LANOf is LAN over a given interface list.
std::vector<Addr> LANOf(const std::vector<platform::NetInterface>& interfaces);

// IsVirtual tells whether an interface name is one of a virtual, container,
// tunnel or VPN interface (docker0, br-1a2b, veth0, virbr0, tailscale0, wg0,
// tun0, "vEthernet (WSL)", ...).
bool IsVirtual(std::string_view name);

// Filter keeps, in order, the entries with an IPv4 address (IPv4-mapped IPv6
// counts) in 10/8, 172.16/12 or 192.168/16 whose interface is not virtual,
// each address once (its first interface keeps it), then sorts them stably:
// 192.168. first, then 10., then the others.
std::vector<Addr> Filter(const std::vector<Addr>& addrs);

// ClientURLs gives the API base addresses for a server on the port (0 or
// less: kDefaultPort): bound to localhost only, the one localhost row; bound
// to all interfaces, a row per LAN address (labelled with its interface),
// the host name's row (label "hostname") when there is a host name, then the
// localhost row.
std::vector<ClientURL> ClientURLs(int port, bool bindAll);
// BuildClientURLs is ClientURLs over given addresses and host name.
std::vector<ClientURL> BuildClientURLs(int port, bool bindAll, const std::vector<Addr>& lan,
                                       const std::string& hostName);

base::Json ToJSON(const Addr& a);       // {"ip","interface"}
base::Json ToJSON(const ClientURL& u);  // {"url","label"}

}  // namespace netaddr
