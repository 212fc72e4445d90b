#include "base/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "testutil/testutil.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// A flag behind the mutex, with waits on it as callers write them.
struct Gate {
  Mutex mu;
  CondVar cv;
  bool open GUARDED_BY(mu) = false;
  std::atomic<bool> waiting{false};

  void Open() EXCLUDES(mu) {
    MutexLock lock(&mu);
    open = true;
    cv.SignalAll();
  }
  bool IsOpen() EXCLUDES(mu) {
    MutexLock lock(&mu);
    return open;
  }
};

TEST(CondVar, AWaiterWakesOnceTheConditionHolds) {
  Gate g;
  std::jthread waiter([&g] {
    MutexLock lock(&g.mu);
    g.waiting = true;
    while (!g.open)
      g.cv.Wait(&g.mu);
  });
  ASSERT_TRUE(testutil::WaitFor([&] { return g.waiting.load(); }));
  g.Open();
  waiter.join();
  EXPECT_TRUE(g.IsOpen());
}

TEST(CondVar, WaitUntilGivesFalseAtTheDeadline) {
  Gate g;
  MutexLock lock(&g.mu);
  auto deadline = std::chrono::steady_clock::now() + 20ms;
  bool signaled = true;
  while (!g.open && (signaled = g.cv.WaitUntil(&g.mu, deadline))) {
  }
  EXPECT_FALSE(signaled);
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
  // Held again: the guarded flag is read and the lock is let go as usual.
  EXPECT_FALSE(g.open);
}

// waitOpen and waitOpenUntil are the stop-token waits on the flag.
bool waitOpen(Gate& g, std::stop_token stop) REQUIRES(g.mu) {
  return g.cv.Wait(&g.mu, std::move(stop), [&g] {
    g.mu.AssertHeld();
    return g.open;
  });
}
bool waitOpenUntil(Gate& g, std::stop_token stop, std::chrono::steady_clock::time_point deadline) REQUIRES(g.mu) {
  return g.cv.WaitUntil(&g.mu, std::move(stop), deadline, [&g] {
    g.mu.AssertHeld();
    return g.open;
  });
}

// A waiter on a flag that never opens, woken by a stop request: the wait
// gives false and returns with the lock held again.
void expectStopWakes(const std::function<bool(Gate&, std::stop_token)>& wait) {
  Gate g;
  std::stop_source stop;
  std::jthread waiter([&] {
    MutexLock lock(&g.mu);
    g.waiting = true;
    EXPECT_FALSE(wait(g, stop.get_token()));
    EXPECT_FALSE(g.open);
  });
  ASSERT_TRUE(testutil::WaitFor([&] { return g.waiting.load(); }));
  stop.request_stop();
}

TEST(CondVar, StopTokenWaitEndsOnTheConditionOrTheStop) {
  {
    Gate g;
    std::jthread waiter([&g] {
      MutexLock lock(&g.mu);
      g.waiting = true;
      EXPECT_TRUE(waitOpen(g, std::stop_token()));
    });
    ASSERT_TRUE(testutil::WaitFor([&] { return g.waiting.load(); }));
    g.Open();
  }
  expectStopWakes([](Gate& g, std::stop_token stop) {
    g.mu.AssertHeld();
    return waitOpen(g, std::move(stop));
  });
  // The stop also ends a wait with a deadline far away.
  expectStopWakes([](Gate& g, std::stop_token stop) {
    g.mu.AssertHeld();
    return waitOpenUntil(g, std::move(stop), std::chrono::steady_clock::now() + 1h);
  });
  {
    // With a deadline and neither the condition nor a stop: false once it
    // passed.
    Gate g;
    std::stop_source stop;
    MutexLock lock(&g.mu);
    auto deadline = std::chrono::steady_clock::now() + 20ms;
    EXPECT_FALSE(waitOpenUntil(g, stop.get_token(), deadline));
    EXPECT_GE(std::chrono::steady_clock::now(), deadline);
  }
  {
    // Stopped already: no sleep at all.
    Gate g;
    std::stop_source stop;
    stop.request_stop();
    MutexLock lock(&g.mu);
    EXPECT_FALSE(waitOpen(g, stop.get_token()));
  }
}

TEST(CondVar, AStopRequestRacingTheWaitIsNotLost) {
  // The stop comes at any point of the waiter's way into its sleep; a
  // wake-up lost in between would leave the waiter asleep for good.
  for (int i = 0; i < 500; i++) {
    Gate g;
    std::stop_source stop;
    std::jthread waiter([&g, &stop] {
      MutexLock lock(&g.mu);
      waitOpen(g, stop.get_token());
    });
    stop.request_stop();
  }
}

TEST(MutexLock, UnlockLetsOthersInUntilLock) {
  Gate g;
  MutexLock lock(&g.mu);
  lock.Unlock();
  g.Open();  // would deadlock if the lock were still held
  lock.Lock();
  EXPECT_TRUE(g.open);
}

}  // namespace
}  // namespace base
