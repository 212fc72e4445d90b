// The machine's network interfaces and host name, as the system reports them.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace platform {

struct InterfaceAddress {
  std::string ip;        // numeric text without prefix length ("192.168.1.20", "fe80::1")
  bool hasMask = false;  // the system gave a network mask with it
};

struct NetInterface {
  std::string name;  // as the system names it ("eth0", "wlp2s0", "docker0")
  bool up = false;
  bool loopback = false;
  std::vector<InterfaceAddress> addresses;  // IPv4 and IPv6 only, in the system's order
};

// NetInterfaces lists the interfaces in the order the system gives them, each
// with its IP addresses.
base::Result<std::vector<NetInterface>> NetInterfaces();

// LocalAddresses gives the IP addresses of every interface as text
// ("192.168.1.20", "fe80::1"; IPv6 without a zone), loopback included.
std::vector<std::string> LocalAddresses();

// HostName gives the machine's host name; empty when the system tells none.
std::string HostName();

}  // namespace platform
