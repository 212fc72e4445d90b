// Times /v1/images/generations through the whole front of velksd-server
// (server, access log, mux, route: request checks, engine call, provenance
// marks, answer) beside the same txt2img call made straight to the engine,
// for n=1 and n=4 images of 1024x1024. The engine is an in-process stand-in
// that answers at once with PNGs of the size a generated picture has.
//
//   velk_bench_routes [--benchmark_...]
//
// Counters per iteration: direct_ms, route_ms and added_ms_per_image, the
// server's added time divided by the number of 1 MP images.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <random>
#include <thread>

#include "base/codec.h"
#include "base/json.h"
#include "base/log.h"
#include "http/client.h"
#include "http/server.h"
#include "http_front.h"
#include "imageio/image.h"

namespace {

using Clock = std::chrono::steady_clock;

// A picture with smooth areas and grain compresses about as a generated one
// does (1.5 to 2 MB at 1024x1024).
std::string picture(uint32_t seed) {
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

class StandIn {
 public:
  StandIn() {
    for (int n : {1, 4}) {
      base::Json images = base::Json::array();
      for (int i = 0; i < n; i++)
        images.push_back(base::Base64Encode(picture(static_cast<uint32_t>(i + 1))));
      answers_[n] = base::WriteJSON(base::Json{{"images", images}, {"info", "{}"}});
    }
    svr_.Post("/sdapi/v1/txt2img", [this](const httplib::Request& req, httplib::Response& res) {
      int n = req.body.find("\"batch_size\":4") != std::string::npos ? 4 : 1;
      res.set_content(answers_[n], "application/json");
    });
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::jthread([this] { svr_.listen_after_bind(); });
  }
  ~StandIn() { svr_.stop(); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  size_t AnswerBytes(int n) { return answers_[n].size(); }

 private:
  std::map<int, std::string> answers_;
  httplib::Server svr_;
  int port_ = 0;
  std::jthread thread_;
};

class BenchEngine : public engine::EngineLike {
 public:
  explicit BenchEngine(std::string url) : url_(std::move(url)) {}
  base::Result<engine::Acquired> Acquire(std::stop_token) override { return engine::Acquired{url_, {}}; }
  void Release(base::Duration, bool) override {}
  base::Status Unload() override { return base::Ok(); }
  engine::EngineStatus Status() override { return {}; }

 private:
  std::string url_;
};

struct Setup {
  StandIn engineSrv;
  BenchEngine engine{engineSrv.URL()};
  std::unique_ptr<server::Front> front;
  std::unique_ptr<http::Server> httpServer;
  std::jthread serving;

  Setup() {
    base::SetLogSink([](std::string_view) {});  // the route's log lines are not what is timed
    server::FrontConfig fc;
    fc.engine = &engine;
    fc.model.ID = "flux-schnell";
    fc.model.Name = "FLUX.1 schnell";
    fc.model.DefaultArgs = {"--steps", "4"};
    fc.outputDir = std::filesystem::temp_directory_path() / "velk-bench-routes";
    fc.started = std::chrono::system_clock::now();
    front = server::newFront(fc);
    httpServer = std::make_unique<http::Server>(front->handler, front->options());
    if (!httpServer->Bind("127.0.0.1", 0)) std::abort();
    serving = std::jthread([this] { (void)httpServer->Serve(); });
  }
  ~Setup() { httpServer->Shutdown(std::chrono::seconds(5)); }
};

Setup& setup() {
  static Setup s;
  return s;
}

double post(const std::string& url, const std::string& body) {
  http::Request r;
  r.Method = "POST";
  r.URL = url;
  r.Header.Set("Content-Type", "application/json");
  r.Body = body;
  auto t0 = Clock::now();
  auto resp = http::Do(r);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!resp || resp->Status != 200) {
    std::fprintf(stderr, "request to %s failed\n", url.c_str());
    std::abort();
  }
  benchmark::DoNotOptimize(resp->Body.data());
  return ms;
}

void BM_Generations(benchmark::State& state) {
  Setup& s = setup();
  int n = static_cast<int>(state.range(0));
  std::string direct = s.engineSrv.URL() + "/sdapi/v1/txt2img";
  std::string directBody =
      R"({"prompt":"a fox","width":1024,"height":1024,"steps":4,"batch_size":)" + std::to_string(n) + R"(,"seed":1})";
  std::string route = "http://127.0.0.1:" + std::to_string(s.httpServer->Port()) + "/v1/images/generations";
  std::string routeBody = R"({"prompt":"a fox","n":)" + std::to_string(n) + R"(,"seed":1})";
  double directMs = 0, routeMs = 0;
  for (auto _ : state) {
    directMs += post(direct, directBody);
    double ms = post(route, routeBody);
    routeMs += ms;
    state.SetIterationTime(ms / 1000);
  }
  double it = static_cast<double>(state.iterations());
  state.counters["direct_ms"] = directMs / it;
  state.counters["route_ms"] = routeMs / it;
  state.counters["added_ms_per_image"] = (routeMs - directMs) / it / n;
  state.counters["answer_MB"] = static_cast<double>(s.engineSrv.AnswerBytes(n)) / 1e6;
}

BENCHMARK(BM_Generations)->Arg(1)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
