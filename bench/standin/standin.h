// What the benchmarks of velksd-server's image route and of the control
// panel share: an engine stand-in that answers txt2img at once with PNGs of
// the size a generated picture has, velksd-server's front in this process
// on that engine, and a timed POST.
#pragma once

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "http/client.h"
#include "http/server.h"
#include "http_front.h"
#include "imageio/image.h"

namespace standin {

// Picture: a 1024x1024 PNG with smooth areas and grain, which compresses
// about as a generated one does (1.5 to 2 MB).
inline std::string Picture(uint32_t seed) {
  imageio::Image img;
  img.width = img.height = 1024;
  img.channels = 3;
  img.pixels = imageio::Pixels(img.Stride() * 1024);
  std::mt19937 rng(seed);
  for (int y = 0; y < 1024; y++) {
    for (int x = 0; x < 1024; x++) {
      size_t i = (static_cast<size_t>(y) * 1024 + static_cast<size_t>(x)) * 3;
      int grain = static_cast<int>(rng() % 24);
      img.pixels[i] = static_cast<uint8_t>((x / 4 + grain) & 0xff);
      img.pixels[i + 1] = static_cast<uint8_t>((y / 4 + grain) & 0xff);
      img.pixels[i + 2] = static_cast<uint8_t>(((x + y) / 8 + grain) & 0xff);
    }
  }
  return imageio::EncodePNG(img).value();
}

// EngineServer answers POST /sdapi/v1/txt2img at once with what answer
// gives for the request's body.
class EngineServer {
 public:
  explicit EngineServer(std::function<const std::string&(const std::string& body)> answer)
      : answer_(std::move(answer)) {
    svr_.Post("/sdapi/v1/txt2img", [this](const httplib::Request& req, httplib::Response& res) {
      res.set_content(answer_(req.body), "application/json");
    });
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::jthread([this] { svr_.listen_after_bind(); });
  }
  ~EngineServer() { svr_.stop(); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::function<const std::string&(const std::string&)> answer_;
  httplib::Server svr_;
  int port_ = 0;
  std::jthread thread_;
};

// Engine is the server's engine object over the stand-in: always loaded.
class Engine : public engine::EngineLike {
 public:
  explicit Engine(std::string url) : url_(std::move(url)) {}
  base::Result<engine::Acquired> Acquire(std::stop_token) override { return engine::Acquired{url_, {}}; }
  void Release(base::Duration, bool) override {}
  base::Status Unload() override { return base::Ok(); }
  engine::EngineStatus Status() override { return {}; }

 private:
  std::string url_;
};

// Front is velksd-server's HTTP front for one model on the engine, on
// 127.0.0.1 at the port (0: one the system picks).
class Front {
 public:
  Front(engine::EngineLike* engine, std::filesystem::path outputDir, int port = 0) {
    server::FrontConfig fc;
    fc.engine = engine;
    fc.model.ID = "flux-schnell";
    fc.model.Name = "FLUX.1 schnell";
    fc.model.DefaultArgs = {"--steps", "4"};
    fc.outputDir = std::move(outputDir);
    fc.started = std::chrono::system_clock::now();
    front_ = server::newFront(fc);
    server_ = std::make_unique<http::Server>(front_->handler, front_->options());
    if (!server_->Bind("127.0.0.1", port)) {
      std::fprintf(stderr, "cannot listen on port %d\n", port);
      std::exit(1);
    }
    serving_ = std::jthread([this] { (void)server_->Serve(); });
  }
  ~Front() { server_->Shutdown(std::chrono::seconds(5)); }
  int Port() const { return server_->Port(); }

 private:
  std::unique_ptr<server::Front> front_;
  std::unique_ptr<http::Server> server_;
  std::jthread serving_;
};

// TimedPost sends a JSON body and gives the milliseconds to the whole
// answer; anything but 200 ends the benchmark.
inline double TimedPost(const std::string& url, const std::string& body,
                        const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  http::Request r;
  r.Method = "POST";
  r.URL = url;
  r.Header.Set("Content-Type", "application/json");
  for (const auto& [k, v] : headers)
    r.Header.Set(k, v);
  r.Body = body;
  auto t0 = std::chrono::steady_clock::now();
  auto resp = http::Do(r);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (!resp || resp->Status != 200) {
    std::fprintf(stderr, "request to %s failed\n", url.c_str());
    std::abort();
  }
  benchmark::DoNotOptimize(resp->Body.data());
  return ms;
}

}  // namespace standin
