// Times what the control panel adds to one 1024x1024 image: GenerateImage
// (readiness probe, usage watch, the request, marking, decoding, saving the
// PNG with its Markdown record, encoding for the page) beside the same
// request sent straight to velksd-server's /v1/images/generations. The
// server's front runs in this process with an engine stand-in that answers
// at once with a picture of the size a generated one has, on the port where
// the panel looks for a server it has not started itself (18081).
//
//   velk_bench_panel [-out DIR] [--benchmark_...]
//
// -out: the folder of the install (and so of the saved images); the default
// is a fresh folder under the working folder, on the disk a user's output
// would be on (a tmpfs would hide the cost of the flushes).
//
// Counters per iteration: direct_ms, panel_ms and added_ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

#include "app.h"
#include "base/codec.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "imagerecord/record.h"
#include "openaiclient/client.h"
#include "platform/ports.h"
#include "standin.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kPanelPort = 18081;

fs::path gOut;

struct Setup {
  std::string answer =
      base::WriteJSON(base::Json{{"images", {base::Base64Encode(standin::Picture(7))}}, {"info", "{}"}});
  standin::EngineServer engineSrv{[this](const std::string&) -> const std::string& { return answer; }};
  standin::Engine engine{engineSrv.URL()};
  std::unique_ptr<standin::Front> front;
  std::unique_ptr<gui::App> app;

  Setup() {
    base::SetLogSink([](std::string_view) {});  // log lines are not what is timed
    if (!platform::PortFree(kPanelPort)) {
      std::fprintf(stderr, "port %d is taken: stop the server that holds it\n", kPanelPort);
      std::exit(1);
    }
    fs::path install = gOut / "install";
    fs::remove_all(install);
    if (!base::MkdirAll(install / "config") ||
        !base::WriteFileAtomic(install / "config" / "models.json", R"({"models":[]})") ||
        !base::WriteFileAtomic(install / "config" / "settings.json",
                               R"({"active_model":"flux-schnell","active_profile":"cuda-12gb"})")) {
      std::fprintf(stderr, "cannot write the install in %s\n", install.c_str());
      std::exit(1);
    }
    front = std::make_unique<standin::Front>(&engine, gOut / "server-output", kPanelPort);
    app = std::make_unique<gui::App>(nullptr, install);
    app->resolveFolders();
  }
  ~Setup() {
    front.reset();
    fs::remove_all(gOut / "install");
    fs::remove_all(gOut / "server-output");
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

gui::GenerateRequest request() {
  gui::GenerateRequest r;
  r.prompt = "a lighthouse at dusk, waves breaking on the rocks";
  r.width = 1024;
  r.height = 1024;
  r.seed = 42;
  r.lang = "de";
  return r;
}

double panel(gui::App& app, const gui::GenerateRequest& req) {
  auto t0 = Clock::now();
  auto res = app.GenerateImage(req);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!res || res->cancelled || !res->saveError.empty() || res->savedPath.empty()) {
    std::fprintf(stderr, "GenerateImage failed: %s\n", res ? res->saveError.c_str() : res.error().message().c_str());
    std::abort();
  }
  benchmark::DoNotOptimize(res->b64.data());
  return ms;
}

// straight sends the panel's body to the server as the panel does.
double straight(const std::string& body) {
  return standin::TimedPost("http://127.0.0.1:" + std::to_string(kPanelPort) + "/v1/images/generations", body,
                            {{"X-VELKSD-Client", "gui"}});
}

void BM_GenerateImage(benchmark::State& state) {
  Setup& s = setup();
  gui::GenerateRequest req = request();
  const std::string body = openaiclient::RequestBody(gui::imageRequestOf(req));  // what the panel sends
  double directMs = 0, panelMs = 0;
  for (auto _ : state) {
    directMs += straight(body);
    req.seed++;  // each image its own file name, as in real use
    double ms = panel(*s.app, req);
    panelMs += ms;
    state.SetIterationTime(ms / 1000);
  }
  double it = static_cast<double>(state.iterations());
  state.counters["direct_ms"] = directMs / it;
  state.counters["panel_ms"] = panelMs / it;
  state.counters["added_ms"] = (panelMs - directMs) / it;
}

BENCHMARK(BM_GenerateImage)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The request alone, without the panel's work between two of them.
void BM_StraightToServer(benchmark::State& state) {
  setup();
  gui::GenerateRequest req = request();
  const std::string body = openaiclient::RequestBody(gui::imageRequestOf(req));  // what the panel sends
  for (auto _ : state) {
    state.SetIterationTime(straight(body) / 1000);
  }
}
BENCHMARK(BM_StraightToServer)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Where the added time goes: the answer's picture marked (decoded, marked,
// encoded again for the page), and the PNG saved with its record.
void BM_MarkForThePage(benchmark::State& state) {
  std::string b64 = base::Base64Encode(standin::Picture(7));
  for (auto _ : state) {
    gui::markedMedia m = gui::markMedia(b64, {"flux-schnell", "0.6.0", false}, "image");
    benchmark::DoNotOptimize(m.b64.data());
  }
}
BENCHMARK(BM_MarkForThePage)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_SaveWithRecord(benchmark::State& state) {
  std::string png = standin::Picture(7);
  imagerecord::GenerationRecord rec;
  rec.PromptText = request().prompt;
  rec.UsedModel = "flux-schnell";
  rec.PixelWidth = rec.PixelHeight = 1024;
  rec.CreatedTime = imagerecord::LocalTime::Now();
  fs::path out = gOut / "save-only";
  for (auto _ : state) {
    rec.UsedSeed++;
    imagerecord::Saved s = imagerecord::Save(out, png, "de", rec);
    if (!s.ok()) std::abort();
  }
  fs::remove_all(out);
}
BENCHMARK(BM_SaveWithRecord)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  gOut = fs::current_path() / "velk-bench-panel";
  for (int i = 1; i + 1 < argc; i++) {
    if (std::strcmp(argv[i], "-out") == 0) gOut = argv[i + 1];
  }
  std::vector<char*> rest;
  for (int i = 0; i < argc; i++) {
    if (std::strcmp(argv[i], "-out") == 0) {
      i++;
      continue;
    }
    rest.push_back(argv[i]);
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
