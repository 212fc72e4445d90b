// Console interrupt, termination and hangup: SIGINT, SIGTERM and SIGHUP are
// blocked in every thread and taken by one watcher thread, so no handler ever
// runs in the middle of other code. A closed terminal sends SIGHUP; it ends
// a program as orderly as the other two.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace platform {

// BlockTermSignals blocks SIGINT, SIGTERM and SIGHUP in the calling thread and in
// every thread it starts afterwards: call it first in main. Children get a
// clean signal mask from Spawn.
void BlockTermSignals();

// SignalName gives the name a signal is reported with: "interrupt",
// "terminated", "hangup", else "signal N".
std::string SignalName(int sig);

// TakePendingTermSignal takes a SIGINT, SIGTERM or SIGHUP that has arrived
// but that the watcher has not taken yet, and gives it; 0 when there is none.
// For a decision that must not miss a signal still on its way to the
// watcher.
int TakePendingTermSignal();

// DieBySignal ends the process the way the signal's default action would
// (killed by that signal), as if no one had taken it.
[[noreturn]] void DieBySignal(int sig);

// SignalWatcher waits on its own thread for SIGINT, SIGTERM or SIGHUP and calls
// onFirst with the name of the first one; later signals are swallowed. The
// destructor ends the thread, after onFirst has returned if it runs.
class SignalWatcher {
 public:
  explicit SignalWatcher(std::function<void(int sig)> onFirst);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  int sigfd_ = -1;
  int wakefd_ = -1;
  std::jthread thread_;
};

}  // namespace platform
