/*
 * Finds the private IPv4 addresses under which other machines on the network may reach this one,
 * and turns them into client URLs. Interfaces come from the platform layer, LANOf flattens them to
 * address and name pairs, and Filter drops, merges and ranks these. BuildClientURLs works on its
 * arguments alone, while LAN and ClientURLs query the system.
 */
#include "netaddr/netaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "base/strings.h"
#include "http/server.h"

namespace netaddr {
namespace {

// Lower-case markers of virtual interface names. Those of three characters
// or fewer count only at the start of a name, longer ones anywhere.
constexpr std::string_view kVirtualMarkers[] = {
    "docker", "br-",    "veth",   "virbr",   "vmnet",     "vboxnet",   "virtualbox", "vmware",   "vethernet", "hyper-v",
    "wsl",    "podman", "cni",    "flannel", "kube",      "lxc",       "lxd",        "utun",     "tun",       "tap",
    "awdl",   "llw",    "bridge", "zt",      "tailscale", "wireguard", "wg",         "loopback", "pseudo",    "npcap",
};

// privateIPv4 gives the dotted form of an IPv4 address (or of its
// IPv4-mapped IPv6 form) in one of the private ranges; empty for any other
// text.
std::string privateIPv4(std::string_view text) {
  std::string v4 = http::UnmapIPv4(text);
  in_addr a{};
  // inet_pton accepts strict dotted form, so host names and other IPv6 text end here with an empty
  // result.
  if (inet_pton(AF_INET, v4.c_str(), &a) != 1) return "";
  // In host order the first octet is the top byte, which the shifts below rely on.
  uint32_t ip = ntohl(a.s_addr);
  bool private10 = (ip >> 24) == 10;
  // The top 12 bits are compared: 172.16 and 172.31 both give 2753, while 172.32 gives 2754 and is
  // refused.
  bool private172 = (ip >> 20) == ((172u << 4) | 1u);  // 172.16.0.0/12
  bool private192 = (ip >> 16) == ((192u << 8) | 168u);
  return private10 || private172 || private192 ? v4 : "";
}

int rank(std::string_view ip) {
  if (base::StartsWith(ip, "192.168.")) return 0;
  if (base::StartsWith(ip, "10.")) return 1;
  return 2;
}

std::string baseURL(std::string_view host, int port) {
  return fmt::format("http://{}:{}/v1", host, port);
}

}  // namespace

bool IsVirtual(std::string_view name) {
  std::string lower = base::ToLower(name);
  for (std::string_view m : kVirtualMarkers) {
    if (base::StartsWith(lower, m)) return true;
    // "my-docker0" counts as virtual through "docker", but "fortune0" does not, since "tun" is too
    // short to match inside a name.
    if (m.size() >= 4 && lower.find(m) != std::string::npos) return true;
  }
  return false;
}

std::vector<Addr> Filter(const std::vector<Addr>& addrs) {
  std::vector<Addr> kept;
  for (const Addr& a : addrs) {
    std::string ip = privateIPv4(a.IP);
    if (ip.empty() || IsVirtual(a.Interface)) continue;
    if (std::any_of(kept.begin(), kept.end(), [&](const Addr& k) { return k.IP == ip; })) continue;
    kept.push_back({ip, a.Interface});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Addr& x, const Addr& y) { return rank(x.IP) < rank(y.IP); });
  return kept;
}

std::vector<Addr> LANOf(const std::vector<platform::NetInterface>& interfaces) {
  std::vector<Addr> all;
  for (const platform::NetInterface& iface : interfaces) {
    if (!iface.up || iface.loopback) continue;
    for (const platform::InterfaceAddress& a : iface.addresses) {
      if (a.hasMask) all.push_back({a.ip, iface.name});
    }
  }
  return Filter(all);
}

// A failed query gives an empty list, so ClientURLs still offers the localhost row.
std::vector<Addr> LAN() {
  auto interfaces = platform::NetInterfaces();
  if (!interfaces) return {};
  return LANOf(*interfaces);
}

// The localhost row is always present and comes last when bindAll is set, after the LAN addresses
// and the host name. A port of 0 or less becomes kDefaultPort.
std::vector<ClientURL> BuildClientURLs(int port, bool bindAll, const std::vector<Addr>& lan,
                                       const std::string& hostName) {
  if (port <= 0) port = kDefaultPort;
  ClientURL local{baseURL("localhost", port), "localhost"};
  if (!bindAll) return {local};
  std::vector<ClientURL> rows;
  for (const Addr& a : lan)
    rows.push_back({baseURL(a.IP, port), a.Interface});
  if (!hostName.empty()) rows.push_back({baseURL(hostName, port), "hostname"});
  rows.push_back(local);
  return rows;
}

std::vector<ClientURL> ClientURLs(int port, bool bindAll) {
  // Without bindAll the interfaces and the host name are not queried at all.
  if (!bindAll) return BuildClientURLs(port, false, {}, "");
  return BuildClientURLs(port, true, LAN(), platform::HostName());
}

base::Json ToJSON(const Addr& a) {
  base::Json j = base::Json::object();
  base::Put(j, "ip", a.IP);
  base::Put(j, "interface", a.Interface);
  return j;
}

base::Json ToJSON(const ClientURL& u) {
  base::Json j = base::Json::object();
  base::Put(j, "url", u.URL);
  base::Put(j, "label", u.Label);
  return j;
}

}  // namespace netaddr
