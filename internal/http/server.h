// An HTTP server over cpp-httplib 0.11 with its pitfalls handled: a thread per
// connection (capped), so long requests never block short ones; SO_REUSEADDR
// only, so a second server on the same port fails to bind; "all interfaces"
// as a dual-stack IPv6 socket whose IPv4 peers are shown in dotted form; one
// catch-all handler that cleans the path and reads every body raw (multipart
// included) within the limit of its route, so routing and body handling stay
// ours. Answers are never compressed and byte ranges are not applied.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/mux.h"

namespace http {

// JoinHostPort gives "host:port", "[host]:port" when the host has a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);
// SplitHostPort splits "host:port" or "[host]:port"; false when the text has
// no port.
bool SplitHostPort(std::string_view addr, std::string& host, std::string& port);
// UnmapIPv4 turns an IPv4-mapped IPv6 address ("::ffff:192.168.1.2") into the
// dotted IPv4 form; other texts come back unchanged.
std::string UnmapIPv4(std::string_view host);
// IsLoopbackIP: the text reads as an IP address in 127.0.0.0/8 or ::1 (also
// IPv4-mapped). Host names never count.
bool IsLoopbackIP(std::string_view host);
// PeerAddress gives the connection's peer as host and port.
std::string PeerAddress(const httplib::Request& req);

// BodyTooLarge tells a handler that the body went past its route's limit: the
// front stopped reading, req.body is empty and the connection is closed after
// the answer. The handler answers as it sees fit (413, or its own message).
bool BodyTooLarge(const httplib::Request& req);

struct ServerOptions {
  // Connections served at once; further ones wait for a free thread.
  size_t maxConnections = 256;
  // How long an idle kept-alive connection stays open.
  std::chrono::seconds keepAlive{2};
  // The server sets no read or write limits of its own; this only frees the
  // thread of a peer that vanished without closing.
  std::chrono::seconds ioTimeout{600};
};

class Server {
 public:
  // bodyLimit gives the most body bytes to read for a cleaned path; handler
  // serves every request (path cleaned, body read).
  Server(Handler handler, std::function<size_t(std::string_view)> bodyLimit, ServerOptions opt = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Bind opens the listener; an empty host listens on every interface.
  base::Status Bind(const std::string& host, int port);
  int Port() const { return port_; }
  // Serve accepts connections until Shutdown. It returns ErrServerClosed
  // after Shutdown, any other error when listening failed.
  base::Status Serve();
  // Shutdown stops accepting and waits up to limit for the connections to
  // end (idle ones close within the keep-alive time); false when some still
  // ran at the limit. Their threads then stay with the server, and the
  // caller ends the process rather than destroying it.
  bool Shutdown(std::chrono::milliseconds limit);
  // StopToken is stopped when Shutdown begins: the cancellation of every
  // request (the library cannot tell when a client hangs up).
  std::stop_token StopToken() const { return stop_.get_token(); }

  static bool IsServerClosed(const base::Error& e);

 private:
  class ConnectionQueue;
  void dispatch(const httplib::Request& orig, httplib::Response& res, const httplib::ContentReader* reader);
  void stopListening(std::chrono::steady_clock::time_point deadline);

  Handler handler_;
  std::function<size_t(std::string_view)> bodyLimit_;
  ServerOptions opt_;
  std::shared_ptr<ConnectionQueue> queue_;
  std::unique_ptr<httplib::Server> svr_;
  std::stop_source stop_;
  int port_ = 0;
  std::mutex mu_;
  bool bound_ = false;    // guarded by mu_
  bool serving_ = false;  // guarded by mu_
};

// ErrServerClosed: what Serve returns after Shutdown.
base::Error ErrServerClosed();

}  // namespace http
