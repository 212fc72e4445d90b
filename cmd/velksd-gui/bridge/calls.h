// Calls runs the page's calls: each on a thread of its own, so a long job
// never holds up a status poll, and answers go back in whatever order the
// calls end. It knows no transport: a host hands in the call's wire text and
// a function that carries the answer's wire text back.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "bridge/binding.h"

namespace gui::bridge {

// How long a closing program waits for the calls still running.
inline constexpr std::chrono::milliseconds kShutdownLimit{2000};

class Calls {
 public:
  using Reply = std::function<void(std::string answer)>;

  explicit Calls(Dispatch dispatch) : dispatch_(std::move(dispatch)) {}
  // Joins every call thread: only safe once they ended (Shutdown said so)
  // or will end by themselves.
  ~Calls();
  Calls(const Calls&) = delete;
  Calls& operator=(const Calls&) = delete;

  // Handle starts the call and returns at once; reply gets the answer from
  // the call's thread. After Shutdown a call is answered at once with an
  // error.
  void Handle(std::string callText, Reply reply);

  // Shutdown refuses further calls and waits up to limit for the running
  // ones; false when some still run (their answers are then dropped by the
  // host, and the caller must not destroy what they use).
  bool Shutdown(std::chrono::milliseconds limit = kShutdownLimit);

  size_t Running() const;

 private:
  using worker = std::list<std::jthread>::iterator;
  // answer runs one call to its end; nothing it calls may throw past it.
  std::string answer(const std::string& callText);
  void reapLocked() REQUIRES(mu_);

  Dispatch dispatch_;
  mutable base::Mutex mu_;
  base::CondVar ended_;
  bool accepting_ GUARDED_BY(mu_) = true;
  size_t running_ GUARDED_BY(mu_) = 0;
  std::list<std::jthread> workers_ GUARDED_BY(mu_);
  std::vector<worker> done_ GUARDED_BY(mu_);  // the workers that have answered
};

}  // namespace gui::bridge
