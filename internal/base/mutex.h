// A mutex whose lock contracts the compiler checks. Fields name their lock
// with GUARDED_BY, functions that expect the caller to hold it with
// REQUIRES, functions that take it themselves with EXCLUDES; clang's
// -Wthread-safety (on in the clang build) then refuses code that touches a
// guarded field without the lock. g++ ignores the annotations.
//
//   class Counter {
//    public:
//     void Add() EXCLUDES(mu_) {
//       base::MutexLock lock(&mu_);
//       addLocked();
//     }
//    private:
//     void addLocked() REQUIRES(mu_) { n_++; }
//     base::Mutex mu_;
//     long long n_ GUARDED_BY(mu_) = 0;
//   };
//
// A lambda is a function of its own to the analysis: one that runs with the
// lock held says so with mu.AssertHeld() as its first statement.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#if defined(__clang__)
#define VELK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VELK_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VELK_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VELK_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VELK_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VELK_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) VELK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VELK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VELK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VELK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VELK_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) VELK_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VELK_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace base {

class CondVar;

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // AssertHeld tells the analysis that the caller holds the lock, where it
  // cannot see that itself (a callback run under the lock). It checks
  // nothing at run time.
  void AssertHeld() ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// MutexLock holds the mutex for its scope. Unlock and Lock let go of it for
// a stretch in the middle (a slow call that must not block others).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_->Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    mu_->Unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mu_->Lock();
    held_ = true;
  }

 private:
  Mutex* mu_;
  bool held_ = true;
};

// CondVar is a condition variable for Mutex. The waits let go of the mutex
// while they sleep and hold it again when they return; like every
// condition variable they may wake without a signal, so callers wait in a
// loop on their condition. It is a condition_variable_any underneath, for
// the stop-token wait: that one's own overload wakes a waiter on a stop
// request without a lost-wakeup window.
class CondVar {
 public:
  void Wait(Mutex* mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu->mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // WaitUntil gives false when it returned because the deadline passed.
  template <typename Clock, typename D>
  bool WaitUntil(Mutex* mu, std::chrono::time_point<Clock, D> deadline) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu->mu_, std::adopt_lock);
    bool signaled = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return signaled;
  }
  template <typename Rep, typename Period>
  bool WaitFor(Mutex* mu, std::chrono::duration<Rep, Period> d) REQUIRES(mu) {
    return WaitUntil(mu, std::chrono::steady_clock::now() + d);
  }
  // Wait with a stop token returns true once pred() holds, false when the
  // token was stopped first. pred runs with the lock held, so it starts
  // with mu->AssertHeld() where it reads guarded fields.
  template <typename Pred>
  bool Wait(Mutex* mu, std::stop_token stop, Pred pred) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu->mu_, std::adopt_lock);
    bool held = cv_.wait(lock, std::move(stop), std::move(pred));
    lock.release();
    return held;
  }
  // The same with a deadline: false also when it passed first.
  template <typename Clock, typename D, typename Pred>
  bool WaitUntil(Mutex* mu, std::stop_token stop, std::chrono::time_point<Clock, D> deadline, Pred pred) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu->mu_, std::adopt_lock);
    bool held = cv_.wait_until(lock, std::move(stop), deadline, std::move(pred));
    lock.release();
    return held;
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable_any cv_;
};

}  // namespace base
