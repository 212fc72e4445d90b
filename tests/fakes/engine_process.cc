/*
 * Runs the fake sd-server as a child process for a test and reads back the JSON lines it records.
 * Start writes the model, reserves a port, spawns the program and polls it over HTTP; the object
 * then owns the process until Kill or the destructor ends it.
 */
#include "engine_process.h"

#include "base/files.h"
#include "base/strings.h"
#include "http/client.h"
#include "platform/ports.h"
#include "testutil/testutil.h"

namespace fake {

// An unreadable file gives no records. A line that is not a JSON object, such as the empty one
// after the last newline, is skipped.
std::vector<base::Json> ReadRecords(const fs::path& file, const std::string& event) {
  std::vector<base::Json> out;
  for (const std::string& line : base::Split(base::ReadFile(file).value_or(""), "\n")) {
    auto j = base::ParseJSON(line);
    if (j && j->is_object() && (*j)["event"] == event) out.push_back(std::move(*j));
  }
  return out;
}

std::vector<base::Json> ReadPosts(const fs::path& file) {
  std::vector<base::Json> out;
  for (base::Json& j : ReadRecords(file, "request")) {
    if (j["method"] == "POST") out.push_back(std::move(j));
  }
  return out;
}

base::Result<std::unique_ptr<SdServerProcess>> SdServerProcess::Start(const fs::path& dir, const Knobs& knobs,
                                                                      const std::string& modelContent) {
  // The constructor is private, out of reach for make_unique. s owns each thing as it is made, so
  // an early return cleans up as well.
  std::unique_ptr<SdServerProcess> s(new SdServerProcess());
  fs::path model = dir / "model.gguf";
  if (auto st = base::WriteFileAtomic(model, modelContent); !st) return st.error();
  auto port = platform::ReservePort();
  if (!port) return port.error();
  s->reserved_ = std::move(*port);
  s->url_ = "http://127.0.0.1:" + std::to_string(s->reserved_.port());
  s->record_ = dir / "engine.jsonl";

  platform::SpawnOptions opt;
  opt.argv = {(testutil::FakesDir() / "sd-server").string(), "-m", model.string(), "--listen-port",
              std::to_string(s->reserved_.port())};
  std::vector<std::string> env = platform::WithEnv(platform::Environ(), "FAKE_SD_RECORD", s->record_.string());
  for (const auto& [k, v] : knobs)
    env = platform::WithEnv(std::move(env), k, v);
  opt.env = std::move(env);
  opt.out = platform::Stdio::ToFile(dir / "sd-server.log", true);
  opt.err = platform::Stdio::SameAsStdout();
  auto proc = platform::Spawn(opt);
  if (!proc) return proc.error();
  s->proc_ = std::move(*proc);

  // The fake, like the engine, prints its address before it binds: only an
  // answer shows that it is ready.
  bool ready = testutil::WaitFor([&] {
    http::Request probe;
    probe.URL = s->url_ + "/sdapi/v1/samplers";
    probe.Timeout = std::chrono::seconds(2);
    auto resp = http::Do(probe);
    return resp && resp->Status == 200;
  });
  // Leaving here destroys s, whose destructor kills and reaps the fake that never answered.
  if (!ready) return base::Error("fake sd-server not ready:\n" + base::ReadFile(dir / "sd-server.log").value_or(""));
  return s;
}

SdServerProcess::~SdServerProcess() {
  Kill();
}

void SdServerProcess::Kill() {
  if (!proc_) return;
  (void)proc_->Kill();
  // Wait reaps the killed child. The reset after it turns a second call, such as the destructor's,
  // into a no-op.
  proc_->Wait();
  proc_.reset();
}

}  // namespace fake
