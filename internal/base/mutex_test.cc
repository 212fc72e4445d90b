#include "base/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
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
