/*
 * Reads interfaces, their IP addresses and the host name from the system. NetInterfaces folds the
 * flat getifaddrs list into one record per interface, using numericAddress for the text form.
 * LocalAddresses flattens those records again into plain strings, interface by interface.
 */
#include "platform/netif.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/files.h"

namespace platform {
namespace {

std::string numericAddress(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  const void* raw = nullptr;
  if (sa->sa_family == AF_INET) {
    raw = &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
  } else {
    raw = &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
  }
  if (inet_ntop(sa->sa_family, raw, buf, sizeof buf) == nullptr) return "";
  return buf;
}

}  // namespace

base::Result<std::vector<NetInterface>> NetInterfaces() {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return base::Error("getifaddrs: " + base::ErrnoText(errno));
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(head, freeifaddrs);

  // getifaddrs gives one entry per address (link-layer entries first), so
  // interfaces are gathered in the order of their first entry.
  std::vector<NetInterface> out;
  for (ifaddrs* it = head; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    NetInterface* iface = nullptr;
    // The lookup runs anew for each entry because emplace_back may move the records and leave an
    // old pointer dangling.
    for (NetInterface& known : out) {
      if (known.name == it->ifa_name) iface = &known;
    }
    if (iface == nullptr) {
      iface = &out.emplace_back();
      iface->name = it->ifa_name;
    }
    iface->up = iface->up || (it->ifa_flags & IFF_UP) != 0;
    iface->loopback = iface->loopback || (it->ifa_flags & IFF_LOOPBACK) != 0;
    const sockaddr* sa = it->ifa_addr;
    // By now the interface is recorded, so one without an IP address still appears, with an empty
    // list.
    if (sa == nullptr || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6)) continue;
    std::string ip = numericAddress(sa);
    if (ip.empty()) continue;
    iface->addresses.push_back({ip, it->ifa_netmask != nullptr});
  }
  return out;
}

std::vector<std::string> LocalAddresses() {
  std::vector<std::string> out;
  auto ifaces = NetInterfaces();
  // A failed query looks the same to the caller as a machine without addresses.
  if (!ifaces) return out;
  for (const NetInterface& i : *ifaces) {
    for (const InterfaceAddress& a : i.addresses)
      out.push_back(a.ip);
  }
  return out;
}

std::string HostName() {
  char buf[256] = {0};
  // The last byte stays zero, so even a truncated name ends inside the buffer.
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace platform
