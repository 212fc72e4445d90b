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

#include <map>

#include "base/codec.h"
#include "base/json.h"
#include "base/log.h"
#include "standin.h"

namespace {

struct Setup {
  std::map<int, std::string> answers;
  standin::EngineServer engineSrv{[this](const std::string& body) -> const std::string& {
    return answers[body.find("\"batch_size\":4") != std::string::npos ? 4 : 1];
  }};
  standin::Engine engine{engineSrv.URL()};
  std::unique_ptr<standin::Front> front;

  Setup() {
    base::SetLogSink([](std::string_view) {});  // the route's log lines are not what is timed
    for (int n : {1, 4}) {
      base::Json images = base::Json::array();
      for (int i = 0; i < n; i++)
        images.push_back(base::Base64Encode(standin::Picture(static_cast<uint32_t>(i + 1))));
      answers[n] = base::WriteJSON(base::Json{{"images", images}, {"info", "{}"}});
    }
    front = std::make_unique<standin::Front>(&engine, std::filesystem::temp_directory_path() / "velk-bench-routes");
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_Generations(benchmark::State& state) {
  Setup& s = setup();
  int n = static_cast<int>(state.range(0));
  std::string direct = s.engineSrv.URL() + "/sdapi/v1/txt2img";
  std::string directBody =
      R"({"prompt":"a fox","width":1024,"height":1024,"steps":4,"batch_size":)" + std::to_string(n) + R"(,"seed":1})";
  std::string route = "http://127.0.0.1:" + std::to_string(s.front->Port()) + "/v1/images/generations";
  std::string routeBody = R"({"prompt":"a fox","n":)" + std::to_string(n) + R"(,"seed":1})";
  double directMs = 0, routeMs = 0;
  for (auto _ : state) {
    directMs += standin::TimedPost(direct, directBody);
    double ms = standin::TimedPost(route, routeBody);
    routeMs += ms;
    state.SetIterationTime(ms / 1000);
  }
  double it = static_cast<double>(state.iterations());
  state.counters["direct_ms"] = directMs / it;
  state.counters["route_ms"] = routeMs / it;
  state.counters["added_ms_per_image"] = (routeMs - directMs) / it / n;
  state.counters["answer_MB"] = static_cast<double>(s.answers[n].size()) / 1e6;
}

BENCHMARK(BM_Generations)->Arg(1)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
