/*
 * Turns SIGINT, SIGTERM and SIGHUP into events on a descriptor that a watcher thread polls, and
 * passes the first one to a callback. The signals have to be blocked before other threads start,
 * since threads inherit the mask and an unblocked one would take the default action. An eventfd
 * beside the signalfd lets the destructor wake the poll.
 */
#include "platform/signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace platform {

namespace {

sigset_t termSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void BlockTermSignals() {
  sigset_t set = termSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string SignalName(int sig) {
  if (sig == SIGINT) return "interrupt";
  if (sig == SIGTERM) return "terminated";
  if (sig == SIGHUP) return "hangup";
  return "signal " + std::to_string(sig);
}

int TakePendingTermSignal() {
  sigset_t set = termSet();
  // A zero timeout means no waiting: with nothing pending the call fails at once, which becomes 0.
  timespec now{};
  int sig = sigtimedwait(&set, nullptr, &now);
  return sig > 0 ? sig : 0;
}

void DieBySignal(int sig) {
  signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  // While blocked, a raised signal would only stay pending, so it is unblocked after its default
  // action is back.
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  // Reached only if the signal did not end the process; SIGTERM (15) then gives status 143.
  _exit(128 + sig);
}

SignalWatcher::SignalWatcher(std::function<void(int sig)> onFirst) {
  sigset_t set = termSet();
  // The caller's thread may not have blocked them yet; signalfd only sees
  // blocked signals.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  sigfd_ = signalfd(-1, &set, SFD_CLOEXEC);
  wakefd_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::jthread([this, onFirst = std::move(onFirst)] {
    bool fired = false;
    while (true) {
      pollfd fds[2] = {{sigfd_, POLLIN, 0}, {wakefd_, POLLIN, 0}};
      int n = poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      signalfd_siginfo info{};
      // Later signals are read too: left unread, they would keep the descriptor readable and poll
      // would return at once.
      if (read(sigfd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
      if (!fired) {
        fired = true;
        if (onFirst) onFirst(static_cast<int>(info.ssi_signo));
      }
    }
  });
}

SignalWatcher::~SignalWatcher() {
  uint64_t one = 1;
  if (wakefd_ >= 0) (void)!write(wakefd_, &one, sizeof one);
  // The thread still uses both descriptors, so it is joined before they are closed.
  if (thread_.joinable()) thread_.join();
  if (sigfd_ >= 0) close(sigfd_);
  if (wakefd_ >= 0) close(wakefd_);
}

}  // namespace platform
