// This machine's own network names: the addresses of its interfaces and its
// host name.
#pragma once

#include <string>
#include <vector>

namespace platform {

// LocalAddresses gives the IP addresses of every interface as text
// ("192.168.1.20", "fe80::1"; IPv6 without a zone), loopback included.
std::vector<std::string> LocalAddresses();
// HostName gives the machine's host name, "" when it has none.
std::string HostName();

}  // namespace platform
