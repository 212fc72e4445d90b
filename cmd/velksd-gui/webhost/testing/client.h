// A client of the test host for its tests: requests that name the host and
// carry its cookie, and an event stream read on a thread of its own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/strings.h"
#include "http/client.h"
#include "webhost/host.h"

namespace gui::webhost::testing {

using namespace std::chrono_literals;

class Client {
 public:
  explicit Client(int port) : port_(port) {}

  // Exchange opens the start address and keeps the cookie it gives; the
  // answer of the start address (not followed).
  http::Response Exchange(const std::string& startAddress) {
    http::Request r;
    r.URL = startAddress;
    r.FollowRedirects = false;
    r.Timeout = 30s;
    auto resp = http::Do(r);
    EXPECT_TRUE(resp.has_value()) << (resp ? "" : resp.error().message());
    if (!resp) return {};
    std::string set = resp->Header.Get("Set-Cookie");
    cookie_ = set.substr(0, set.find(';'));
    return *resp;
  }
  const std::string& Cookie() const { return cookie_; }
  int Port() const { return port_; }

  // Request: to the path on this host, as the page sends it (Host, the
  // cookie); extra fields replace those.
  http::Request Request(std::string method, std::string_view path, std::string body = "") const {
    http::Request r;
    r.Method = std::move(method);
    r.URL = "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    r.Body = std::move(body);
    r.FollowRedirects = false;
    r.Timeout = 30s;
    if (!cookie_.empty()) r.Header.Set("Cookie", cookie_);
    return r;
  }
  http::Response Do(const http::Request& r) const {
    auto resp = http::Do(r);
    EXPECT_TRUE(resp.has_value()) << r.Method << " " << r.URL << ": " << (resp ? "" : resp.error().message());
    return resp ? *resp : http::Response{};
  }
  http::Response Get(std::string_view path) const { return Do(Request("GET", path)); }
  http::Response Post(std::string_view path, std::string body) const {
    http::Request r = Request("POST", path, std::move(body));
    r.Header.Set("Content-Type", "application/json");
    return Do(r);
  }
  // Call sends one call's wire text and gives the answer's wire text.
  std::string Call(std::string wire) const {
    http::Response r = Post("/bridge/call", std::move(wire));
    EXPECT_EQ(r.Status, 200) << r.Body;
    return r.Body;
  }

 private:
  int port_;
  std::string cookie_;
};

// EventStream reads GET /bridge/events until the host ends it or the
// stream goes.
class EventStream {
 public:
  explicit EventStream(const Client& c) {
    http::Request r = c.Request("GET", "/bridge/events");
    r.Timeout = 0ms;
    thread_ = std::jthread([this, r](std::stop_token stop) {
      http::BodySink sink;
      sink.OnResponse = [this](const http::Response& resp) {
        std::lock_guard<std::mutex> lock(mu_);
        status_ = resp.Status;
        type_ = resp.Header.Get("Content-Type");
        return base::Ok();
      };
      sink.OnData = [this](std::string_view piece) {
        std::lock_guard<std::mutex> lock(mu_);
        text_.append(piece);
        cv_.notify_all();
        return base::Ok();
      };
      (void)http::Stream(r, sink, stop);
      std::lock_guard<std::mutex> lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }

  // WaitFor waits until the text read so far holds want.
  bool WaitFor(std::string_view want, std::chrono::milliseconds limit = 30s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return text_.find(want) != std::string::npos; });
  }
  // WaitEnded waits until the host has ended the stream.
  bool WaitEnded(std::chrono::milliseconds limit = 30s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return ended_; });
  }
  std::string Text() const {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }
  int Status() const {
    std::lock_guard<std::mutex> lock(mu_);
    return status_;
  }
  std::string Type() const {
    std::lock_guard<std::mutex> lock(mu_);
    return type_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  int status_ = 0;
  std::string type_;
  bool ended_ = false;
  std::jthread thread_;  // last: it ends before what it uses goes
};

}  // namespace gui::webhost::testing
