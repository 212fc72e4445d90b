#include "platform/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/files.h"

namespace platform {
namespace {

// openListener gives a listening socket on 127.0.0.1:port, or -1 with errno
// set and the failed step in *op.
int openListener(int port, const char** op) {
  *op = "socket";
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A port left in TIME_WAIT by an engine that just stopped is free to bind
  // for the next one, which sets the same option.
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  *op = "bind";
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (ok) {
    *op = "listen";
    ok = listen(fd, 1) == 0;
  }
  if (!ok) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

bool PortFree(int port) {
  if (port <= 0 || port > 65535) return false;
  const char* op = nullptr;
  int fd = openListener(port, &op);
  if (fd < 0) return false;
  close(fd);
  return true;
}

base::Result<int> FreePort() {
  const char* op = nullptr;
  int fd = openListener(0, &op);
  if (fd < 0) return base::Error(std::string("listen tcp 127.0.0.1:0: ") + op + ": " + base::ErrnoText(errno));
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int e = errno;
    close(fd);
    return base::Error("getsockname: " + base::ErrnoText(e));
  }
  if (close(fd) != 0) return base::Error("close tcp 127.0.0.1: " + base::ErrnoText(errno));
  return static_cast<int>(ntohs(addr.sin_port));
}

}  // namespace platform
