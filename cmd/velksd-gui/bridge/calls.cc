/*
 * Keeps every call thread in a list until it can be joined. Handle starts a thread, which runs
 * answer, sends the reply and then queues itself in done_ for the next Handle to reap. One mutex
 * guards the list, the queue, the running count and the accepting flag.
 */
#include "bridge/calls.h"

#include <exception>

#include "base/log.h"
#include "bridge/wire.h"

namespace gui::bridge {

Calls::~Calls() {
  std::list<std::jthread> all;
  {
    base::MutexLock lock(&mu_);
    accepting_ = false;
    done_.clear();
    // Joining must happen without mu_, because an ending worker still takes it. List iterators
    // survive the swap, so a late push into done_ is still valid.
    all.swap(workers_);
  }
  // The jthreads join as the list goes.
}

void Calls::reapLocked() {
  // A worker that has answered no longer needs mu_, so joining it here is
  // quick.
  for (worker w : done_)
    workers_.erase(w);
  done_.clear();
}

void Calls::Handle(std::string callText, Reply reply) {
  base::MutexLock lock(&mu_);
  if (!accepting_) {
    lock.Unlock();
    base::Json id;
    (void)ParseCall(callText, &id);
    reply(ErrorAnswer(id, "velksd-gui wird beendet"));
    return;
  }
  reapLocked();
  worker w = workers_.emplace(workers_.end());
  // Counted while mu_ is held: the new thread needs mu_ to finish, so it cannot lower the count
  // first.
  running_++;
  *w = std::jthread([this, w, text = std::move(callText), reply = std::move(reply)] {
    std::string a = answer(text);
    try {
      reply(std::move(a));
    } catch (const std::exception& e) {
      base::LogWarn("bridge answer not delivered", {{"err", e.what()}});
    }
    base::MutexLock done(&mu_);
    done_.push_back(w);
    running_--;
    ended_.SignalAll();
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
  base::MutexLock lock(&mu_);
  accepting_ = false;
  auto deadline = std::chrono::steady_clock::now() + limit;
  // On timeout the count is read once more, as the last call may end right at the deadline.
  while (running_ != 0)
    if (!ended_.WaitUntil(&mu_, deadline)) return running_ == 0;
  return true;
}

size_t Calls::Running() const {
  base::MutexLock lock(&mu_);
  return running_;
}

}  // namespace gui::bridge
