// The HTTP server of our programs, with a plain interface in the manner of
// Go's net/http: a Handler gets a ServerRequest (head and body read, path
// decoded and cleaned) and answers through a ResponseWriter from its own
// thread, as long as it likes. Handlers run on threads of the server, one per
// request in progress, so a handler that blocks for minutes holds up no other
// connection; idle and half-read connections cost no thread.
//
// The server is built for a LAN: the request head is limited in size, field
// count and time, connections are limited per peer address (loopback callers
// always have room), the admission hook and the body limit are decided from
// the head before any body byte is read, and a client that hangs up stops
// its request's std::stop_token.
//
// Example:
//
//   http::Server srv([](http::ServerRequest& req, http::ResponseWriter& w) {
//     if (req.Path == "/events") {
//       w.Header().Set("Content-Type", "text/event-stream");
//       w.WriteHead(200);
//       while (!req.Stop.stop_requested()) {
//         std::string ev = waitForEvent(req.Stop);  // blocks this thread only
//         if (!w.Write("data: " + ev + "\n\n") || !w.Flush()) return;  // client gone
//       }
//       return;
//     }
//     http::WriteBody(w, 200, "text/plain; charset=utf-8", "hello " + req.Query("name") + "\n");
//   });
//   if (auto st = srv.Bind("127.0.0.1", 0); !st) return st;
//   std::jthread serving([&] { (void)srv.Serve(); });  // ErrServerClosed after Shutdown
//   ... srv.Port() ...
//   srv.Shutdown(std::chrono::seconds(5));
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/client.h"

namespace http {

// The server's limits, in one place.
// A request head (request line and fields) larger than this, with more
// fields, or not complete this long after its first byte closes the
// connection.
inline constexpr size_t kMaxHeadBytes = 64u << 10;
inline constexpr size_t kMaxHeaderFields = 100;
inline constexpr std::chrono::seconds kHeadTimeout{10};
// How long a kept-alive connection may wait for its next request.
inline constexpr std::chrono::seconds kIdleTimeout{120};
// A body or an answer that moves no byte this long frees its connection (a
// peer that vanished without closing).
inline constexpr std::chrono::seconds kStallTimeout{600};
// Open connections per non-loopback peer address, and of all such peers
// together; loopback peers have a room of their own. A connection over a
// limit is closed at once.
inline constexpr size_t kMaxConnectionsPerPeer = 16;
inline constexpr size_t kMaxRemoteConnections = 256;
inline constexpr size_t kMaxLoopbackConnections = 4096;
// The body limit of a request whose route names none: enough for any small
// JSON body.
inline constexpr size_t kDefaultBodyLimit = 1u << 20;

// ServerRequest is one request as a handler sees it.
struct ServerRequest {
  std::string Method;    // as sent ("GET", "POST", any token)
  std::string Target;    // the raw request target ("/a%20b/../c?x=1")
  std::string Path;      // decoded and cleaned ("/c")
  std::string RawQuery;  // the target after "?", undecoded
  Headers Header;
  std::string Body;
  // BodyTooLarge: the body went past the limit of its path; it was not read
  // (Body is empty) and the connection closes after the answer.
  bool BodyTooLarge = false;
  int ProtoMinor = 1;      // HTTP/1.x
  std::string RemoteHost;  // the peer's IP address, IPv4-mapped ones dotted
  int RemotePort = 0;
  // Stop is stopped when the client hangs up or the server shuts down.
  std::stop_token Stop;

  // RemoteAddr: "host:port", IPv6 hosts in brackets.
  std::string RemoteAddr() const;
  // Query gives the first decoded value of a query parameter, or "".
  std::string Query(std::string_view name) const;
};

// ResponseWriter is how a handler answers. Header() may be changed until the
// head goes out: with WriteHead, or with the first Write (as 200). Written
// bytes are buffered; the head and the body go out when the buffer fills,
// on Flush, and when the handler returns. An answer that is complete when
// the handler returns gets a Content-Length; one flushed earlier without a
// Content-Length of the handler's goes out chunked.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // WriteHead sets the status; calls after the first do nothing.
  virtual void WriteHead(int status) = 0;
  // Write adds body bytes; false once the client is gone (or the status
  // allows no body).
  virtual bool Write(std::string_view bytes) = 0;
  // Flush sends what is buffered now; false once the client is gone.
  virtual bool Flush() = 0;
  // Status: the status set so far, 0 before WriteHead or Write.
  virtual int Status() const = 0;
  // BytesWritten: the body bytes handed to Write so far.
  virtual int64_t BytesWritten() const = 0;
};

// WriteBody answers with a whole body of the given type.
void WriteBody(ResponseWriter& w, int status, std::string_view contentType, std::string_view body);

// ResponseRecorder keeps an answer in memory, for tests of handlers.
class ResponseRecorder : public ResponseWriter {
 public:
  Headers& Header() override { return header_; }
  void WriteHead(int status) override;
  bool Write(std::string_view bytes) override;
  bool Flush() override;
  int Status() const override { return status_; }
  int64_t BytesWritten() const override { return static_cast<int64_t>(body_.size()); }

  // Code: the status as a client sees it (200 when only Write was called,
  // 0 when nothing was written at all).
  int Code() const { return status_; }
  // HeaderSent: the fields as they were when the head went out.
  const Headers& HeaderSent() const { return sent_; }
  const std::string& Body() const { return body_; }
  int Flushes() const { return flushes_; }
  // Hangup makes every later Write and Flush fail, as for a client that left.
  void Hangup() { gone_ = true; }

 private:
  Headers header_, sent_;
  int status_ = 0;
  std::string body_;
  int flushes_ = 0;
  bool gone_ = false;
};

using Handler = std::function<void(ServerRequest&, ResponseWriter&)>;

struct ServerOptions {
  // BodyLimit gives the most body bytes to read for a cleaned path; none:
  // kDefaultBodyLimit for every path.
  std::function<size_t(std::string_view path)> BodyLimit;
  // Admit sees each request when its head is complete and before any body
  // byte is read (Body is empty, Stop is set). It returns false after it
  // answered through the writer: the answer goes out, the body is never
  // read and the connection closes.
  std::function<bool(ServerRequest&, ResponseWriter&)> Admit;
  // The time limits, shorter in tests.
  std::chrono::milliseconds HeadTimeout = kHeadTimeout;
  std::chrono::milliseconds IdleTimeout = kIdleTimeout;
  std::chrono::milliseconds StallTimeout = kStallTimeout;
  size_t MaxConnectionsPerPeer = kMaxConnectionsPerPeer;
  size_t MaxRemoteConnections = kMaxRemoteConnections;
  size_t MaxLoopbackConnections = kMaxLoopbackConnections;
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions opt = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Bind opens the listener; an empty host listens on every interface
  // (IPv6 and IPv4), port 0 takes a free port. A port in use is an error.
  base::Status Bind(const std::string& host, int port);
  // Port: the bound port.
  int Port() const;
  // Serve accepts and serves connections until Shutdown; it then returns
  // ErrServerClosed, any other error when it could not serve.
  base::Status Serve();
  // Shutdown stops accepting, stops every request's token, closes idle
  // connections and waits up to limit for the others to end; false when some
  // still ran at the limit. Their handler threads stay with the server, and
  // the caller ends the process rather than destroying it.
  bool Shutdown(std::chrono::milliseconds limit);
  // StopToken is stopped when Shutdown begins.
  std::stop_token StopToken() const;

  static bool IsServerClosed(const base::Error& e);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ErrServerClosed: what Serve returns after Shutdown.
base::Error ErrServerClosed();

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
// PathUnescape decodes %XX sequences; false for a malformed one.
bool PathUnescape(std::string_view in, std::string& out);

}  // namespace http
