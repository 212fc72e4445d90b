// reqlog reads the management server's request log (requests.log) and lists
// the clients from other machines that sent requests recently. The close
// guard names them when the window is closed while the server runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace reqlog {

// RecentRemoteClients gives the client names of the lines dated no earlier
// than now - maxAge (later ones, future included, count), each once, in the
// order of its first such line; "lokal" (callers on the same machine) and
// empty names are left out. Never fails: an unreadable file gives an empty
// list, and a line over 1 MiB ends the reading with what was gathered.
std::vector<std::string> RecentRemoteClients(
    const std::filesystem::path& path, std::chrono::seconds maxAge,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace reqlog
