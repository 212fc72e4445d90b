#include "bridge/calls.h"

#include <exception>

#include "base/log.h"
#include "bridge/wire.h"

namespace gui::bridge {

Calls::~Calls() {
  std::list<worker> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    accepting_ = false;
    all.swap(workers_);
  }
  // The jthreads join as the list goes.
}

void Calls::reapLocked() {
  // A worker marked done no longer needs mu_, so joining it here is quick.
  workers_.remove_if([](const worker& w) { return w.done; });
}

void Calls::Handle(std::string callText, Reply reply) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!accepting_) {
    lock.unlock();
    base::Json id;
    (void)ParseCall(callText, &id);
    reply(ErrorAnswer(id, "velksd-gui wird beendet"));
    return;
  }
  reapLocked();
  worker& w = workers_.emplace_back();
  running_++;
  w.thread = std::jthread([this, &w, text = std::move(callText), reply = std::move(reply)] {
    std::string a = answer(text);
    try {
      reply(std::move(a));
    } catch (const std::exception& e) {
      base::LogWarn("bridge answer not delivered", {{"err", e.what()}});
    }
    std::lock_guard<std::mutex> done(mu_);
    w.done = true;
    running_--;
    ended_.notify_all();
  });
}

std::string Calls::answer(const std::string& callText) {
  base::Json id;
  try {
    auto call = ParseCall(callText, &id);
    if (!call) return ErrorAnswer(id, call.error().message());
    auto result = dispatch_(call->method, call->args);
    if (!result) return ErrorAnswer(id, result.error().message());
    return OkAnswer(id, *result);
  } catch (const std::exception& e) {
    // A library's exception ends this call only, with its text.
    return ErrorAnswer(id, e.what());
  } catch (...) {
    return ErrorAnswer(id, "unbekannter Fehler");
  }
}

bool Calls::Shutdown(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  accepting_ = false;
  return ended_.wait_for(lock, limit, [this] { return running_ == 0; });
}

size_t Calls::Running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return running_;
}

}  // namespace gui::bridge
