// TCP port probes and reservations.
#pragma once

#include "base/result.h"
#include "platform/process.h"

namespace platform {

// PortFree reports whether a TCP listener on 127.0.0.1 with the port can be
// opened; it is closed again at once. It only looks: another process may take
// the port before the caller binds it.
bool PortFree(int port);

// PortReservation keeps a TCP port from being handed out while a child that
// was told the number has not bound it yet. It holds a socket bound to the
// port on every interface that never listens and allows sharing
// (SO_REUSEADDR and SO_REUSEPORT): a listener of the same user binds the port
// beside it with either option, but the kernel assigns the port to no other
// socket that asks for a free one, and a plain bind of it fails. Dropping the
// reservation closes the socket; a listener that took the port keeps it.
class PortReservation {
 public:
  PortReservation() = default;
  int port() const { return port_; }
  explicit operator bool() const { return static_cast<bool>(fd_); }

 private:
  friend base::Result<PortReservation> ReservePort(int port);
  PortReservation(Fd fd, int port) : fd_(std::move(fd)), port_(port) {}

  Fd fd_;
  int port_ = 0;
};

// ReservePort reserves the port, or with 0 one that the system assigns.
base::Result<PortReservation> ReservePort(int port = 0);

}  // namespace platform
